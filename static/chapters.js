// The chapters inside a video file, listed beside the player: the current one marked as the
// video plays, a click jumps to one, and Shift+← / Shift+→ step to the previous or next.
import { h, clock } from './ui.js';

// The chapter playing at `time`: the last one that starts at or before it.
export function chapterAt(chapters, time) {
  let index = -1;
  chapters.forEach((chapter, i) => {
    if (chapter.start <= time + 0.05) index = i;
  });
  return index;
}

// Where Shift+← / Shift+→ go from `time`: the next chapter's start, or the current chapter's
// start when more than three seconds of it have played (else the previous one's), as in a
// music player. Nothing past either end.
export function chapterTarget(chapters, time, direction) {
  if (!chapters.length) return null;
  const index = chapterAt(chapters, time);
  if (direction > 0) return index + 1 < chapters.length ? chapters[index + 1].start : null;
  if (index < 0) return null;
  if (time - chapters[index].start > 3 || index === 0) return chapters[index].start;
  return chapters[index - 1].start;
}

export function createChapterList({ seek }) {
  const list = h('ol.chapter-list');
  const el = h('section.chapters', { hidden: true, 'aria-label': 'Chapters' }, h('h3.chapters-title', 'Chapters'), list);
  let chapters = [];
  let current = -1;

  function show(found) {
    chapters = Array.isArray(found) ? found.filter((chapter) => Number.isFinite(chapter.start)) : [];
    current = -1;
    el.hidden = chapters.length < 2;
    list.replaceChildren(...chapters.map((chapter, i) => h('li',
      h('button.chapter', { type: 'button', dataset: { index: String(i) }, onclick: () => seek(chapter.start) },
        h('span.chapter-time', clock(chapter.start)),
        h('span.chapter-title', chapter.title || `Chapter ${i + 1}`)))));
  }

  function tick(time) {
    const index = chapterAt(chapters, time);
    if (index === current) return;
    current = index;
    for (const button of list.querySelectorAll('.chapter')) {
      const on = Number(button.dataset.index) === index;
      button.classList.toggle('current', on);
      if (on) button.setAttribute('aria-current', 'true');
      else button.removeAttribute('aria-current');
    }
  }

  // True when there was a chapter to go to.
  function step(direction, time) {
    const target = chapterTarget(chapters, time, direction);
    if (target === null) return false;
    seek(target);
    return true;
  }

  return { el, show, tick, step };
}
