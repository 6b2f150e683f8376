// The search box at the top of every view: one search over course titles, section and lesson
// titles, notes and what is said in the videos, as the user types. Results are grouped by kind
// and by course and chosen with the mouse or the keyboard; a note or a line of speech opens its
// lesson at its moment. Snippets are only ever text: matched words become <mark> elements built
// from the ranges the service gives, never markup parsed from the answer.
import { api } from './api.js';
import { h, icon, clock, isTyping, dialogOpen } from './ui.js';

const DEBOUNCE_MS = 150;
const LIMIT = 8;

const GROUPS = [
  ['courses', 'Courses'],
  ['sections', 'Sections'],
  ['lessons', 'Lessons'],
  ['notes', 'Notes'],
  ['transcripts', 'Said in the videos'],
];

const enc = (value) => encodeURIComponent(value);

// The snippet as text nodes with its matched ranges in <mark>s. Ranges are [start, end) in
// UTF-16 code units, the units of String.prototype.slice; overlapping or out-of-range ones are
// skipped rather than trusted.
export function markedSnippet(snippet, highlights = []) {
  const text = String(snippet || '');
  const nodes = [];
  let at = 0;
  for (const [start, end] of highlights) {
    if (!(Number.isInteger(start) && Number.isInteger(end)) || start < at || end <= start || end > text.length) continue;
    if (start > at) nodes.push(document.createTextNode(text.slice(at, start)));
    nodes.push(h('mark', text.slice(start, end)));
    at = end;
  }
  if (at < text.length) nodes.push(document.createTextNode(text.slice(at)));
  return nodes;
}

// Where a hit leads: a course or section opens its course, a lesson opens that lesson, and a
// note or a line of speech opens its lesson at its moment.
export function hitAddress(kind, hit) {
  const course = `#/course/${enc(hit.course_id)}`;
  if (kind === 'courses' || kind === 'sections' || !hit.lesson_id) return course;
  const lesson = `${course}/${enc(hit.lesson_id)}`;
  return Number.isFinite(hit.time) && kind !== 'lessons' ? `${lesson}?t=${hit.time}` : lesson;
}

function context(kind, hit) {
  const parts = [];
  if (kind !== 'courses' && hit.section_title && kind !== 'sections') parts.push(hit.section_title);
  if ((kind === 'notes' || kind === 'transcripts') && hit.lesson_title) parts.push(hit.lesson_title);
  if (Number.isFinite(hit.time) && kind !== 'lessons') parts.push(clock(hit.time));
  if (hit.archived) parts.push('archived');
  return parts.join(' · ');
}

