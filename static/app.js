// Entry point: the routes of the page (#/ for the library, #/course/<id>[/<lesson>[?t=<seconds>]|/organize])
// and the parts that live across views (the search box).
import { createLibrary } from './library.js';
import { createCourseView } from './course.js';
import { showShortcuts } from './player.js';
import { createSearch } from './search.js';
import { h, isTyping, dialogOpen, prefs } from './ui.js';

const main = document.getElementById('main');

export const app = {
  version: document.body.dataset.version || '',
  isWindows: document.body.dataset.windows === 'true',
  // Set by "Continue" and lesson clicks: the next lesson shown starts playing at once.
  autoplayNext: false,
  navigate(hash, { replace = false, autoplay = false } = {}) {
    app.autoplayNext = autoplay;
    if (location.hash === hash) {
      route();
      return;
    }
    if (replace) {
      history.replaceState(null, '', hash);
      route();
    } else {
      location.hash = hash;
    }
  },
};

let library = null;
let courseView = null;
let libraryScroll = 0;
let current = null;

// A target keeps the hash it was read from, so a view can tell when the address has moved on.
// "?t=<seconds>" after a lesson starts it at that moment instead of where it was left.
function parse(hash) {
  const [path, query = ''] = hash.split('?');
  const parts = path.replace(/^#\/?/, '').split('/').filter(Boolean).map(decodeURIComponent);
  if (parts[0] === 'course' && parts[1]) {
    if (parts[2] === 'organize') return { view: 'course', courseId: parts[1], mode: 'organize', hash };
    const t = Number.parseFloat(new URLSearchParams(query).get('t'));
    const start = parts[2] && Number.isFinite(t) && t >= 0 ? t : null;
    return { view: 'course', courseId: parts[1], lessonId: parts[2] || null, start, mode: 'watch', hash };
  }
  return { view: 'library', hash };
}

// One navigation runs at a time. Leaving a course waits for its position to be saved, and a
// hash change during that wait must not start a second navigation on the half-left view: it
// only asks for one more run, which reads the hash afresh, so the last requested view wins.
let navigating = null;
let navigateAgain = false;

function route() {
  navigateAgain = true;
  if (navigating) return navigating;
  navigating = (async () => {
    try {
      while (navigateAgain) {
        navigateAgain = false;
        try {
          await show(parse(location.hash));
        } catch (error) {
          console.error('navigation failed', error);
        }
      }
    } finally {
      navigating = null;
    }
  })();
  return navigating;
}

async function closeCourseView() {
  const leaving = courseView;
  courseView = null;
  try {
    await leaving.leave();
  } finally {
    leaving.el.remove();
  }
}

async function show(target) {
  const autoplay = app.autoplayNext;
  app.autoplayNext = false;

  if (target.view === 'library') {
    if (courseView) await closeCourseView();
    if (!library) library = createLibrary(app);
    if (current !== 'library') {
      main.replaceChildren(library.el);
      document.body.dataset.view = 'library';
      document.title = 'Dravik Zudev';
      window.scrollTo(0, libraryScroll);
      library.shown();
    }
    current = 'library';
    return;
  }

  if (current === 'library') libraryScroll = window.scrollY;
  if (courseView && courseView.courseId !== target.courseId) await closeCourseView();
  if (!courseView) {
    courseView = createCourseView(app, target.courseId);
    main.replaceChildren(courseView.el);
    document.body.dataset.view = 'course';
    window.scrollTo(0, 0);
  }
  current = 'course';
  await courseView.show(target, { autoplay });
}

// "?" shows the keyboard shortcuts everywhere except while typing.
document.addEventListener('keydown', (event) => {
  if (event.key !== '?' || isTyping(event.target) || dialogOpen() || event.ctrlKey || event.metaKey || event.altKey) return;
  event.preventDefault();
  showShortcuts();
});

// Files dragged over a page that is not built to take them must not replace the page.
for (const type of ['dragover', 'drop']) {
  window.addEventListener(type, (event) => {
    if (event.dataTransfer && [...event.dataTransfer.types].includes('Files')) event.preventDefault();
  });
}

app.search = createSearch(app, {
  onQuery: (text) => { if (library) library.setQuery(text); },
  onEnter: () => current === 'library' && library && library.openFirst(),
});
document.getElementById('app').prepend(h('header.app-top', app.search.el));

window.addEventListener('hashchange', route);
document.documentElement.classList.toggle('is-windows', app.isWindows);
prefs.load().finally(route);
