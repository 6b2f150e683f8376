// The learning record on the library page: a calendar of the last 26 weeks shaded by minutes
// watched, the current streak of days and this week's total; and for each course card, the time
// spent on it and the day it was last watched. Drawn as SVG by the page itself.
import { h, span, plural } from './ui.js';
import { localDay } from './watch-time.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const WEEKS = 26;
const CELL = 14;
const GAP = 3;
const LEFT = 28;  // room for the weekday labels
const TOP = 16;   // room for the month labels
// Minutes from which a day takes the next shade: any watching at all, a quarter hour, half an
// hour, an hour.
const LEVELS = [1 / 60, 15, 30, 60];

const svg = (tag, attrs = {}) => {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, String(value));
  return el;
};

const atNoon = (day) => new Date(`${day}T12:00:00`);
const addDays = (date, count) => new Date(date.getFullYear(), date.getMonth(), date.getDate() + count, 12);
// Monday of the week holding the date.
const weekStart = (date) => addDays(date, -((date.getDay() + 6) % 7));

export function levelOf(seconds) {
  const minutes = seconds / 60;
  let level = 0;
  for (const from of LEVELS) if (minutes >= from) level += 1;
  return level;
}

// Days in a row with watching or a completion, ending today, or yesterday when nothing happened
// yet today (the streak is not broken before the day is over).
export function streakOf(byDay, today) {
  const active = (date) => {
    const entry = byDay.get(localDay(date));
    return Boolean(entry && (entry.seconds >= 1 || entry.lessons > 0));
  };
  let date = atNoon(today);
  if (!active(date)) date = addDays(date, -1);
  let streak = 0;
  while (active(date)) {
    streak += 1;
    date = addDays(date, -1);
  }
  return streak;
}

export function weekSeconds(byDay, today) {
  let total = 0;
  for (let date = weekStart(atNoon(today)); localDay(date) <= today; date = addDays(date, 1)) {
    total += (byDay.get(localDay(date)) || { seconds: 0 }).seconds;
  }
  return total;
}

// The first day the calendar shows: Monday, 25 weeks before this week's.
export function calendarStart(today) {
  return localDay(addDays(weekStart(atNoon(today)), -7 * (WEEKS - 1)));
}

const minutesText = (seconds) => (seconds < 60 ? (seconds >= 1 ? 'under a minute' : 'nothing watched') : span(seconds));

function dayTitle(date, entry) {
  const when = date.toLocaleDateString(undefined, { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' });
  const parts = [minutesText(entry ? entry.seconds : 0)];
  if (entry && entry.lessons) parts.push(`${plural(entry.lessons, 'lesson')} completed`);
  return `${when}: ${parts.join(', ')}`;
}

function drawCalendar(byDay, today) {
  const width = LEFT + WEEKS * (CELL + GAP);
  const height = TOP + 7 * (CELL + GAP);
  const chart = svg('svg', { class: 'heatmap', viewBox: `0 0 ${width} ${height}`, width, height, role: 'img',
    'aria-label': 'Minutes watched each day over the last 26 weeks' });
  const first = atNoon(calendarStart(today));
  ['Mon', 'Wed', 'Fri'].forEach((name, i) => {
    const label = svg('text', { x: 0, y: TOP + (i * 2) * (CELL + GAP) + CELL - 2, class: 'heatmap-label' });
    label.textContent = name;
    chart.append(label);
  });
  let lastMonth = -1;
  for (let week = 0; week < WEEKS; week += 1) {
    const monday = addDays(first, week * 7);
    if (monday.getMonth() !== lastMonth && week < WEEKS - 1) {
      lastMonth = monday.getMonth();
      const label = svg('text', { x: LEFT + week * (CELL + GAP), y: TOP - 5, class: 'heatmap-label' });
      label.textContent = monday.toLocaleDateString(undefined, { month: 'short' });
      chart.append(label);
    }
    for (let weekday = 0; weekday < 7; weekday += 1) {
      const date = addDays(monday, weekday);
      const day = localDay(date);
      if (day > today) break;
      const entry = byDay.get(day);
      const cell = svg('rect', { x: LEFT + week * (CELL + GAP), y: TOP + weekday * (CELL + GAP), width: CELL, height: CELL,
        rx: 2, class: `heat level-${levelOf(entry ? entry.seconds : 0)}`, 'data-day': day });
      const title = svg('title');
      title.textContent = dayTitle(date, entry);
      cell.append(title);
      chart.append(cell);
    }
  }
  return chart;
}

export function createLearningPanel() {
  const el = h('section.learning', { 'aria-labelledby': 'learning-title', hidden: true });

  function update(record, today = localDay()) {
    const byDay = new Map(record.days.map((entry) => [entry.day, entry]));
    const active = record.days.some((entry) => entry.seconds >= 1 || entry.lessons > 0);
    el.hidden = !active;
    if (!active) return;
    const streak = streakOf(byDay, today);
    const total = record.days.reduce((sum, entry) => sum + entry.seconds, 0);
    el.replaceChildren(
      h('div.learning-head',
        h('h2#learning-title', 'Your learning'),
        h('dl.learning-stats',
          h('div', h('dt', 'Streak'), h('dd.streak', streak ? plural(streak, 'day') : 'none yet')),
          h('div', h('dt', 'This week'), h('dd.week-total', minutesText(weekSeconds(byDay, today)))),
          h('div', h('dt', 'Last 26 weeks'), h('dd', minutesText(total))))),
      h('div.heatmap-scroll', drawCalendar(byDay, today)));
  }

  return { el, update };
}

// The line a course card shows: time spent and the last day watched.
export function courseLearningText(entry) {
  if (!entry || !(entry.seconds >= 1)) return '';
  const last = entry.last_watched
    ? atNoon(entry.last_watched).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' })
    : null;
  return `${span(entry.seconds)} spent${last ? ` · last watched ${last}` : ''}`;
}
