// Drives the application's own window (WebKitGTK under Xvfb) from the keyboard like a person:
// the empty library's folder field has the focus, so typing a path and Enter adds the course;
// the new card's Start button has the focus, so Enter plays it. The position that the page
// saves, read back through the service, proves that the video played. The lesson's id and that
// first saved position go to the result file, for checking what closing the window saves.
// Usage: node window-check.mjs <port> <course folder> <screenshot file> <result file>
import { execFileSync } from 'node:child_process';

import { writeFileSync } from 'node:fs';

const [port, folder, screenshotFile, resultFile] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function get(route) {
  const answer = await fetch(`${base}${route}`);
  if (!answer.ok) throw new Error(`GET ${route}: ${answer.status}`);
  return answer.json();
}

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
}

async function waitFor(what, check, timeout) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

function fail(message) {
  try {
    execFileSync('import', ['-window', 'root', screenshotFile.replace(/\.png$/, '-failed.png')]);
  } catch {
    // the failure message is what matters
  }
  console.error(`window check failed: ${message}`);
  process.exit(1);
}

try {
  const windowId = await waitFor('the window', () => xdotool('search', '--onlyvisible', '--name', '^Dravik Zudev$').split('\n')[0], 30000);
  xdotool('windowfocus', '--sync', windowId);

  // The page asks for the library as soon as it runs; give it a moment to settle.
  await waitFor('the page', () => get('/api/courses').then((data) => data.counts.all === 0), 10000);
  await sleep(2500);

  let course = null;
  for (let attempt = 0; attempt < 4 && !course; attempt += 1) {
    xdotool('windowfocus', '--sync', windowId);
    xdotool('key', '--clearmodifiers', 'ctrl+a');
    xdotool('type', '--delay', '15', `"${folder}"`);
    xdotool('key', 'Return');
    course = await waitFor('the course added by the page', () => get('/api/courses').then((data) => data.courses[0]), 8000).catch(() => null);
  }
  if (!course) fail('typing the folder path into the window did not add the course');

  const tree = await get(`/api/course/${course.id}`);
  const lessons = [...tree.root_lessons, ...tree.sections.flatMap((section) => section.lessons)];
  const first = lessons.find((lesson) => lesson.kind === 'video');
  await sleep(800);
  xdotool('key', 'Return'); // "Start" on the new card has the focus

  const position = await waitFor('a saved position past 2 s', async () => {
    const { lesson } = await get(`/api/lesson/${first.id}`);
    return lesson.position >= 2 ? lesson.position : null;
  }, 45000).catch(() => null);
  if (position === null) fail('the page saved no playback position: the video did not play in the window');
  writeFileSync(resultFile, `${first.id} ${position}\n`);
  execFileSync('import', ['-window', 'root', screenshotFile]);
  console.log(`window played "${first.title}" to ${position.toFixed(2)} s; screenshot ${screenshotFile}`);
} catch (error) {
  fail(error.message);
}
