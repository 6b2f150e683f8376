// The course view: its header (title, progress, the doors to the organizer and the course
// settings), the folder banner, the sidebar and the lesson stage side by side, or the organizer
// in their place. It owns the course and its tree as last read from the service, hands them
// to the sidebar and the stage, and carries what one of them changes to the other.
import { api, notesMarkdownUrl } from './api.js';
import { localDay } from './watch-time.js';
import { createOrganizer } from './organizer.js';
import { openSettings } from './settings.js';
import { treeOf, outlineOf, emptyOutline, firstLesson } from './course-outline.js';
import { createCourseTree } from './course-tree.js';
import { createLessonStage } from './lesson-stage.js';
import { createFolderStatus } from './folder-status.js';
import { h, icon, span, plural, toastError } from './ui.js';

// After an import or re-scan, lengths are measured in the background: ask again at these delays.
const DURATION_CHECKS_MS = [4000, 12000, 30000];

export function createCourseView(app, courseId) {
  let course = null;
  let outline = emptyOutline();
  let mode = 'watch';
  let organizer = null;
  let loading = null;
  let timers = [];
  const hrefOf = (lessonId) => `#/course/${encodeURIComponent(courseId)}/${encodeURIComponent(lessonId)}`;
  const goTo = (lessonId, options = {}) => app.navigate(hrefOf(lessonId), { replace: true, ...options });

  // ---- Layout ----
  const titleEl = h('h1.course-title', { tabindex: '-1' }, '…');
  const progressFill = h('span.progress-fill');
  const progressBar = h('div.progress.small', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': 'Course progress' }, progressFill);
  const progressText = h('span.course-progress-text');
  const organizeButton = h('button.btn', { type: 'button', disabled: true, onclick: () => app.navigate(`#/course/${encodeURIComponent(courseId)}/organize`) }, icon('organize'), 'Organize');
  const settingsButton = h('button.btn', { type: 'button', disabled: true, onclick: () => showSettings() }, icon('settings'), 'Settings');
  const exportNotesLink = h('a.btn', { href: notesMarkdownUrl(courseId), download: '', title: 'Download the notes of this course as a Markdown file' }, icon('note'), 'Export notes');
  const header = h('header.course-head',
    h('a.back-link', { href: '#/' }, icon('chevron-left'), h('span', 'Library')),
    h('div.course-heading', titleEl, h('div.course-progress', progressBar, progressText)),
    h('div.course-actions', exportNotesLink, organizeButton, settingsButton));

  const tree = createCourseTree({ courseId, hrefOf, goTo });
  const stage = createLessonStage({
    course: () => course,
    outline: () => outline,
    folderOnline: () => folder.online,
    goTo,
    setCompleted: (lessonId, completed) => setCompleted(lessonId, completed),
    onSelect: (lessonId) => tree.select(lessonId),
    onProgress: (lessonId, t, duration) => progressMoved(lessonId, t, duration),
  });
  const folder = createFolderStatus({
    courseId,
    onBack: () => stage.reopenIfOffline(),
    onRescan: () => showSettings({ rescan: true }),
  });
  const body = h('div.course-body', tree.el, stage.el);
  const organizerHost = h('div.organizer-host', { hidden: true });
  const el = h('section.course-view', header, folder.el, body, organizerHost);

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
    folder.check();
    scheduleDurationRefresh();
  }

  function adopt(data) {
    course = data.course;
    outline = outlineOf(treeOf(data));
    renderHeader();
    tree.render(outline, stage.currentId);
    stage.refreshBar();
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
    const missing = () => outline.order.some(({ lesson }) => lesson.kind === 'video' && !(lesson.duration > 0));
    if (!missing()) return;
    timers = DURATION_CHECKS_MS.map((delay) => setTimeout(() => {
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
    if (stage.record) document.title = `${stage.record.title} · ${course.title}`;
    else document.title = `${course.title} · Dravik Zudev`;
  }

  // ---- A lesson's state, shared by the sidebar and the stage ----
  function progressMoved(lessonId, t, duration) {
    const entry = outline.byId.get(lessonId);
    if (!entry) return;
    entry.lesson.position = t;
    if (!(entry.lesson.duration > 0) && duration > 0) entry.lesson.duration = duration;
    tree.update(entry.lesson);
  }

  async function setCompleted(lessonId, completed) {
    try {
      await api.setCompleted(lessonId, completed, localDay());
    } catch (error) {
      toastError(error);
      return false;
    }
    const entry = outline.byId.get(lessonId);
    if (entry) {
      entry.lesson.completed = completed ? 1 : 0;
      tree.update(entry.lesson);
    }
    stage.completedChanged(lessonId, completed);
    await refresh();
    return true;
  }

  // ---- Settings and organizer ----
  function showSettings(options = {}) {
    if (!course) return;
    openSettings({
      course,
      tree: outline.tree,
      rescanNow: Boolean(options.rescan),
      onChanged: (next) => {
        course = next;
        renderHeader();
      },
      onRescanned: async (data) => {
        folder.rescanned();
        adopt(data);
        scheduleDurationRefresh();
        stage.recheck();
      },
      onRemoved: () => app.navigate('#/', { replace: true }),
    });
  }

  function enterOrganizer() {
    if (mode === 'organize') return;
    mode = 'organize';
    stage.unload();
    body.hidden = true;
    organizerHost.hidden = false;
    organizeButton.setAttribute('aria-pressed', 'true');
    organizer = createOrganizer({
      courseId,
      done: () => app.navigate(stage.currentId ? hrefOf(stage.currentId) : `#/course/${encodeURIComponent(courseId)}`, { replace: true }),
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

  // ---- Keys: the stage's while a lesson is shown, none while organizing ----
  function onKey(event) {
    if (mode === 'watch') stage.handleKey(event);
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
        lessonId = (course.resume && course.resume.lesson_id) || (firstLesson(outline) || {}).id || null;
        if (lessonId) history.replaceState(null, '', hrefOf(lessonId));
      }
      if (!lessonId) {
        stage.showNoLesson();
        return;
      }
      await stage.open(lessonId, { autoplay, start: target.start });
      // The moment was for this opening only: reloading the page resumes where playback is.
      if (target.start !== null && target.start !== undefined && !overtaken()) history.replaceState(null, '', hrefOf(lessonId));
    },
    async leave() {
      document.removeEventListener('keydown', onKey, true);
      timers.forEach(clearTimeout);
      folder.stop();
      if (organizer) organizer.destroy();
      await stage.leave();
    },
  };
}
