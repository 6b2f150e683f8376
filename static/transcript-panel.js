// The transcript of the open video: every line with its moment, the line being spoken marked and
// kept in view while the video plays, a click on a line seeks there, and a filter that searches
// this video's lines only, without regard to accents or letter case.
import { api } from './api.js';
import { h, clock, plural } from './ui.js';

// After the user scrolls the list by hand, it is left where they put it for this long.
const HANDS_OFF_MS = 4000;

// Text compared without accents or case: "Café" and "cafe" are the same words.
export function foldText(text) {
  return String(text).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

// The index of the line being spoken at `t`: the last one that has started, or -1.
export function lineAt(lines, t) {
  let low = 0;
  let high = lines.length - 1;
  let found = -1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    if (lines[middle].start <= t) {
      found = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return found;
}

// `video` is the player's element, `seek(t)` moves it.
// `currentTime` is the lesson's position, which differs from the video's clock while a converted
// stream plays.
export function createTranscriptPanel({ video, seek, currentTime = () => video.currentTime }) {
  let lines = [];
  let rows = [];
  let current = -1;
  let loadToken = 0;
  let handsOffUntil = 0;

  const count = h('span.transcript-count');
  const filter = h('input.text-input.transcript-filter', {
    type: 'search', id: 'transcript-filter', placeholder: 'Find in this video', autocomplete: 'off', spellcheck: 'false',
  });
  const list = h('ol.transcript-lines', { 'aria-label': 'Transcript lines', tabindex: '-1' });
  const none = h('p.transcript-none.muted', { hidden: true }, 'No line of this video matches.');
  const el = h('section.transcript-panel', { 'aria-labelledby': 'transcript-title', hidden: true },
    h('header.transcript-head', h('h2#transcript-title', 'Transcript'), count,
      h('label.visually-hidden', { for: 'transcript-filter' }, 'Find in this video'), filter),
    list, none);

  // Scrolling by hand (wheel, touch, the scroll bar, keys) pauses the following for a while.
  const handsOff = () => { handsOffUntil = Date.now() + HANDS_OFF_MS; };
  for (const type of ['wheel', 'touchmove']) list.addEventListener(type, handsOff, { passive: true });
  list.addEventListener('pointerdown', (event) => { if (event.target === list) handsOff(); });
  list.addEventListener('keydown', (event) => { if (/^(Arrow|Page|Home|End)/.test(event.key)) handsOff(); });

  list.addEventListener('click', (event) => {
    const row = event.target instanceof Element ? event.target.closest('.transcript-line') : null;
    if (!row) return;
    const line = lines[Number(row.dataset.index)];
    if (!line) return;
    handsOffUntil = 0;
    seek(line.start);
  });

  filter.addEventListener('input', () => applyFilter());
  filter.addEventListener('keydown', (event) => {
    // Escape empties the filter before it leaves the field; keys typed here never reach the player.
    if (event.key === 'Escape' && filter.value) {
      event.stopPropagation();
      filter.value = '';
      applyFilter();
    }
  });

  video.addEventListener('timeupdate', () => follow());
  video.addEventListener('seeked', () => follow({ force: true }));

  function render() {
    rows = lines.map((line, index) => h('li', h('button.transcript-line', { type: 'button', dataset: { index: String(index) } },
      h('span.transcript-time', clock(line.start)),
      h('span.transcript-text', line.text))));
    list.replaceChildren(...rows);
    rows.forEach((row, index) => { row.folded = foldText(lines[index].text); });
    current = -1;
    applyFilter();
    follow({ force: true });
  }

  function applyFilter() {
    const words = foldText(filter.value).split(/\s+/).filter(Boolean);
    let shown = 0;
    rows.forEach((row) => {
      const match = words.every((word) => row.folded.includes(word));
      row.hidden = !match;
      if (match) shown += 1;
    });
    none.hidden = shown > 0 || !lines.length;
    count.textContent = words.length ? `${shown} of ${plural(lines.length, 'line')}` : plural(lines.length, 'line');
    if (!words.length) follow({ force: true });
  }

  // Marks the line being spoken and scrolls the list (never the page) to keep it in view.
  function follow({ force = false } = {}) {
    if (!lines.length) return;
    const index = lineAt(lines, currentTime() ?? 0);
    if (index !== current) {
      const before = rows[current];
      if (before) before.firstChild.removeAttribute('aria-current');
      current = index;
    }
    const row = rows[current];
    if (!row) return;
    row.firstChild.setAttribute('aria-current', 'true');
    if (row.hidden || (!force && Date.now() < handsOffUntil)) return;
    const top = row.offsetTop; // the list is the rows' offset parent
    const bottom = top + row.offsetHeight;
    if (top < list.scrollTop || bottom > list.scrollTop + list.clientHeight) {
      list.scrollTop = Math.max(0, top - list.clientHeight / 3);
    }
  }

  function clear() {
    loadToken += 1;
    lines = [];
    rows = [];
    current = -1;
    list.replaceChildren();
    filter.value = '';
    el.hidden = true;
  }

  // Shows the lesson's transcript when it has one; resolves to the subtitle tracks taken out of
  // its video, for the captions menu.
  async function load(lessonId) {
    clear();
    const token = loadToken;
    let answer;
    try {
      answer = await api.transcript(lessonId);
    } catch {
      // Without a transcript the player works as before.
      return [];
    }
    if (token !== loadToken) return [];
    lines = (answer.lines || []).filter((line) => Number.isFinite(line.start));
    el.hidden = !lines.length;
    if (lines.length) render();
    return answer.tracks || [];
  }

  return { el, load, clear };
}
