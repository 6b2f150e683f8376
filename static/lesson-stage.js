// The lesson stage: the lesson that is open, shown in the player or as a resource (PDF, picture,
// text, or a door to the system's application), with its bar of tools, its transcript and its
// notes; and the messages in its place when the file is missing or the player cannot play it. It
// owns which lesson is open; the course and its tree it reads from the course view when it needs
// them.
import { api, mediaUrl } from './api.js';
import { createPlayer } from './player.js';
import { createNotes } from './notes.js';
import { createChapterList } from './chapters.js';
import { createTranscriptPanel } from './transcript-panel.js';
import { neighbour, firstLesson } from './course-outline.js';
import { PDF_EXTS, PICTURE_EXTS, TEXT_EXTS } from './formats.js';
import { h, icon, iconButton, plural, toast, toastError, isTyping, dialogOpen } from './ui.js';

const TEXT_LIMIT = 2_000_000;

// course() and outline() read the course view's current answer; folderOnline() whether the
// course folder can be reached; goTo(lessonId, options) opens a lesson through the address.
// setCompleted(lessonId, completed) records completion and resolves to whether it was saved;
// onSelect(lessonId) tells of a lesson being opened, onProgress of playback moving on.
export function createLessonStage({ course, outline, folderOnline, goTo, setCompleted, onSelect, onProgress }) {
  let currentId = null;
  let currentRecord = null;
  let lessonToken = 0;

  const player = createPlayer({
    onEnded: (lesson) => lessonEnded(lesson),
    onWatched: (lesson) => lessonWatched(lesson),
    onProgress: (lessonId, t, duration) => onProgress(lessonId, t, duration),
    onUnavailable: (lesson, code) => playbackFailed(lesson, code),
  });
  const notes = createNotes({
    currentTime: () => player.currentTime(),
    seek: (t) => player.seek(t, { play: true }),
  });
  player.video.addEventListener('timeupdate', () => notes.tick());
  const chapters = createChapterList({ seek: (t) => player.seek(t, { play: true }) });
  player.video.addEventListener('timeupdate', () => chapters.tick(player.currentTime()));
  const transcript = createTranscriptPanel({
    video: player.video,
    seek: (t) => player.seek(t),
    currentTime: () => player.currentTime(),
  });

  const stageHost = h('div.stage-host');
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
  const el = h('div.lesson-col', stageHost, lessonBar, chapters.el, transcript.el, notes.el);

  // ---- Navigation between lessons ----
  function step(direction) {
    if (!currentId) return;
    const target = neighbour(outline(), currentId, direction);
    if (target) goTo(target.id, { autoplay: true });
  }

  // ---- Showing a lesson ----
  async function openLesson(lessonId, { autoplay = false, start = null } = {}) {
    if (lessonId === currentId && currentRecord) {
      if (start !== null && player.lessonId === lessonId) player.seek(start, { play: autoplay });
      else if (autoplay && player.lessonId === lessonId && player.video.paused) player.toggle();
      return;
    }
    const token = ++lessonToken;
    currentId = lessonId;
    onSelect(lessonId);
    let record;
    try {
      ({ lesson: record } = await api.lesson(lessonId));
    } catch (error) {
      if (token !== lessonToken) return;
      if (error.status === 404) {
        toast('That lesson is no longer part of this course.');
        const fallback = firstLesson(outline());
        currentId = null;
        if (fallback && fallback.id !== lessonId) goTo(fallback.id);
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
    document.title = `${record.title} · ${course().title}`;

    chapters.show([]);
    if (!record.online) {
      player.unload();
      transcript.clear();
      stageHost.replaceChildren(offlineMessage(record));
    } else if (record.kind === 'video') {
      chapters.show(record.media ? record.media.chapters : []);
      if (player.el.parentElement !== stageHost) stageHost.replaceChildren(player.el);
      player.load(record, {
        autoplay,
        start,
        subtitles: outline().subtitles.get(record.id) || [],
        moreSubtitles: transcript.load(record.id),
      });
    } else {
      player.unload();
      transcript.clear();
      stageHost.replaceChildren(resourceView(record));
    }
  }

  function forget() {
    currentRecord = null;
    currentId = null;
  }

  // Reads the open lesson from the service again, as if it were opened afresh.
  function reopen() {
    const id = currentId;
    forget();
    return openLesson(id);
  }

  function reopenIfOffline() {
    if (currentRecord && !currentRecord.online) reopen();
  }

  function showNoLesson() {
    player.unload();
    transcript.clear();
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
    const entry = outline().byId.get(record.id);
    const live = entry ? entry.lesson : record;
    lessonTitle.textContent = live.title || record.title;
    sectionLabel.textContent = entry && entry.path.length ? entry.path.map((section) => section.title).join(' › ') : course().title;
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
    prevButton.disabled = !neighbour(outline(), record.id, -1);
    nextButton.disabled = !neighbour(outline(), record.id, 1);
  }

  function offlineMessage(record) {
    const again = h('button.btn.primary', { type: 'button' }, icon('refresh'), 'Check again');
    again.addEventListener('click', async () => {
      await reopen();
      if (currentRecord && !currentRecord.online) toast('The file is still not there.');
    });
    return h('div.stage-message.offline', { role: 'status', dataset: { offline: '1' } },
      icon('alert', 'big'),
      h('h2', "This lesson's file isn't available"),
      h('p', `“${record.raw_name || record.title}” could not be found. It may have been moved or renamed, or the drive it is on is not connected.`),
      h('p.muted', folderOnline()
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
        transcript.clear();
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
    if (PDF_EXTS.includes(ext)) {
      return h('div.resource.pdf', h('iframe.resource-frame', { src: url, title: record.title }));
    }
    if (PICTURE_EXTS.includes(ext)) {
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
  function toggleComplete() {
    if (!currentRecord) return;
    const entry = outline().byId.get(currentRecord.id);
    const completed = Boolean((entry ? entry.lesson : currentRecord).completed);
    setCompleted(currentRecord.id, !completed);
  }

  // Reached the final stretch: complete, while the video plays on to its end.
  function lessonWatched(lesson) {
    const entry = outline().byId.get(lesson.id);
    if (!entry || !entry.lesson.completed) setCompleted(lesson.id, true);
  }

  async function lessonEnded(lesson) {
    const entry = outline().byId.get(lesson.id);
    if (!entry || !entry.lesson.completed) await setCompleted(lesson.id, true);
    if (currentId !== lesson.id) return;
    const next = neighbour(outline(), lesson.id, 1, { videoOnly: true });
    if (next) {
      player.showUpNext(next, () => goTo(next.id, { autoplay: true }));
    } else {
      const { video_done: done, video_total: total } = course();
      player.showMessage([
        icon('check-circle', 'big accent'),
        h('h2', done >= total ? 'You finished this course' : 'That was the last lesson'),
        h('p', done >= total
          ? 'Every video is watched. Well done.'
          : `${done} of ${plural(total, 'video')} are complete. Unfinished lessons show an empty circle in the list.`),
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

  // ---- Keys ----
  function handleKey(event) {
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
    if (isTyping(event.target) || dialogOpen()) return;
    const key = event.key;
    if (event.shiftKey && (key === 'N' || key === 'P')) {
      event.preventDefault();
      step(key === 'N' ? 1 : -1);
      return;
    }
    if (event.shiftKey && (key === 'ArrowLeft' || key === 'ArrowRight')) {
      if (chapters.step(key === 'ArrowRight' ? 1 : -1, player.currentTime())) event.preventDefault();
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

  return {
    el,
    get currentId() { return currentId; },
    get record() { return currentRecord; },
    open: openLesson,
    showNoLesson,
    handleKey,
    // The course answer was read again: the bar shows the lesson's title and state from it.
    refreshBar: renderLessonBar,
    // The course folder is back: a lesson whose file was missing may be there again.
    reopenIfOffline,
    // After a re-scan: an open lesson that left the course gives way to the course's first one,
    // one whose file was missing is looked up again.
    recheck() {
      if (currentId && !outline().byId.has(currentId)) {
        const fallback = firstLesson(outline());
        forget();
        if (fallback) goTo(fallback.id);
        else showNoLesson();
      } else {
        reopenIfOffline();
      }
    },
    completedChanged(lessonId, completed) {
      if (currentRecord && currentRecord.id === lessonId) currentRecord.completed = completed ? 1 : 0;
      renderLessonBar();
    },
    // The organizer takes the place of the stage: nothing plays behind it.
    unload() {
      player.unload();
      transcript.clear();
      currentRecord = null;
    },
    async leave() {
      const saving = player.save();
      player.destroy();
      await saving;
    },
  };
}
