// Shared pieces of the browser tests: the real application in server-only mode with a private
// home and data folder, Debian's Chromium driven headless, tiny videos made with ffmpeg.
import { chromium } from 'playwright-core';
import { afterEach } from 'node:test';
import { spawn, execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const PORT = 8086;
export const BASE = `http://127.0.0.1:${PORT}`;
const HERE = path.dirname(new URL(import.meta.url).pathname);
export const SOURCE_DIR = process.env.DZ_SOURCE_DIR || path.resolve(HERE, '../..');
const BUILD_DIR = process.env.DZ_BUILD_DIR || path.join(SOURCE_DIR, 'build/test');
const APP = process.env.DZ_APP_BINARY || path.join(BUILD_DIR, 'dravik-zudev');
export const SCREENSHOTS = path.join(BUILD_DIR, 'screenshots');

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function tempDir(prefix = 'dz-ui-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The application in server-only mode on port 8086, with a home and data folder of its own so
// the managed library folder and the database never touch the real ones.
export async function startApp({ env = {} } = {}) {
  assert.ok(fs.existsSync(APP), `application binary not found: ${APP}`);
  if (await portAccepts(PORT)) throw new Error(`port ${PORT} is already taken; the browser tests need it`);
  const root = tempDir('dz-app-');
  const home = path.join(root, 'home');
  const data = path.join(root, 'data');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(data, { recursive: true });
  const child = spawn(APP, ['--server'], {
    env: { ...process.env, HOME: home, DRAVIK_ZUDEV_DATA: data, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  const deadline = Date.now() + 20000;
  while (!(await portAccepts(PORT))) {
    if (exited) throw new Error(`the application ended at start (${JSON.stringify(exited)}): ${output}`);
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the application did not listen on ${PORT}: ${output}`);
    }
    await sleep(100);
  }
  return {
    home,
    data,
    root,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const until = Date.now() + 5000;
        while (!exited && Date.now() < until) await sleep(50);
        if (!exited) child.kill('SIGKILL');
        while (!exited) await sleep(20);
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// A fresh Chromium profile per test file. Page errors fail the test that caused them.
export async function openBrowser({ colorScheme = 'light', timezoneId } = {}) {
  const profile = tempDir('dz-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 860 },
    colorScheme,
    ...(timezoneId ? { timezoneId } : {}),
  });
  const page = context.pages()[0] || await context.newPage();
  // Generous: CI machines may be busy; a real fault still fails, only later.
  page.setDefaultTimeout(45000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // Whatever the page's content rules refuse (a script, a style, a picture, a subtitle track)
  // is a fault of the page or of the rules, and fails the test like an error.
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) errors.push(message.text());
  });
  return {
    context,
    page,
    errors,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
}

// Every test leaves a picture of where it ended: <file>-<test name>.png.
export function screenshotAfterEach(file, getPage) {
  afterEach(async (t) => {
    const page = getPage();
    if (!page || page.isClosed()) return;
    const slug = t.name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 60);
    await screenshot(page, `${file}-${slug}`).catch(() => {});
  });
}

// ---- Media made at test time ----

export function makeVideo(file, seconds, { size = '320x180' } = {}) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=15`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=22050',
    '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-shortest', '-movflags', '+faststart', file], { stdio: 'ignore' });
}

// Builds a course folder: keys are relative paths, numbers are video lengths in seconds and
// texts are file contents.
export function makeCourse(root, layout) {
  for (const [relative, what] of Object.entries(layout)) {
    const file = path.join(root, relative);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (typeof what === 'number') makeVideo(file, what);
    else fs.writeFileSync(file, what);
  }
  return root;
}

// ---- The service's API, for set-up and for reading back what the page stored ----

export async function api(method, route, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const answer = await fetch(`${BASE}${route}`, init);
  const text = await answer.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (!answer.ok) throw new Error(`${method} ${route} answered ${answer.status}: ${text}`);
  return data;
}

export async function addCourse(folder, title) {
  const { course } = await api('POST', '/api/courses', title ? { path: folder, title } : { path: folder });
  return course;
}

// Every lesson of a course in the order the sidebar shows them.
export async function lessonsOf(courseId, { hidden = false } = {}) {
  const data = await api('GET', `/api/course/${courseId}${hidden ? '?hidden=1' : ''}`);
  const out = [...data.root_lessons];
  const walk = (sections) => {
    for (const section of sections) {
      out.push(...section.lessons);
      walk(section.children);
    }
  };
  walk(data.sections);
  return out;
}

// Polls until check() gives a truthy value; fails with the last value seen.
export async function eventually(check, { timeout = 15000, interval = 200, message = 'condition' } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${message}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(interval);
  }
}

export const videoState = (page) => page.evaluate(() => {
  const video = document.querySelector('video');
  return video ? { time: video.currentTime, paused: video.paused, rate: video.playbackRate, src: video.getAttribute('src') || '', ready: document.querySelector('.stage')?.dataset.ready === '1' } : null;
});

// The player has loaded this lesson and moved to its starting point.
export function playerReady(page, lessonId, timeout = 15000) {
  return eventually(async () => {
    const state = await videoState(page);
    return state && state.ready && state.src.endsWith(`/${lessonId}`) ? state : null;
  }, { timeout, message: `the player ready with lesson ${lessonId}` });
}

export { sleep };
