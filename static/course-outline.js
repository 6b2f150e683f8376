// A course's tree as data: its lessons in the order the sidebar shows them, the subtitle files
// that belong to a video, and stepping between lessons. No DOM here, so the course view, its
// sidebar, its lesson stage and the course settings can all read the tree the same way.
import { SUBTITLE_EXTS } from './formats.js';

function baseName(relPath) {
  const last = String(relPath || '').split(/[\\/]/).pop();
  const dot = last.lastIndexOf('.');
  return dot > 0 ? last.slice(0, dot) : last;
}

// The tree part of a course answer, with the lists always present.
export function treeOf(data) {
  return { sections: data.sections || [], root_lessons: data.root_lessons || [] };
}

// Every lesson of the tree in the order the sidebar shows them: lessons at the top level
// first, then each section's lessons followed by its sub-sections.
export function flatten(tree) {
  const out = [];
  const walk = (sections, trail) => {
    for (const section of sections) {
      const path = [...trail, section];
      for (const lesson of section.lessons) out.push({ lesson, section, path, siblings: section.lessons });
      walk(section.children, path);
    }
  };
  for (const lesson of tree.root_lessons) out.push({ lesson, section: null, path: [], siblings: tree.root_lessons });
  walk(tree.sections, []);
  return out;
}

// Subtitle resources for a video: same section, same base name ("Intro.srt", "Intro.en.vtt").
export function subtitlesFor(entry) {
  const video = entry.lesson;
  if (String(video.rel_path).startsWith('manual:')) return [];
  const base = baseName(video.rel_path);
  const found = [];
  for (const other of entry.siblings) {
    if (other.kind !== 'resource' || !SUBTITLE_EXTS.includes(other.ext)) continue;
    const name = baseName(other.rel_path);
    if (name === base) found.push({ id: other.id, ext: other.ext, label: 'Subtitles', lang: '' });
    else if (name.startsWith(`${base}.`)) {
      const tag = name.slice(base.length + 1);
      const lang = /^[a-z]{2,3}([-_][a-z0-9]{2,4})?$/i.test(tag) ? tag.replace('_', '-') : '';
      found.push({ id: other.id, ext: other.ext, label: lang ? `Subtitles (${lang})` : `Subtitles (${tag})`, lang });
    }
  }
  return found;
}

// What the course view needs from a tree, worked out once per answer from the service:
// `order` holds the stops of the course (a subtitle file that belongs to a video is part of
// that video, not a stop of its own), `byId` every lesson with its place in the tree.
export function outlineOf(tree) {
  const all = flatten(tree);
  const subtitles = new Map(); // video id -> its subtitle resources
  const attached = new Set(); // subtitle resources shown as part of their video
  for (const entry of all) {
    if (entry.lesson.kind !== 'video') continue;
    const found = subtitlesFor(entry);
    if (!found.length) continue;
    subtitles.set(entry.lesson.id, found);
    for (const sub of found) attached.add(sub.id);
  }
  return {
    tree,
    order: all.filter((entry) => !attached.has(entry.lesson.id)),
    byId: new Map(all.map((entry) => [entry.lesson.id, entry])),
    subtitles,
    attached,
  };
}

export const emptyOutline = () => outlineOf({ sections: [], root_lessons: [] });

// The lesson before or after one, in the order of the course.
export function neighbour(outline, lessonId, direction, { videoOnly = false } = {}) {
  const { order } = outline;
  const index = order.findIndex((entry) => entry.lesson.id === lessonId);
  if (index < 0) return null;
  for (let i = index + direction; i >= 0 && i < order.length; i += direction) {
    if (!videoOnly || order[i].lesson.kind === 'video') return order[i].lesson;
  }
  return null;
}

// Where a course starts: its first video, or its first lesson of any kind.
export function firstLesson(outline) {
  const video = outline.order.find((entry) => entry.lesson.kind === 'video');
  return (video || outline.order[0] || {}).lesson || null;
}
