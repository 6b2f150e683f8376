// Small DOM and formatting helpers shared by every view.
import { api } from './api.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const ICONS = '/static/icons/icons.svg';

// h('button#save.btn.primary', {type: 'button', onclick}, 'Label', child…)
// Attributes: class/className, text, html is never accepted (everything is text), dataset,
// aria-*, on<event> handlers, boolean properties (hidden, disabled, checked).
export function h(selector, attrs, ...children) {
  let tag = 'div';
  const classes = [];
  let id = null;
  for (const token of selector.match(/[.#]?[^.#]+/g) || []) {
    if (token[0] === '.') classes.push(token.slice(1));
    else if (token[0] === '#') id = token.slice(1);
    else tag = token;
  }
  const el = document.createElement(tag);
  if (id) el.id = id;
  if (classes.length) el.className = classes.join(' ');
  if (attrs && (typeof attrs !== 'object' || attrs instanceof Node || Array.isArray(attrs))) {
    children.unshift(attrs);
    attrs = null;
  }
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = [el.className, value].filter(Boolean).join(' ');
    else if (key === 'text') el.textContent = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'style' && typeof value === 'object') {
      for (const [name, v] of Object.entries(value)) {
        if (name.startsWith('--')) el.style.setProperty(name, String(v));
        else el.style[name] = v;
      }
    }
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (key in el && typeof value !== 'string') el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
}

export function icon(name, extraClass = '') {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', `icon ${extraClass}`.trim());
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `${ICONS}#${name}`);
  svg.append(use);
  return svg;
}

// A button that shows only an icon carries its name for screen readers and as a tooltip.
export function iconButton(name, label, attrs = {}) {
  return h('button.btn.icon-only', { type: 'button', 'aria-label': label, title: label, ...attrs }, icon(name));
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

// ---- Formatting ----

// 75 -> "1:15", 3725 -> "1:02:05"
export function clock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return hours ? `${hours}:${String(minutes).padStart(2, '0')}:${rest}` : `${minutes}:${rest}`;
}

// A length for people: "45 s", "12 min", "1 h 05 min".
export function span(seconds) {
  const s = Math.round(Number(seconds) || 0);
  if (s < 60) return `${s} s`;
  const minutes = Math.round(s / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  return `${hours} h ${String(minutes % 60).padStart(2, '0')} min`;
}

export function plural(count, one, many = `${one}s`) {
  return `${count} ${count === 1 ? one : many}`;
}

export function bytes(count) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = Number(count) || 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// The service writes microseconds; not every engine reads more than milliseconds.
export function parseTime(timestamp) {
  return Date.parse(String(timestamp || '').replace(/(\.\d{3})\d+/, '$1'));
}

export function shortDate(timestamp) {
  const date = new Date(parseTime(timestamp));
  if (Number.isNaN(date.getTime())) return '';
  const sameYear = date.getFullYear() === new Date().getFullYear();
  return date.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: sameYear ? undefined : 'numeric' });
}

// ---- Focus and keys ----

export function isTyping(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range'].includes(target.type);
}

export function dialogOpen() {
  return Boolean(document.querySelector('dialog[open]'));
}

// ---- Stored preferences ----

// The player's and the course view's preferences live with the library, read once at start
// and written through the service: the page's own storage belongs to one port and is lost when
// the application runs on another. A key the service does not keep (a view's own choice such
// as the organizer's) stays in the page's storage.
const SERVICE_KEYS = new Set(['speed', 'volume', 'muted', 'captions']);
// Per-course keys as the views name them ("collapsed.<course id>") and as the service does.
const PER_COURSE = { 'collapsed.': 'collapsed', 'courseSpeed.': 'course_speed' };
const WRITE_DELAY_MS = 250; // a dragged volume slider sends one change, not dozens

let stored = {};
let pending = {};
let writeTimer = null;

function perCourse(key) {
  for (const [prefix, name] of Object.entries(PER_COURSE)) {
    if (key.startsWith(prefix)) return { name, courseId: key.slice(prefix.length) };
  }
  return null;
}

function sendPending({ keepalive = false } = {}) {
  clearTimeout(writeTimer);
  writeTimer = null;
  if (!Object.keys(pending).length) return;
  const changes = pending;
  pending = {};
  api.savePrefs(changes, { keepalive }).catch(() => {
    // The service is gone or refused the value: it lasts for this page only.
  });
}

