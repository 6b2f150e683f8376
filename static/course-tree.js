// The course's sidebar: its sections (folded as the user left them) and lessons, each row with
// its state, length and watched share, and the row of the lesson that is open marked and kept
// in view. It draws what the course view gives it and keeps nothing of the course itself.
import { PICTURE_EXTS } from './formats.js';
import { h, icon, clock, span, prefs } from './ui.js';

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

function updateRow(row, lesson) {
  const mark = row.querySelector('.mark');
  const duration = Number(lesson.duration) || 0;
  const position = Number(lesson.position) || 0;
  let state;
  let symbol;
  if (lesson.kind !== 'video') {
    state = lesson.completed ? 'Done' : 'Resource';
    symbol = lesson.completed ? 'check-circle' : (PICTURE_EXTS.includes(lesson.ext) ? 'image' : 'file');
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

// hrefOf(lessonId) is a lesson's address; goTo(lessonId, options) opens it.
export function createCourseTree({ courseId, hrefOf, goTo }) {
  const collapsedKey = `collapsed.${courseId}`;
  const treeEl = h('div.tree');
  const el = h('nav.sidebar', { 'aria-label': 'Course contents' }, treeEl);

  // Draws the outline afresh, keeping the scroll position and the focused row or section.
  function render(outline, currentId) {
    const focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest('.tree [data-id], .tree summary') : null;
    const focusKey = focused ? (focused.dataset.id || focused.parentElement.dataset.sectionId) : null;
    const scroll = el.scrollTop;
    const collapsed = new Set(prefs.get(collapsedKey, []));
    const { tree } = outline;
    const fragment = document.createDocumentFragment();
    if (tree.root_lessons.length) fragment.append(lessonList(outline, tree.root_lessons));
    for (const section of tree.sections) fragment.append(sectionNode(outline, section, collapsed));
    if (!outline.order.length) {
      fragment.append(h('div.tree-empty',
        h('p', 'This course has no lessons to show.'),
        h('p.muted', 'Re-scan it from Settings, or add files and restore hidden lessons in Organize.')));
    }
    treeEl.replaceChildren(fragment);
    markCurrent(currentId);
    el.scrollTop = scroll;
    if (focusKey) {
      const again = treeEl.querySelector(`[data-id="${focusKey}"]`) || treeEl.querySelector(`[data-section-id="${focusKey}"] > summary`);
      if (again) again.focus({ preventScroll: true });
    }
  }

  function sectionNode(outline, section, collapsed) {
    const stats = sectionStats(section);
    const meta = [];
    if (stats.total) meta.push(`${stats.done}/${stats.total}`);
    if (stats.seconds > 0) meta.push(span(stats.seconds));
    const details = h('details.section', { dataset: { sectionId: section.id }, open: !collapsed.has(section.id) },
      h('summary.section-head',
        icon('chevron-down', 'section-chevron'),
        h('span.section-title', section.title || 'Untitled section'),
        h('span.section-meta', { 'aria-label': stats.total ? `${stats.done} of ${stats.total} videos done` : '' }, meta.join(' · '))),
      section.lessons.length ? lessonList(outline, section.lessons) : null,
      section.children.map((child) => sectionNode(outline, child, collapsed)));
    if (stats.total && stats.done === stats.total) details.classList.add('done');
    details.addEventListener('toggle', () => {
      const set = new Set(prefs.get(collapsedKey, []));
      if (details.open) set.delete(section.id);
      else set.add(section.id);
      prefs.set(collapsedKey, [...set]);
    });
    return details;
  }

  function lessonList(outline, lessons) {
    return h('ul.lesson-list', lessons.filter((lesson) => !outline.attached.has(lesson.id)).map((lesson) => h('li', lessonRow(outline, lesson))));
  }

  function lessonRow(outline, lesson) {
    const row = h('a.lesson-row', { href: hrefOf(lesson.id), dataset: { id: lesson.id, kind: lesson.kind } },
      h('span.mark'),
      h('span.lesson-name', lesson.title || 'Untitled lesson'),
      outline.subtitles.has(lesson.id) ? h('span.lesson-cc', { title: 'Has subtitles' }, h('span.visually-hidden', 'Has subtitles'), 'CC') : null,
      h('span.lesson-meta'),
      h('span.lesson-watch', { 'aria-hidden': 'true' }, h('span.fill')));
    row.addEventListener('click', (event) => {
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
      event.preventDefault();
      goTo(lesson.id, { autoplay: true });
    });
    updateRow(row, lesson);
    return row;
  }

  function rowOf(lessonId) {
    return treeEl.querySelector(`.lesson-row[data-id="${CSS.escape(lessonId)}"]`);
  }

  function markCurrent(lessonId) {
    for (const row of treeEl.querySelectorAll('.lesson-row[aria-current]')) row.removeAttribute('aria-current');
    const row = lessonId ? rowOf(lessonId) : null;
    if (!row) return;
    row.setAttribute('aria-current', 'true');
    // A lesson inside a folded section opens its sections so it can be seen.
    for (let node = row.parentElement; node && node !== treeEl; node = node.parentElement) {
      if (node.tagName === 'DETAILS' && !node.open) node.open = true;
    }
  }

  function scrollToRow(lessonId) {
    const row = lessonId ? rowOf(lessonId) : null;
    if (!row) return;
    const box = row.getBoundingClientRect();
    const view = el.getBoundingClientRect();
    if (box.top < view.top || box.bottom > view.bottom) row.scrollIntoView({ block: 'center' });
  }

  return {
    el,
    render,
    // The lesson being opened: marked, its sections unfolded, its row scrolled into view.
    select(lessonId) {
      markCurrent(lessonId);
      scrollToRow(lessonId);
    },
    // A lesson's state changed (progress, completion): redraw its row if it is shown.
    update(lesson) {
      const row = rowOf(lesson.id);
      if (row) updateRow(row, lesson);
    },
  };
}
