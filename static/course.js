// The course view: the section tree, the player (or the resource that is open), the lesson's
// notes, offline banners, and the doors to the organizer and the course settings.
import { api, mediaUrl } from './api.js';
import { createPlayer } from './player.js';
import { createNotes } from './notes.js';
import { createOrganizer } from './organizer.js';
import { openSettings } from './settings.js';
import { h, icon, iconButton, clear, clock, span, plural, prefs, toast, toastError, isTyping, dialogOpen } from './ui.js';

const IMAGE_EXTS = ['.png', '.jpg', '.jpeg', '.gif'];
const TEXT_EXTS = ['.txt', '.md', '.csv', '.srt', '.vtt'];
const TEXT_LIMIT = 2_000_000;

function baseName(relPath) {
  const last = String(relPath || '').split(/[\\/]/).pop();
  const dot = last.lastIndexOf('.');
  return dot > 0 ? last.slice(0, dot) : last;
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
    if (other.kind !== 'resource' || !['.srt', '.vtt'].includes(other.ext)) continue;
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

function sectionStats(section) {
  let total = 0;
  let done = 0;
  let seconds = 0;
  const walk = (node) => {
    for (const lesson of node.lessons) {
      if (lesson.kind !== 'video') continue;
      total += 1;
      if (lesson.completed) done += 1;
      seconds += Number(lesson.duration) || 0;
    }
    node.children.forEach(walk);
  };
  walk(section);
  return { total, done, seconds };
}

export function createCourseView(app, courseId) {
  let course = null;
  let tree = { sections: [], root_lessons: [] };
  let order = [];
  let byId = new Map();
  let subtitles = new Map(); // video id -> its subtitle resources
  let attached = new Set(); // subtitle resources shown as part of their video
  let currentId = null;
  let currentRecord = null;
  let lessonToken = 0;
  let mode = 'watch';
  let organizer = null;
  let loading = null;
  let folderOnline = true;
  let timers = [];
  let folderTimer = null;
  const hrefOf = (lessonId) => `#/course/${encodeURIComponent(courseId)}/${encodeURIComponent(lessonId)}`;

  // ---- Layout ----
  const titleEl = h('h1.course-title', { tabindex: '-1' }, '…');
  const progressFill = h('span.progress-fill');
  const progressBar = h('div.progress.small', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': 'Course progress' }, progressFill);
  const progressText = h('span.course-progress-text');
  const organizeButton = h('button.btn', { type: 'button', disabled: true, onclick: () => app.navigate(`#/course/${encodeURIComponent(courseId)}/organize`) }, icon('organize'), 'Organize');
  const settingsButton = h('button.btn', { type: 'button', disabled: true, onclick: () => showSettings() }, icon('settings'), 'Settings');
  const header = h('header.course-head',
    h('a.back-link', { href: '#/' }, icon('chevron-left'), h('span', 'Library')),
    h('div.course-heading', titleEl, h('div.course-progress', progressBar, progressText)),
    h('div.course-actions', organizeButton, settingsButton));
  const banners = h('div.banners');
  const treeEl = h('div.tree');
  const sidebar = h('nav.sidebar', { 'aria-label': 'Course contents' }, treeEl);
  const stageHost = h('div.stage-host');

  const player = createPlayer({
    onEnded: (lesson) => lessonEnded(lesson),
    onProgress: (lessonId, t, duration) => progressMoved(lessonId, t, duration),
    onUnavailable: (lesson, code) => playbackFailed(lesson, code),
  });
  const notes = createNotes({
    currentTime: () => player.currentTime(),
    seek: (t) => player.seek(t, { play: true }),
  });
  player.video.addEventListener('timeupdate', () => notes.tick());

  const sectionLabel = h('p.lesson-section');
  const lessonTitle = h('h2.lesson-title');
  const prevButton = iconButton('prev', 'Previous lesson (Shift+P)', { onclick: () => step(-1) });
  const nextButton = iconButton('next', 'Next lesson (Shift+N)', { onclick: () => step(1) });
  const completeButton = h('button.btn.complete-toggle', { type: 'button', 'aria-pressed': 'false', onclick: () => toggleComplete() });
  const openButton = iconButton('external', 'Open in system player', { onclick: () => openExternally() });
  const revealButton = iconButton('folder', 'Show in folder', { onclick: () => reveal() });
  const lessonBar = h('div.lesson-bar', { hidden: true },
    h('div.lesson-heading', sectionLabel, lessonTitle),
    h('div.lesson-tools', prevButton, nextButton, completeButton, player.controls, openButton, revealButton));
  const lessonCol = h('div.lesson-col', stageHost, lessonBar, notes.el);
  const body = h('div.course-body', sidebar, lessonCol);
  const organizerHost = h('div.organizer-host', { hidden: true });
  const el = h('section.course-view', header, banners, body, organizerHost);

  // ---- Loading ----
  function ensureLoaded() {
    if (!loading) loading = load();
    return loading;
  }

  async function load() {
    try {
      const data = await api.course(courseId);
      adopt(data);
    } catch (error) {
      course = null;
      body.replaceChildren(h('div.stage-message.standalone',
        icon('alert', 'big'),
        h('h2', error.status === 404 ? 'This course is no longer in your library' : "The course couldn't be opened"),
        h('p', error.status === 404 ? 'It may have been removed in another window.' : error.message),
        h('a.btn.primary', { href: '#/' }, 'Back to the library')));
      titleEl.textContent = 'Course';
      organizeButton.disabled = true;
      settingsButton.disabled = true;
      return;
    }
    titleEl.focus({ preventScroll: true });
    checkFolder();
    scheduleDurationRefresh();
  }

  function adopt(data) {
    course = data.course;
    tree = { sections: data.sections || [], root_lessons: data.root_lessons || [] };
    const all = flatten(tree);
    subtitles = new Map();
    attached = new Set();
    for (const entry of all) {
      if (entry.lesson.kind !== 'video') continue;
      const found = subtitlesFor(entry);
      if (!found.length) continue;
      subtitles.set(entry.lesson.id, found);
      for (const sub of found) attached.add(sub.id);
    }
    // A subtitle file that belongs to a video is part of that video, not a stop of its own.
    order = all.filter((entry) => !attached.has(entry.lesson.id));
    byId = new Map(all.map((entry) => [entry.lesson.id, entry]));
    renderHeader();
    renderTree();
    if (currentRecord) renderLessonBar();
    organizeButton.disabled = false;
    settingsButton.disabled = false;
  }

  async function refresh() {
    try {
      adopt(await api.course(courseId));
    } catch (error) {
      toastError(error);
    }
  }

  // Lengths are measured in the background after an import or re-scan; fill them in when known.
  function scheduleDurationRefresh() {
    timers.forEach(clearTimeout);
    const missing = () => order.some(({ lesson }) => lesson.kind === 'video' && !(lesson.duration > 0));
    if (!missing()) return;
    timers = [4000, 12000, 30000].map((delay) => setTimeout(() => {
      if (el.isConnected && mode === 'watch' && missing()) refresh();
    }, delay));
  }

  // ---- Header ----
  function renderHeader() {
    titleEl.textContent = course.title || 'Untitled course';
    progressFill.style.width = `${course.percent}%`;
    progressBar.setAttribute('aria-valuenow', String(course.percent));
    const time = course.total_seconds > 0 ? ` · ${span(course.watched_seconds)} of ${span(course.total_seconds)}` : '';
    progressText.textContent = `${course.percent}% · ${course.video_done} of ${plural(course.video_total, 'video')}${time}`;
    el.classList.toggle('is-archived', Boolean(course.archived));
    if (currentRecord) document.title = `${currentRecord.title} · ${course.title}`;
    else document.title = `${course.title} · Dravik Zudev`;
  }

  // ---- Tree ----
  const collapsedKey = `collapsed.${courseId}`;

  function renderTree() {
    const focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest('.tree [data-id], .tree summary') : null;
    const focusKey = focused ? (focused.dataset.id || focused.parentElement.dataset.sectionId) : null;
    const scroll = sidebar.scrollTop;
    const collapsed = new Set(prefs.get(collapsedKey, []));
    const fragment = document.createDocumentFragment();
    if (tree.root_lessons.length) fragment.append(lessonList(tree.root_lessons));
    for (const section of tree.sections) fragment.append(sectionNode(section, collapsed));
    if (!order.length) {
      fragment.append(h('div.tree-empty',
        h('p', 'This course has no lessons to show.'),
        h('p.muted', 'Re-scan it from Settings, or add files and restore hidden lessons in Organize.')));
    }
    treeEl.replaceChildren(fragment);
    markCurrent();
    sidebar.scrollTop = scroll;
    if (focusKey) {
      const again = treeEl.querySelector(`[data-id="${focusKey}"]`) || treeEl.querySelector(`[data-section-id="${focusKey}"] > summary`);
      if (again) again.focus({ preventScroll: true });
    }
  }

  function sectionNode(section, collapsed) {
    const stats = sectionStats(section);
    const meta = [];
    if (stats.total) meta.push(`${stats.done}/${stats.total}`);
    if (stats.seconds > 0) meta.push(span(stats.seconds));
    const details = h('details.section', { dataset: { sectionId: section.id }, open: !collapsed.has(section.id) },
      h('summary.section-head',
        icon('chevron-down', 'section-chevron'),
        h('span.section-title', section.title || 'Untitled section'),
        h('span.section-meta', { 'aria-label': stats.total ? `${stats.done} of ${stats.total} videos done` : '' }, meta.join(' · '))),
      section.lessons.length ? lessonList(section.lessons) : null,
      section.children.map((child) => sectionNode(child, collapsed)));
    if (stats.total && stats.done === stats.total) details.classList.add('done');
    details.addEventListener('toggle', () => {
      const set = new Set(prefs.get(collapsedKey, []));
      if (details.open) set.delete(section.id);
      else set.add(section.id);
      prefs.set(collapsedKey, [...set]);
    });
    return details;
  }

  function lessonList(lessons) {
    return h('ul.lesson-list', lessons.filter((lesson) => !attached.has(lesson.id)).map((lesson) => h('li', lessonRow(lesson))));
  }

  function lessonRow(lesson) {
    const row = h('a.lesson-row', { href: hrefOf(lesson.id), dataset: { id: lesson.id, kind: lesson.kind } },
      h('span.mark'),
      h('span.lesson-name', lesson.title || 'Untitled lesson'),
      subtitles.has(lesson.id) ? h('span.lesson-cc', { title: 'Has subtitles' }, h('span.visually-hidden', 'Has subtitles'), 'CC') : null,
      h('span.lesson-meta'),
      h('span.lesson-watch', { 'aria-hidden': 'true' }, h('span.fill')));
    row.addEventListener('click', (event) => {
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
      event.preventDefault();
      app.navigate(hrefOf(lesson.id), { replace: true, autoplay: true });
    });
    updateRow(row, lesson);
    return row;
  }

  function updateRow(row, lesson) {
    const mark = row.querySelector('.mark');
    const duration = Number(lesson.duration) || 0;
    const position = Number(lesson.position) || 0;
    let state;
    let symbol;
    if (lesson.kind !== 'video') {
      state = lesson.completed ? 'Done' : 'Resource';
      symbol = lesson.completed ? 'check-circle' : (IMAGE_EXTS.includes(lesson.ext) ? 'image' : 'file');
    } else if (lesson.completed) {
      state = 'Completed';
      symbol = 'check-circle';
    } else if (position > 1) {
      state = 'Started';
      symbol = 'circle';
    } else {
      state = 'Not started';
      symbol = 'circle';
    }
    row.classList.toggle('completed', Boolean(lesson.completed));
    const watched = lesson.kind === 'video' && duration > 0 ? Math.min(100, lesson.completed ? 100 : (position / duration) * 100) : 0;
    row.style.setProperty('--watched', `${watched}%`);
    row.classList.toggle('started', !lesson.completed && position > 1);
    mark.replaceChildren(icon(symbol), h('span.visually-hidden', `${state}: `));
    row.querySelector('.lesson-meta').textContent = lesson.kind === 'video'
      ? (duration > 0 ? clock(duration) : '')
      : String(lesson.ext || '').replace('.', '').toUpperCase();
  }

  function rowOf(lessonId) {
    return treeEl.querySelector(`.lesson-row[data-id="${CSS.escape(lessonId)}"]`);
  }

  function markCurrent() {
    for (const row of treeEl.querySelectorAll('.lesson-row[aria-current]')) row.removeAttribute('aria-current');
    const row = currentId ? rowOf(currentId) : null;
    if (!row) return;
    row.setAttribute('aria-current', 'true');
    // A lesson inside a folded section opens its sections so it can be seen.
    for (let node = row.parentElement; node && node !== treeEl; node = node.parentElement) {
      if (node.tagName === 'DETAILS' && !node.open) node.open = true;
    }
  }

  function revealCurrentRow() {
    const row = currentId ? rowOf(currentId) : null;
    if (!row) return;
    const box = row.getBoundingClientRect();
    const view = sidebar.getBoundingClientRect();
    if (box.top < view.top || box.bottom > view.bottom) row.scrollIntoView({ block: 'center' });
  }

  function progressMoved(lessonId, t, duration) {
    const entry = byId.get(lessonId);
    if (!entry) return;
    entry.lesson.position = t;
    if (!(entry.lesson.duration > 0) && duration > 0) entry.lesson.duration = duration;
    const row = rowOf(lessonId);
    if (row) updateRow(row, entry.lesson);
  }

  // ---- Navigation between lessons ----
  function neighbour(lessonId, direction, { videoOnly = false } = {}) {
    const index = order.findIndex((entry) => entry.lesson.id === lessonId);
    if (index < 0) return null;
    for (let i = index + direction; i >= 0 && i < order.length; i += direction) {
      if (!videoOnly || order[i].lesson.kind === 'video') return order[i].lesson;
    }
    return null;
  }

  function step(direction) {
    if (!currentId) return;
    const target = neighbour(currentId, direction);
    if (target) app.navigate(hrefOf(target.id), { replace: true, autoplay: true });
  }

  function firstLesson() {
    const video = order.find((entry) => entry.lesson.kind === 'video');
    return (video || order[0] || {}).lesson || null;
  }

  // ---- Showing a lesson ----
  async function openLesson(lessonId, { autoplay = false } = {}) {
    if (lessonId === currentId && currentRecord) {
      if (autoplay && player.lessonId === lessonId && player.video.paused) player.toggle();
      return;
    }
    const token = ++lessonToken;
    currentId = lessonId;
    markCurrent();
    revealCurrentRow();
    let record;
    try {
      ({ lesson: record } = await api.lesson(lessonId));
    } catch (error) {
      if (token !== lessonToken) return;
      if (error.status === 404) {
        toast('That lesson is no longer part of this course.');
        const fallback = firstLesson();
        currentId = null;
        if (fallback && fallback.id !== lessonId) app.navigate(hrefOf(fallback.id), { replace: true });
        else showNoLesson();
      } else {
        toastError(error);
      }
      return;
    }
    if (token !== lessonToken) return;
    currentRecord = record;
    renderLessonBar();
    notes.el.hidden = false;
    notes.load(record);
    document.title = `${record.title} · ${course.title}`;

    if (!record.online) {
      player.unload();
      stageHost.replaceChildren(offlineMessage(record));
    } else if (record.kind === 'video') {
      if (player.el.parentElement !== stageHost) stageHost.replaceChildren(player.el);
      player.load(record, { autoplay, subtitles: subtitles.get(record.id) || [] });
    } else {
      player.unload();
      stageHost.replaceChildren(resourceView(record));
    }
  }

  function showNoLesson() {
    player.unload();
    currentRecord = null;
    lessonBar.hidden = true;
    notes.clear();
    notes.el.hidden = true;
    stageHost.replaceChildren(h('div.stage-message',
      icon('film', 'big'),
      h('h2', 'Nothing to play yet'),
      h('p', 'This course has no visible lessons. Re-scan it from Settings, or restore hidden lessons in Organize.')));
  }

  function renderLessonBar() {
    const record = currentRecord;
    if (!record) return;
    lessonBar.hidden = false;
    const entry = byId.get(record.id);
    const live = entry ? entry.lesson : record;
    lessonTitle.textContent = live.title || record.title;
    sectionLabel.textContent = entry && entry.path.length ? entry.path.map((section) => section.title).join(' › ') : course.title;
    const completed = Boolean(live.completed);
    completeButton.setAttribute('aria-pressed', String(completed));
    completeButton.replaceChildren(icon(completed ? 'check-circle' : 'check'), completed ? 'Completed' : 'Mark complete');
    completeButton.title = completed ? 'Completed. Press to mark as not complete.' : 'Mark this lesson as complete';
    const isVideo = record.kind === 'video';
    player.controls.hidden = !isVideo || !record.online;
    openButton.setAttribute('aria-label', isVideo ? 'Open in system player' : 'Open with its application');
    openButton.title = openButton.getAttribute('aria-label');
    openButton.disabled = !record.online;
    revealButton.disabled = !record.online;
    prevButton.disabled = !neighbour(record.id, -1);
    nextButton.disabled = !neighbour(record.id, 1);
  }

  function offlineMessage(record) {
    const again = h('button.btn.primary', { type: 'button' }, icon('refresh'), 'Check again');
    again.addEventListener('click', async () => {
      currentRecord = null;
      const id = currentId;
      currentId = null;
      await openLesson(id);
      if (currentRecord && !currentRecord.online) toast('The file is still not there.');
    });
    return h('div.stage-message.offline', { role: 'status', dataset: { offline: '1' } },
      icon('alert', 'big'),
      h('h2', "This lesson's file isn't available"),
      h('p', `“${record.raw_name || record.title}” could not be found. It may have been moved or renamed, or the drive it is on is not connected.`),
      h('p.muted', folderOnline
        ? 'If the file was moved within the course folder, a re-scan from Settings picks it up again.'
        : 'The whole course folder is missing right now.'),
      h('div.overlay-actions', again));
  }

  function playbackFailed(lesson, code) {
    // A file that vanished while open reads as unplayable too: ask the service which it is.
    api.lesson(lesson.id).then(({ lesson: record }) => {
      if (currentId !== lesson.id) return;
      if (!record.online) {
        player.unload();
        stageHost.replaceChildren(offlineMessage(record));
        return;
      }
      const ext = String(record.ext || '').replace('.', '').toUpperCase();
      const reason = code === 2
        ? "The file couldn't be read to the end. Its drive may have been disconnected."
        : `This video's format${ext ? ` (${ext})` : ''} isn't supported by the built-in player. Your system's video player can open it.`;
      player.showMessage([
        icon('alert', 'big'),
        h('h2', "This video can't be played here"),
        h('p', reason),
        h('div.overlay-actions',
          h('button.btn', { type: 'button', onclick: () => reveal() }, icon('folder'), 'Show in folder'),
          h('button.btn.primary', { type: 'button', onclick: () => openExternally() }, icon('external'), 'Open in system player')),
      ]);
    }).catch(toastError);
  }

  function resourceView(record) {
    const url = mediaUrl(record.id);
    const ext = record.ext;
    const openWith = h('button.btn.primary', { type: 'button', onclick: () => openExternally() }, icon('external'), 'Open');
    const showIt = h('button.btn', { type: 'button', onclick: () => reveal() }, icon('folder'), 'Show in folder');
    if (ext === '.pdf') {
      return h('div.resource.pdf', h('iframe.resource-frame', { src: url, title: record.title }));
    }
    if (IMAGE_EXTS.includes(ext)) {
      return h('div.resource.image', h('img.resource-image', { src: url, alt: record.title }));
    }
    if (TEXT_EXTS.includes(ext)) {
      const pre = h('pre.resource-text', { tabindex: '0', 'aria-label': record.title }, 'Loading…');
      fetch(url).then(async (answer) => {
        if (!answer.ok) throw new Error('unreadable');
        const text = await answer.text();
        pre.textContent = text.length > TEXT_LIMIT ? `${text.slice(0, TEXT_LIMIT)}\n…` : text;
      }).catch(() => {
        pre.textContent = "The file couldn't be read.";
      });
      return h('div.resource.text', pre);
    }
    return h('div.stage-message.resource-other',
      icon('file', 'big'),
      h('h2', record.raw_name || record.title),
      h('p', `${String(ext || '').replace('.', '').toUpperCase() || 'This'} file opens in the application your system uses for it.`),
      h('div.overlay-actions', showIt, openWith));
  }

  // ---- Completion, end of a lesson ----
  async function setCompleted(lessonId, completed) {
    try {
      await api.setCompleted(lessonId, completed);
    } catch (error) {
      toastError(error);
      return false;
    }
    const entry = byId.get(lessonId);
    if (entry) entry.lesson.completed = completed ? 1 : 0;
    if (currentRecord && currentRecord.id === lessonId) currentRecord.completed = completed ? 1 : 0;
    const row = rowOf(lessonId);
    if (row && entry) updateRow(row, entry.lesson);
    renderLessonBar();
    await refresh();
    return true;
  }

  function toggleComplete() {
    if (!currentRecord) return;
    const entry = byId.get(currentRecord.id);
    const completed = Boolean((entry ? entry.lesson : currentRecord).completed);
    setCompleted(currentRecord.id, !completed);
  }

  async function lessonEnded(lesson) {
    const entry = byId.get(lesson.id);
    if (!entry || !entry.lesson.completed) await setCompleted(lesson.id, true);
    if (currentId !== lesson.id) return;
    const next = neighbour(lesson.id, 1, { videoOnly: true });
    if (next) {
      player.showUpNext(next, () => app.navigate(hrefOf(next.id), { replace: true, autoplay: true }));
    } else {
      player.showMessage([
        icon('check-circle', 'big accent'),
        h('h2', course.video_done >= course.video_total ? 'You finished this course' : 'That was the last lesson'),
        h('p', course.video_done >= course.video_total
          ? 'Every video is watched. Well done.'
          : `${course.video_done} of ${plural(course.video_total, 'video')} are complete. Unfinished lessons show an empty circle in the list.`),
        h('div.overlay-actions', h('a.btn.primary', { href: '#/' }, 'Back to the library')),
      ]);
    }
  }

  // ---- Desktop actions ----
  async function openExternally() {
    if (!currentRecord) return;
    try {
      await api.openExternally(currentRecord.id);
      toast('Opened in your system’s application.');
    } catch (error) {
      toastError(error);
    }
  }

  async function reveal() {
    if (!currentRecord) return;
    try {
      await api.reveal(currentRecord.id);
    } catch (error) {
      toastError(error);
    }
  }

  // ---- Folder status ----
  async function checkFolder() {
    let status;
    try {
      status = await api.folderStatus(courseId);
    } catch {
      return;
    }
    const wasOnline = folderOnline;
    folderOnline = status.online;
    clearTimeout(folderTimer);
    if (!status.online) {
      showFolderBanner(status.root_path);
      folderTimer = setTimeout(() => {
        if (el.isConnected) checkFolder();
      }, 5000);
    } else if (!wasOnline) {
      showFolderBack();
    }
  }

  function showFolderBanner(rootPath) {
    if (banners.querySelector('[data-banner="offline"]')) return;
    banners.replaceChildren(h('div.banner.warn', { role: 'status', dataset: { banner: 'offline' } },
      icon('alert'),
      h('div.banner-text',
        h('strong', "The course folder can't be reached."),
        h('span', ' If it is on an external drive, connect it. '),
        h('code.path', rootPath)),
      h('button.btn.small', { type: 'button', onclick: () => checkFolder() }, 'Check again')));
  }

  function showFolderBack() {
    const rescan = h('button.btn.small.primary', { type: 'button' }, icon('refresh'), 'Re-scan');
    const banner = h('div.banner.ok', { role: 'status', dataset: { banner: 'back' } },
      icon('check'),
      h('div.banner-text', h('strong', 'The course folder is back.'), h('span', ' Re-scan to pick up any files that changed while it was away.')),
      rescan,
      iconButton('x', 'Dismiss', { onclick: () => banner.remove() }));
    rescan.addEventListener('click', () => showSettings({ rescan: true }));
    banners.replaceChildren(banner);
    if (currentRecord && !currentRecord.online) {
      const id = currentId;
      currentRecord = null;
      currentId = null;
      openLesson(id);
    }
  }

  // ---- Settings and organizer ----
  function showSettings(options = {}) {
    if (!course) return;
    openSettings({
      course,
      tree,
      rescanNow: Boolean(options.rescan),
      onChanged: (next) => {
        course = next;
        renderHeader();
      },
      onRescanned: async (data) => {
        banners.replaceChildren();
        folderOnline = true;
        adopt(data);
        scheduleDurationRefresh();
        if (currentId && !byId.has(currentId)) {
          const fallback = firstLesson();
          currentRecord = null;
          currentId = null;
          if (fallback) app.navigate(hrefOf(fallback.id), { replace: true });
          else showNoLesson();
        } else if (currentRecord && !currentRecord.online) {
          const id = currentId;
          currentRecord = null;
          currentId = null;
          openLesson(id);
        }
      },
      onRemoved: () => app.navigate('#/', { replace: true }),
    });
  }

  function enterOrganizer() {
    if (mode === 'organize') return;
    mode = 'organize';
    player.unload();
    currentRecord = null;
    body.hidden = true;
    organizerHost.hidden = false;
    organizeButton.setAttribute('aria-pressed', 'true');
    organizer = createOrganizer({
      courseId,
      done: () => app.navigate(currentId ? hrefOf(currentId) : `#/course/${encodeURIComponent(courseId)}`, { replace: true }),
    });
    organizerHost.replaceChildren(organizer.el);
    document.title = `Organize · ${course.title}`;
  }

  async function exitOrganizer() {
    if (mode !== 'organize') return;
    mode = 'watch';
    organizer.destroy();
    organizer = null;
    organizeButton.removeAttribute('aria-pressed');
    // The organizer changed the tree: read it back before showing it, so no old order flashes.
    await refresh();
    organizerHost.replaceChildren();
    organizerHost.hidden = true;
    body.hidden = false;
    scheduleDurationRefresh();
  }

  // ---- Keys ----
  function onKey(event) {
    if (mode !== 'watch' || event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
    if (isTyping(event.target) || dialogOpen()) return;
    const key = event.key;
    if (event.shiftKey && (key === 'N' || key === 'P')) {
      event.preventDefault();
      step(key === 'N' ? 1 : -1);
      return;
    }
    if (key === 'n' || key === 'N') {
      event.preventDefault();
      notes.startAt(player.currentTime());
      return;
    }
    const target = event.target instanceof Element ? event.target : null;
    const onControl = target && target !== player.video && target.closest('button, a, summary, select, input, [role="button"], [role="tab"]');
    // Space and Enter keep their meaning on buttons and links; arrows keep scrolling the list.
    if ((key === ' ' || key === 'Enter') && onControl) return;
    if (key.startsWith('Arrow') && target && target.closest('.sidebar, select')) return;
    if (key === 'Enter') return;
    if (player.handleKey(event)) event.preventDefault();
  }
  document.addEventListener('keydown', onKey, true);

  return {
    el,
    courseId,
    async show(target, { autoplay = false } = {}) {
      // The address moved on while this view was loading: the router shows what it names next,
      // and rewriting the address now would undo that request.
      const overtaken = () => location.hash !== target.hash;
      await ensureLoaded();
      if (!course || overtaken()) return;
      if (target.mode === 'organize') {
        enterOrganizer();
        return;
      }
      if (mode === 'organize') await exitOrganizer();
      if (overtaken()) return;
      let lessonId = target.lessonId;
      if (!lessonId) {
        lessonId = (course.resume && course.resume.lesson_id) || (firstLesson() || {}).id || null;
        if (lessonId) history.replaceState(null, '', hrefOf(lessonId));
      }
      if (!lessonId) {
        showNoLesson();
        return;
      }
      await openLesson(lessonId, { autoplay });
    },
    async leave() {
      document.removeEventListener('keydown', onKey, true);
      timers.forEach(clearTimeout);
      clearTimeout(folderTimer);
      if (organizer) organizer.destroy();
      const saving = player.save();
      player.destroy();
      await saving;
    },
  };
}