export const prefs = {
  // Once, as the page starts. Importing this module does nothing by itself, so its helpers can
  // be loaded anywhere, a test runner without a window included.
  async load() {
    // A change made just before the page goes still reaches the service.
    window.addEventListener('pagehide', () => sendPending({ keepalive: true }));
    try {
      stored = (await api.prefs()).prefs || {};
    } catch {
      stored = {};
    }
  },
  get(key, fallback) {
    if (SERVICE_KEYS.has(key)) return key in stored ? stored[key] : fallback;
    const course = perCourse(key);
    if (course) {
      const values = stored[course.name] || {};
      return course.courseId in values ? values[course.courseId] : fallback;
    }
    try {
      const raw = localStorage.getItem(`dz.${key}`);
      return raw === null ? fallback : JSON.parse(raw);
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    const course = perCourse(key);
    if (SERVICE_KEYS.has(key)) {
      stored[key] = value;
      pending[key] = value;
    } else if (course) {
      stored[course.name] = { ...(stored[course.name] || {}) };
      if (value === null) delete stored[course.name][course.courseId];
      else stored[course.name][course.courseId] = value;
      pending[course.name] = { ...(pending[course.name] || {}), [course.courseId]: value };
    } else {
      try {
        localStorage.setItem(`dz.${key}`, JSON.stringify(value));
      } catch {
        // Private modes without storage: the preference lasts for this page only.
      }
      return;
    }
    if (!writeTimer) writeTimer = setTimeout(sendPending, WRITE_DELAY_MS);
  },
};

// Choices that last while the application runs (the window or the browser tab), not longer.
export const sessionPrefs = {
  get(key, fallback) {
    try {
      const raw = sessionStorage.getItem(`dz.${key}`);
      return raw === null ? fallback : JSON.parse(raw);
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    try {
      sessionStorage.setItem(`dz.${key}`, JSON.stringify(value));
    } catch {
      // without storage the choice lasts for this page only
    }
  },
};

// ---- Toasts ----

export function toast(message, { kind = 'info', action = null, timeout = 5000 } = {}) {
  const host = document.getElementById('toasts');
  const close = () => {
    item.classList.add('leaving');
    setTimeout(() => item.remove(), 200);
  };
  const item = h(`div.toast.${kind}`, { role: kind === 'error' ? 'alert' : 'status' },
    kind === 'error' ? icon('alert') : null,
    h('span.toast-text', message),
    action ? h('button.btn.link', { type: 'button', onclick: () => { close(); action.run(); } }, action.label) : null,
    iconButton('x', 'Dismiss', { class: 'toast-close', onclick: close }));
  host.append(item);
  if (timeout) setTimeout(close, kind === 'error' ? Math.max(timeout, 8000) : timeout);
  return close;
}

export function toastError(error) {
  return toast(error && error.message ? error.message : String(error), { kind: 'error' });
}

// ---- Dialogs ----

// A modal <dialog> with a title, a body and a close button; removed from the page when closed.
// Focus returns to whatever had it before.
export function modal({ title, body, className = '', onClose = null, labelledBy = null }) {
  const previous = document.activeElement;
  const heading = h('h2.dialog-title', { id: `dlg-${Math.random().toString(36).slice(2)}` }, title);
  const dialog = h(`dialog.dialog${className ? `.${className}` : ''}`, { 'aria-labelledby': labelledBy || heading.id },
    h('header.dialog-head', heading, iconButton('x', 'Close', { onclick: () => dialog.close() })),
    h('div.dialog-body', body));
  dialog.addEventListener('close', () => {
    dialog.remove();
    if (onClose) onClose(dialog.returnValue);
    if (previous && previous.isConnected && typeof previous.focus === 'function') previous.focus();
  });
  // A click on the backdrop (outside the box) closes, as people expect of a sheet.
  dialog.addEventListener('mousedown', (event) => {
    if (event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) dialog.close();
  });
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

// Asks a yes/no question; resolves true when the user confirms.
export function confirmDialog({ title, message, detail = null, confirmLabel = 'OK', danger = false }) {
  return new Promise((resolve) => {
    let answered = false;
    const confirmButton = h(`button.btn${danger ? '.danger' : '.primary'}`, { type: 'button' }, confirmLabel);
    const cancelButton = h('button.btn', { type: 'button' }, 'Cancel');
    const dialog = modal({
      title,
      className: 'confirm',
      body: [
        h('p', message),
        detail ? h('p.muted.detail', detail) : null,
        h('div.dialog-actions', cancelButton, confirmButton),
      ],
      onClose: () => resolve(answered),
    });
    cancelButton.addEventListener('click', () => dialog.close());
    confirmButton.addEventListener('click', () => {
      answered = true;
      dialog.close();
    });
    cancelButton.focus();
  });
}

// A button that shows it is busy while an async action runs, and cannot be pressed twice.
export async function busy(button, label, work) {
  const before = [...button.childNodes];
  const width = button.offsetWidth;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.style.minWidth = `${width}px`;
  clear(button).append(h('span.spinner', { 'aria-hidden': 'true' }), label);
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.style.minWidth = '';
    clear(button).append(...before);
  }
}

// Splits the text of a title for a placeholder cover: two initials and a hue from its letters.
export function coverLook(title) {
  const words = String(title || '').replace(/[^\p{L}\p{N}\s]/gu, ' ').trim().split(/\s+/).filter(Boolean);
  const initials = (words.length > 1 ? words[0][0] + words[1][0] : (words[0] || '?').slice(0, 2)).toUpperCase();
  let hash = 0;
  for (const ch of String(title || '')) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return { initials, hue: hash % 360 };
}
