// The library view: course cards with covers and progress, filters with counts, search, the
// empty state, and the ways in (the add-course panel and files dropped on the page).
import { api, thumbUrl } from './api.js';
import { openAddCourse, createAddPanel, resumeLinkJobs } from './add-course.js';
import { showShortcuts } from './player.js';
import { createLearningPanel, courseLearningText, calendarStart } from './learning-record.js';
import { localDay } from './watch-time.js';
import { h, icon, iconButton, clear, span, plural, clock, coverLook, toast, toastError, sessionPrefs, parseTime } from './ui.js';

const FILTERS = [
  { key: 'all', label: 'All' },
  { key: 'in_progress', label: 'In progress' },
  { key: 'completed', label: 'Completed' },
  { key: 'archived', label: 'Archived' },
];

const EMPTY_FILTER_TEXT = {
  all: 'No active courses. Archived courses are under Archived.',
  in_progress: 'Nothing in progress. Courses you have started and not finished show up here.',
  completed: 'No completed courses yet. A course lands here once every video is watched.',
  archived: 'Nothing archived. Archive a course from its settings to tuck it away here.',
};

const COVER_RETRIES = [2000, 4000, 8000, 15000, 30000];

export function progressState(course) {
  if (course.video_total > 0 && course.video_done >= course.video_total) return 'completed';
  if (course.video_done > 0) return 'in_progress';
  return 'new';
}

