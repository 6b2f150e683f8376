// Background work shown in the tray at the bottom of the window (uploads and link imports),
// and the following of link-import jobs, which outlives the panel that started them and a
// reload of the page.
import { api, ApiError } from './api.js';
import { h, toast } from './ui.js';

// ---- The tray ----

const tasks = new Map();
const jobsHost = () => document.getElementById('jobs');

export function showTask(id, { label, percent = null, onClick = null, done = false }) {
  let entry = tasks.get(id);
  if (!entry) {
    const bar = h('span.task-fill');
    const text = h('span.task-text');
    const el = h('button.task', { type: 'button' }, h('span.spinner', { 'aria-hidden': 'true' }), text, h('span.task-bar', bar));
    el.addEventListener('click', () => entry.onClick && entry.onClick());
    jobsHost().append(el);
    entry = { el, bar, text, onClick };
    tasks.set(id, entry);
  }
  entry.onClick = onClick || entry.onClick;
  entry.text.textContent = label;
  entry.bar.style.width = percent === null ? '' : `${Math.max(0, Math.min(100, percent))}%`;
  entry.el.classList.toggle('indeterminate', percent === null);
  if (done) dropTask(id);
}

export function dropTask(id) {
  const entry = tasks.get(id);
  if (!entry) return;
  entry.el.remove();
  tasks.delete(id);
}

// ---- Link import jobs survive a reload of the page: their ids are kept until they end ----

const JOBS_KEY = 'dz.linkJobs';
// Per job: the panels that show it, each {update(job), active(), finish(course)}.
const jobWatchers = new Map();

function storedJobs() {
  try {
    return JSON.parse(localStorage.getItem(JOBS_KEY) || '[]');
  } catch {
    return [];
  }
}

function storeJobs(list) {
  try {
    localStorage.setItem(JOBS_KEY, JSON.stringify(list));
  } catch {
    // without storage a reload forgets the job; it still runs in the application
  }
}

// A job just started: kept so that a reload of the page picks it up again.
export function rememberLinkJob(jobId) {
  storeJobs([...storedJobs(), jobId]);
}

export function describeJob(job) {
  if (job.status === 'queued') return { text: 'Waiting for earlier imports to finish…', percent: null };
  if (job.status === 'starting') return { text: 'Looking up the links…', percent: null };
  if (job.status === 'downloading') {
    const filePct = Math.min(Number(job.file_pct) || 0, 100);
    const percent = job.total > 0 ? Math.min(100, ((job.done + filePct / 100) / job.total) * 100) : filePct;
    const count = job.total > 0 ? `${Math.min(job.done + 1, job.total)} of ${job.total}` : `item ${job.done + 1}`;
    return { text: `Downloading ${count} · ${Math.round(percent)}%`, percent, current: job.current };
  }
  if (job.status === 'done') return { text: 'Done', percent: 100 };
  return { text: job.error || 'The import failed.', percent: null };
}

// Asks after a job until it ends, showing it in the tray. onAdded(course, options) hears of the
// new course when no panel shows the job; openJob(jobId) shows the job when its tray entry is
// pressed. A watcher, if given, is one more panel that shows the job.
export function followLinkJob(jobId, { onAdded, openJob }, watcher = null) {
  startFollowing(jobId, onAdded, openJob);
  const watchers = jobWatchers.get(jobId);
  if (watchers && watcher) watchers.add(watcher);
}

function startFollowing(jobId, onAdded, openJob) {
  if (jobWatchers.has(jobId)) return;
  jobWatchers.set(jobId, new Set());
  let failures = 0;
  const tick = async () => {
    let job;
    try {
      job = await api.linkJob(jobId);
      failures = 0;
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) {
        finishJob(jobId, { status: 'error', error: 'This import is no longer running. Imports stop when Dravik Zudev is closed.' }, onAdded);
        return;
      }
      failures += 1;
      if (failures > 30) {
        finishJob(jobId, { status: 'error', error: error.message }, onAdded);
        return;
      }
      setTimeout(tick, 2000);
      return;
    }
    for (const watcher of jobWatchers.get(jobId) || []) watcher.update(job);
    if (job.status === 'done' || job.status === 'error') {
      finishJob(jobId, job, onAdded);
      return;
    }
    const { text, percent } = describeJob(job);
    showTask(jobId, { label: `Link import: ${text}`, percent, onClick: () => openJob(jobId) });
    setTimeout(tick, 1000);
  };
  tick();
}

async function finishJob(jobId, job, onAdded) {
  const watchers = [...(jobWatchers.get(jobId) || [])];
  jobWatchers.delete(jobId);
  dropTask(jobId);
  storeJobs(storedJobs().filter((stored) => stored !== jobId));
  for (const watcher of watchers) watcher.update(job);
  const shown = watchers.find((watcher) => watcher.active());
  if (job.status !== 'done') {
    if (!shown) toast(`Link import failed: ${job.error || 'unknown error'}`, { kind: 'error' });
    return;
  }
  let course = { id: job.course_id, title: 'The new course', video_total: job.done };
  try {
    course = (await api.course(job.course_id)).course;
  } catch {
    // the answer only names the course in the message; opening it works without it
  }
  if (shown) {
    shown.finish(course);
  } else {
    if (onAdded) onAdded(course, { quiet: true });
    toast(`“${course.title}” is ready`, { action: { label: 'Open', run: () => { location.hash = `#/course/${encodeURIComponent(course.id)}`; } } });
  }
}

// Picks up the imports that were running when the page was last closed or reloaded.
export function followStoredLinkJobs({ onAdded, openJob }) {
  for (const jobId of storedJobs()) followLinkJob(jobId, { onAdded, openJob });
}