// `onQuery(text)` hears every change of the typed text (the library filters its cards by it);
// `onEnter()` is asked first when Enter is pressed with no result picked, and returns true when
// it handled it.
export function createSearch(app, { onQuery = () => {}, onEnter = () => false } = {}) {
  let timer = null;
  let asked = 0;
  let options = [];
  let active = -1;

  const input = h('input.search-input#app-search', {
    type: 'search', placeholder: 'Search courses, lessons, notes and videos', autocomplete: 'off', spellcheck: false,
    role: 'combobox', 'aria-expanded': 'false', 'aria-controls': 'search-results', 'aria-autocomplete': 'list',
    oninput: () => {
      onQuery(input.value);
      schedule();
    },
    onkeydown: keydown,
    onfocus: () => { if (input.value.trim() && panel.childElementCount) open(); },
  });
  const panel = h('div.search-results#search-results', { role: 'listbox', 'aria-label': 'Search results', hidden: true });
  const el = h('div.search.app-search',
    h('label.visually-hidden', { for: 'app-search' }, 'Search the library'), icon('search'), input, panel);
  el.addEventListener('focusout', (event) => {
    if (!el.contains(event.relatedTarget)) close();
  });

  function open() {
    panel.hidden = false;
    input.setAttribute('aria-expanded', 'true');
  }
  function close() {
    panel.hidden = true;
    input.setAttribute('aria-expanded', 'false');
    setActive(-1);
  }
  function reset() {
    clearTimeout(timer);
    asked += 1;
    input.value = '';
    panel.replaceChildren();
    options = [];
    close();
    onQuery('');
  }

  function schedule() {
    clearTimeout(timer);
    if (!input.value.trim()) {
      asked += 1;
      panel.replaceChildren();
      options = [];
      close();
      return;
    }
    timer = setTimeout(run, DEBOUNCE_MS);
  }

  async function run() {
    const text = input.value;
    const ticket = ++asked;
    let answer;
    try {
      answer = await api.search(text, LIMIT);
    } catch {
      return;
    }
    // An answer to an older text is dropped: the user has typed on.
    if (ticket !== asked) return;
    render(answer);
  }

  function render(answer) {
    options = [];
    active = -1;
    input.removeAttribute('aria-activedescendant');
    const parts = [];
    if (!answer.ready) parts.push(h('p.search-note', { role: 'status' }, 'The search index is still being built; some results may be missing.'));
    for (const [kind, label] of GROUPS) {
      const hits = answer[kind] || [];
      if (!hits.length) continue;
      const group = h('div.search-group', { role: 'group', 'aria-label': label }, h('div.search-kind', { 'aria-hidden': 'true' }, label));
      let lastCourse = null;
      for (const hit of hits) {
        if (kind !== 'courses' && hit.course_id !== lastCourse) {
          group.append(h('div.search-course', { 'aria-hidden': 'true' }, hit.course_title));
          lastCourse = hit.course_id;
        }
        const option = h('div.search-hit', {
          role: 'option', id: `search-hit-${options.length}`, 'aria-selected': 'false', dataset: { kind, href: hitAddress(kind, hit) },
          onmousedown: (event) => event.preventDefault(),
          onclick: () => choose(options.indexOf(option)),
        }, h('span.search-snippet', markedSnippet(hit.snippet, hit.highlights)));
        const where = context(kind, hit);
        if (where) option.append(h('span.search-where', where));
        options.push(option);
        group.append(option);
      }
      parts.push(group);
    }
    if (!options.length) parts.push(h('p.search-empty', `Nothing found for “${input.value.trim()}”.`));
    panel.replaceChildren(...parts);
    open();
  }

  function setActive(index) {
    if (options[active]) options[active].setAttribute('aria-selected', 'false');
    active = index;
    if (options[active]) {
      options[active].setAttribute('aria-selected', 'true');
      input.setAttribute('aria-activedescendant', options[active].id);
      options[active].scrollIntoView({ block: 'nearest' });
    } else {
      input.removeAttribute('aria-activedescendant');
    }
  }

  function choose(index) {
    const option = options[index];
    if (!option) return;
    const address = option.dataset.href;
    reset();
    input.blur();
    const lessonOpens = option.dataset.kind !== 'courses' && option.dataset.kind !== 'sections';
    app.navigate(address, { autoplay: lessonOpens });
  }

  function keydown(event) {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (!options.length) return;
      event.preventDefault();
      open();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      setActive((active + step + options.length + (active < 0 && step < 0 ? 1 : 0)) % options.length);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (active >= 0 && !panel.hidden) choose(active);
      else if (!onEnter()) choose(0);
    } else if (event.key === 'Escape') {
      if (!input.value && panel.hidden) return;
      event.preventDefault();
      event.stopPropagation();
      reset();
    }
  }

  // "/" (when not typing) and Ctrl+K (anywhere) go to the search box.
  document.addEventListener('keydown', (event) => {
    const slash = event.key === '/' && !event.ctrlKey && !event.metaKey && !event.altKey && !isTyping(event.target);
    const ctrlK = (event.ctrlKey || event.metaKey) && !event.altKey && (event.key === 'k' || event.key === 'K');
    if (!(slash || ctrlK) || dialogOpen()) return;
    event.preventDefault();
    event.stopPropagation();
    input.focus();
    input.select();
  }, true);

  return { el, input, reset };
}