// Lowercased, without accents, so "resume" finds "Résumé".
function fold(text) {
  return String(text || '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

export function createLibrary(app) {
  let filter = sessionPrefs.get('libraryFilter', 'all');
  if (!FILTERS.some((f) => f.key === filter)) filter = 'all';
  let query = '';
  let counts = null;
  let loaded = false;
  let archivedLoaded = false;
  let refreshTimers = [];
  const cards = { active: new Map(), archived: new Map() };

  // ---- Static parts ----
  const filterButtons = new Map();
  const filterBar = h('div.filters', { role: 'group', 'aria-label': 'Show courses' },
    FILTERS.map(({ key, label }) => {
      const count = h('span.count', { 'aria-hidden': 'true' }, '');
      const button = h('button.filter', { type: 'button', 'aria-pressed': String(key === filter), dataset: { filter: key }, onclick: () => setFilter(key) },
        h('span.filter-label', label), count);
      filterButtons.set(key, { button, count, label });
      return button;
    }));


  const addButton = h('button.btn.primary', { type: 'button', onclick: () => openAdd() }, icon('plus'), 'Add course');
  const statusLine = h('p.lib-status', { role: 'status', 'aria-live': 'polite' });
  // Without ffmpeg the service can neither measure lessons nor make cover pictures.
  const toolsNotice = h('p.hint.tools-notice', { hidden: true },
    'Durations and thumbnails need ffmpeg, which was not found on this computer. Install it, then re-scan a course to fill them in.');
  const learning = createLearningPanel();
  let learningByCourse = new Map();
  const activeGrid = h('div.grid', { 'aria-label': 'Courses', role: 'list' });
  const archivedGrid = h('div.grid', { 'aria-label': 'Archived courses', role: 'list', hidden: true });
  const noMatch = h('div.no-match', { hidden: true });
  const emptyState = h('section.empty-state', { hidden: true, 'aria-labelledby': 'empty-title' });

  const el = h('section.library',
    h('header.lib-head',
      h('div.brand', h('img.brand-mark', { src: '/static/icons/app.svg', alt: '', width: 28, height: 28 }), h('h1', 'Library')),
      h('div.lib-head-actions',
        iconButton('keyboard', 'Keyboard shortcuts', { onclick: () => showShortcuts() }),
        addButton)),
    h('div.lib-toolbar', filterBar),
    toolsNotice,
    learning.el,
    statusLine,
    activeGrid,
    archivedGrid,
    noMatch,
    emptyState);

  // Skeleton cards keep the page from jumping while the first answer comes.
  for (let i = 0; i < 6; i += 1) activeGrid.append(h('div.skeleton', { 'aria-hidden': 'true' }, h('div.cover'), h('div.card-body', h('span.bar'), h('span.bar.short'))));

  // ---- Files dropped anywhere on the library make a new course ----
  let dragDepth = 0;
  const dropHint = h('div.drop-hint', { 'aria-hidden': 'true' }, h('div', icon('upload'), h('p', 'Drop to make a new course from these files')));
  el.append(dropHint);
  const hasFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  el.addEventListener('dragenter', (event) => {
    if (!hasFiles(event) || document.querySelector('dialog[open]')) return;
    dragDepth += 1;
    el.classList.add('dragging-files');
  });
  el.addEventListener('dragleave', () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (!dragDepth) el.classList.remove('dragging-files');
  });
  el.addEventListener('drop', (event) => {
    dragDepth = 0;
    el.classList.remove('dragging-files');
    if (!hasFiles(event) || document.querySelector('dialog[open]')) return;
    event.preventDefault();
    const files = [...event.dataTransfer.files];
    if (files.length) openAdd({ tab: 'files', files });
  });

  // ---- Cards ----
  function openCourse(course) {
    app.navigate(`#/course/${encodeURIComponent(course.id)}`);
  }

  function continueCourse(course) {
    if (course.resume) app.navigate(`#/course/${encodeURIComponent(course.id)}/${encodeURIComponent(course.resume.lesson_id)}`, { autoplay: true });
    else openCourse(course);
  }

  function buildCover(course) {
    const look = coverLook(course.title);
    const cover = h('a.cover', { href: `#/course/${encodeURIComponent(course.id)}`, tabindex: '-1', 'aria-hidden': 'true', style: { '--hue': look.hue } },
      h('span.cover-placeholder', h('span.initials', look.initials)));
    if (course.cover_lesson_id) attachCoverImage(cover, course.cover_lesson_id);
    return cover;
  }

  // Covers load when their card comes near the screen, a few at a time: a picture that is still
  // being made keeps its request open, and the page's own requests must not queue behind them.
  const coverJobs = { active: 0, waiting: [] };
  const COVER_PARALLEL = 3;
  const coverObserver = 'IntersectionObserver' in window
    ? new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        coverObserver.unobserve(entry.target);
        const job = entry.target.pendingCover;
        if (job) queueCover(job);
      }
    }, { rootMargin: '300px 0px' })
    : null;

  function queueCover(job) {
    coverJobs.waiting.push(job);
    pumpCovers();
  }

  function pumpCovers() {
    while (coverJobs.active < COVER_PARALLEL && coverJobs.waiting.length) {
      const job = coverJobs.waiting.shift();
      if (!job.cover.isConnected || job.cover.pendingCover !== job) continue;
      coverJobs.active += 1;
      job.start(() => {
        coverJobs.active -= 1;
        pumpCovers();
      });
    }
  }

  // A cover that is missing right after an import or re-scan is probably still being made.
  const FRESH_FOR = 5 * 60 * 1000;
  const isFresh = (course) => Date.now() - parseTime(course.scanned_at || course.added_at) < FRESH_FOR;

  function attachCoverImage(cover, lessonId, attempt = 0) {
    cover.dataset.lesson = lessonId;
    const job = {
      cover,
      start(done) {
        const img = h('img.cover-img', { alt: '', decoding: 'async', draggable: false });
        img.addEventListener('load', () => {
          cover.classList.add('has-image');
          done();
        }, { once: true });
        img.addEventListener('error', () => {
          img.remove();
          done();
          // The picture is made in the background after an import; ask again a little later.
          const course = cover.closest('.card')?.course;
          if (attempt < COVER_RETRIES.length && course && isFresh(course)) {
            setTimeout(() => {
              if (cover.isConnected && cover.dataset.lesson === lessonId) attachCoverImage(cover, lessonId, attempt + 1);
            }, COVER_RETRIES[attempt]);
          }
        }, { once: true });
        img.src = attempt ? `${thumbUrl(lessonId)}?try=${attempt}` : thumbUrl(lessonId);
        cover.append(img);
      },
    };
    cover.pendingCover = job;
    if (coverObserver) coverObserver.observe(cover);
    else queueCover(job);
  }

  function buildCard(course, archived) {
    const title = h('a.card-title-link', { href: `#/course/${encodeURIComponent(course.id)}` });
    const bar = h('span.progress-fill');
    const card = h('article.card', { role: 'listitem', dataset: { id: course.id } },
      buildCover(course),
      h('div.card-body',
        h('h3.card-title', title),
        h('div.progress', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, bar),
        h('p.card-stats', h('span.percent'), h('span.videos')),
        h('p.card-time'),
        h('p.card-learning'),
        h('div.card-actions',
          h('button.btn.continue', { type: 'button' }),
          h('span.resume-hint'))));
    card.querySelector('.continue').addEventListener('click', () => continueCourse(card.course));
    card.archived = archived;
    updateCard(card, course);
    return card;
  }

  function updateCard(card, course) {
    card.course = course;
    card.search = fold(course.title);
    card.state = progressState(course);
    const title = course.title || 'Untitled course';
    card.querySelector('.card-title-link').textContent = title;
    card.querySelector('.card-title-link').title = title;
    const progress = card.querySelector('.progress');
    progress.setAttribute('aria-valuenow', String(course.percent));
    progress.setAttribute('aria-label', `${title}: ${course.percent}% complete`);
    card.querySelector('.progress-fill').style.width = `${course.percent}%`;
    card.querySelector('.percent').textContent = `${course.percent}%`;
    card.querySelector('.videos').textContent = `${course.video_done} of ${plural(course.video_total, 'video')}`;
    card.querySelector('.card-time').textContent = course.total_seconds > 0
      ? `${span(course.watched_seconds)} of ${span(course.total_seconds)} watched`
      : (course.video_total ? 'Measuring length…' : 'No videos');
    card.querySelector('.card-learning').textContent = courseLearningText(learningByCourse.get(course.id));
    card.classList.toggle('is-complete', card.state === 'completed');

    const button = card.querySelector('.continue');
    const hint = card.querySelector('.resume-hint');
    const fresh = course.video_done === 0 && !course.last_lesson_id;
    let label = 'Open';
    if (card.archived) label = 'Open';
    else if (course.resume) label = fresh ? 'Start' : 'Continue';
    else if (card.state === 'completed') label = 'Review';
    // The glyph is drawn by CSS: hundreds of cards would otherwise each build an SVG instance.
    button.dataset.glyph = label === 'Open' || label === 'Review' ? 'open' : 'play';
    button.textContent = label;
    button.classList.toggle('primary', label === 'Continue' || label === 'Start');
    button.setAttribute('aria-label', `${label}: ${title}`);
    if (course.resume && !card.archived) {
      const at = course.resume.position > 1 ? ` · ${clock(course.resume.position)}` : '';
      hint.textContent = `${course.resume.title}${at}`;
      hint.title = hint.textContent;
    } else {
      hint.textContent = card.archived ? 'Archived' : '';
      hint.removeAttribute('title');
    }

    const cover = card.querySelector('.cover');
    if ((cover.dataset.lesson || null) !== (course.cover_lesson_id || null)) {
      cover.querySelector('.cover-img')?.remove();
      cover.classList.remove('has-image');
      delete cover.dataset.lesson;
      cover.pendingCover = null;
      if (course.cover_lesson_id) attachCoverImage(cover, course.cover_lesson_id);
    }
  }

  // Keeps existing card elements (and their loaded covers) and puts them in the answer's order.
  // A big library seen for the first time is built a screenful first and the rest in slices,
  // so the first cards show at once.
  let buildToken = 0;
  function reconcile(grid, map, courses, archived) {
    const token = ++buildToken;
    if (map.size === 0 && courses.length > 80) {
      const first = courses.slice(0, 48);
      clear(grid).append(...first.map((course) => {
        const card = buildCard(course, archived);
        map.set(course.id, card);
        return card;
      }));
      let next = first.length;
      const slice = () => {
        if (token !== buildToken) return;
        const fragment = document.createDocumentFragment();
        for (const course of courses.slice(next, next + 150)) {
          const card = buildCard(course, archived);
          map.set(course.id, card);
          fragment.append(card);
        }
        next += 150;
        grid.append(fragment);
        apply();
        if (next < courses.length) setTimeout(slice, 0);
      };
      setTimeout(slice, 0);
      return;
    }
    const seen = new Set();
    const fragment = document.createDocumentFragment();
    for (const course of courses) {
      seen.add(course.id);
      let card = map.get(course.id);
      if (card) updateCard(card, course);
      else {
        card = buildCard(course, archived);
        map.set(course.id, card);
      }
      fragment.append(card);
    }
    for (const [courseId, card] of map) {
      if (!seen.has(courseId)) {
        card.remove();
        map.delete(courseId);
      }
    }
    clear(grid).append(fragment);
  }

  // ---- Filtering ----
  let applyQueued = false;
  function scheduleApply() {
    if (applyQueued) return;
    applyQueued = true;
    requestAnimationFrame(() => {
      applyQueued = false;
      apply();
    });
  }

  function visibleCards() {
    const grid = filter === 'archived' ? archivedGrid : activeGrid;
    return [...grid.children].filter((card) => !card.hidden && card.course);
  }

  function apply() {
    const words = fold(query).split(/\s+/).filter(Boolean);
    const archivedView = filter === 'archived';
    activeGrid.hidden = archivedView;
    archivedGrid.hidden = !archivedView;
    const map = archivedView ? cards.archived : cards.active;
    let shown = 0;
    for (const card of map.values()) {
      const stateOk = archivedView || filter === 'all' || card.state === filter;
      const visible = stateOk && words.every((word) => card.search.includes(word));
      if (card.hidden === visible) card.hidden = !visible;
      if (visible) shown += 1;
    }
    updateFilterButtons();

    const libraryEmpty = counts && counts.all === 0 && counts.archived === 0;
    emptyState.hidden = !libraryEmpty;
    if (!libraryEmpty && emptyState.firstChild) clear(emptyState);
    el.classList.toggle('is-empty', Boolean(libraryEmpty));
    if (libraryEmpty) {
      noMatch.hidden = true;
      statusLine.textContent = '';
      if (!emptyState.firstChild) buildEmptyState();
      return;
    }
    if (!loaded || (archivedView && !archivedLoaded)) {
      noMatch.hidden = true;
      return;
    }
    clear(noMatch);
    if (shown === 0) {
      noMatch.hidden = false;
      if (words.length) {
        noMatch.append(h('p', `No courses match “${query.trim()}”.`),
          h('button.btn', { type: 'button', onclick: () => { app.search.reset(); app.search.input.focus(); } }, 'Clear search'));
      } else {
        noMatch.append(h('p', EMPTY_FILTER_TEXT[filter]));
      }
    } else {
      noMatch.hidden = true;
    }
    statusLine.textContent = words.length ? `${plural(shown, 'course')} match “${query.trim()}”` : '';
  }

  function updateFilterButtons() {
    for (const [key, { button, count, label }] of filterButtons) {
      const value = counts ? counts[key] : null;
      count.textContent = value === null || value === undefined ? '' : String(value);
      button.setAttribute('aria-pressed', String(key === filter));
      button.setAttribute('aria-label', value === null || value === undefined ? label : `${label}, ${value}`);
    }
  }

  async function setFilter(key) {
    filter = key;
    sessionPrefs.set('libraryFilter', key);
    apply();
    if (key === 'archived' && !archivedLoaded) await loadArchived();
  }

  // ---- Data ----
  async function load() {
    try {
      // The learning record is a nicety: the library shows without it.
      const [data, record] = await Promise.all([
        api.courses('all'),
        api.learningRecord(calendarStart(localDay())).catch(() => null),
      ]);
      if (record) {
        learningByCourse = new Map(record.courses.map((entry) => [entry.course_id, entry]));
        learning.update(record);
      }
      counts = data.counts;
      toolsNotice.hidden = !data.media_tools || data.media_tools.ffmpeg !== false;
      loaded = true;
      reconcile(activeGrid, cards.active, data.courses, false);
      if (filter === 'archived' || archivedLoaded) await loadArchived(false);
      apply();
    } catch (error) {
      if (!loaded) {
        clear(activeGrid);
        noMatch.hidden = false;
        clear(noMatch).append(h('p', error.message), h('button.btn', { type: 'button', onclick: () => load() }, icon('refresh'), 'Try again'));
      } else {
        toastError(error);
      }
    }
  }

  async function loadArchived(reapply = true) {
    try {
      const data = await api.courses('archived');
      counts = data.counts;
      archivedLoaded = true;
      reconcile(archivedGrid, cards.archived, data.courses, true);
      if (reapply) apply();
    } catch (error) {
      toastError(error);
    }
  }

  // After an import the prober measures lengths and makes the cover in the background; look
  // again a few times so the card fills in by itself.
  function refreshSoon() {
    refreshTimers.forEach(clearTimeout);
    refreshTimers = [3000, 8000, 20000].map((delay) => setTimeout(() => {
      if (el.isConnected) load();
    }, delay));
  }

  async function added(course, { open = false, quiet = false } = {}) {
    if (quiet) {
      await load();
      refreshSoon();
      return;
    }
    filter = 'all';
    sessionPrefs.set('libraryFilter', 'all');
    app.search.reset();
    query = '';
    await load();
    refreshSoon();
    if (open) {
      app.navigate(`#/course/${encodeURIComponent(course.id)}`);
      return;
    }
    const card = cards.active.get(course.id);
    if (card) {
      card.classList.add('fresh');
      setTimeout(() => card.classList.remove('fresh'), 4000);
      card.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
      card.querySelector('.continue').focus({ preventScroll: true });
    }
    const videos = plural(course.video_total, 'video');
    toast(`Added “${course.title}” · ${videos}`, { action: { label: 'Open', run: () => openCourse(course) } });
  }

  function openAdd(options = {}) {
    openAddCourse({ ...options, onAdded: added, isWindows: app.isWindows });
  }

  function buildEmptyState() {
    emptyState.append(
      h('div.empty-intro',
        h('div.empty-mark', icon('library')),
        h('h2#empty-title', 'Your library is empty'),
        h('p', 'Add a course you have downloaded: point at its folder, drop its video files here, or paste video links. Sub-folders become sections and videos become lessons, in the order a person counts.'),
        h('p.muted', 'Your files stay where they are; Dravik Zudev only reads them.')),
      createAddPanel({ onAdded: added, isWindows: app.isWindows, autofocus: true }));
  }

  resumeLinkJobs(added);

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && el.isConnected && loaded) load();
  });

  return {
    el,
    shown() {
      load();
    },
    openAdd,
    // The search box at the top of the page filters the cards by title as the user types.
    setQuery(text) {
      query = text;
      scheduleApply();
    },
    // Enter in the search box while the library shows: the first course found opens.
    openFirst() {
      const first = visibleCards()[0];
      if (!first) return false;
      app.navigate(`#/course/${encodeURIComponent(first.dataset.id)}`);
      return true;
    },
  };
}
