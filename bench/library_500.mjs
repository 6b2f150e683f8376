// The library page with 500 courses, in Debian's Chromium against the real service: how long
// the service takes to list them, how soon the first cards and all cards show, and how long a
// search and a filter take. It checks that search and filters pick the right cards and prints
// the figures; it sets no limits.
//
//   node bench/library_500.mjs [path/to/dravik-zudev]
//
// Runs the program in server-only mode on 127.0.0.1:8086 (the port must be free) with a home and
// data folder in a temporary folder. Needs tests/ui/node_modules (npm ci in tests/ui).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
if (process.argv[2]) process.env.DZ_APP_BINARY = path.resolve(process.argv[2]);
else process.env.DZ_APP_BINARY ||= path.join(root, 'build/release/dravik-zudev');
process.env.DZ_BUILD_DIR ||= path.join(root, 'build/release');
const { startApp, openBrowser, api, BASE } = await import('../tests/ui/support.mjs');

const COURSES = 500;
const app = await startApp();
const browser = await openBrowser();
const { page } = browser;
try {
  // One folder per course, each with one empty "video": scanned like any other, and measuring
  // it fails fast, which keeps the background work small.
  const started = Date.now();
  const queue = Array.from({ length: COURSES }, (_, i) => i);
  const worker = async () => {
    while (queue.length) {
      const i = queue.shift();
      const folder = path.join(app.home, 'Many', `Course ${String(i).padStart(3, '0')}`);
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'lesson.mp4'), '');
      const topic = i % 5 === 0 ? 'Photography' : 'Programming';
      await api('POST', '/api/courses', { path: folder, title: `${topic} course ${String(i).padStart(3, '0')}` });
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
  console.log(`added ${COURSES} courses in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  // Let the background measuring finish so it does not weigh on the figures below.
  const settled = Date.now();
  for (let i = 0; i < 300; i += 1) {
    let running = '0';
    try {
      running = execFileSync('pgrep', ['-c', '-f', '(^|/)(ffprobe|ffmpeg) '], { encoding: 'utf8' }).trim();
    } catch {
      running = '0'; // pgrep answers 1 when nothing matches
    }
    if (running === '0') break;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  console.log(`background measuring done ${((Date.now() - settled) / 1000).toFixed(1)} s later`);

  const listed = [];
  for (let i = 0; i < 3; i += 1) {
    const t0 = Date.now();
    await api('GET', '/api/courses');
    listed.push(Date.now() - t0);
  }
  console.log(`GET /api/courses with ${COURSES} courses: ${listed.join(', ')} ms`);

  for (let run = 0; run < 3; run += 1) {
    await page.goto(`${BASE}/`, { waitUntil: 'commit' });
    const shown = await page.evaluate((count) => new Promise((resolve) => {
      const out = {};
      const tick = () => {
        const cards = document.querySelectorAll('.grid .card').length;
        if (cards && !out.first) out.first = Math.round(performance.now());
        if (cards === count) {
          out.all = Math.round(performance.now());
          const answer = performance.getEntriesByType('resource').find((entry) => entry.name.includes('/api/courses'));
          out.answer = answer ? Math.round(answer.responseEnd) : null;
          resolve(out);
          return;
        }
        requestAnimationFrame(tick);
      };
      tick();
    }), COURSES);
    console.log(`page load ${run + 1}: list answered at ${shown.answer} ms, first cards ${shown.first} ms, all ${COURSES} cards ${shown.all} ms`);
  }

  const timing = await page.evaluate(async () => {
    const input = document.getElementById('library-search');
    const visible = () => [...document.querySelectorAll('.grid:not([hidden]) .card')].filter((card) => !card.hidden).length;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const type = async (text) => {
      const t0 = performance.now();
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      return { ms: Math.round(performance.now() - t0), visible: visible() };
    };
    const out = { photo: await type('photo'), narrow: await type('photography course 07'), cleared: await type('') };
    const t0 = performance.now();
    document.querySelector('.filter[data-filter="completed"]').click();
    await frame();
    out.completed = { ms: Math.round(performance.now() - t0), visible: visible() };
    document.querySelector('.filter[data-filter="all"]').click();
    return out;
  });
  assert.equal(timing.photo.visible, COURSES / 5);
  assert.equal(timing.narrow.visible, 2); // 070 and 075
  assert.equal(timing.cleared.visible, COURSES);
  assert.equal(timing.completed.visible, 0);
  console.log(`search "photo" ${timing.photo.ms} ms, "photography course 07" ${timing.narrow.ms} ms, cleared ${timing.cleared.ms} ms; filter ${timing.completed.ms} ms (each to the next painted frame)`);
  assert.deepEqual(browser.errors, []);
} finally {
  await browser.close();
  await app.stop();
}
