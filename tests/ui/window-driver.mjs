// Driving the application's own window (WebKitGTK under Xvfb) from outside, as a person at the
// keyboard would, and reading what the page did back through the service.
import { execFileSync } from 'node:child_process';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function serviceAt(port) {
  const base = `http://127.0.0.1:${port}`;
  return async function get(route) {
    const answer = await fetch(`${base}${route}`);
    if (!answer.ok) throw new Error(`GET ${route}: ${answer.status}`);
    return answer.json();
  };
}

export function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
}

export async function waitFor(what, check, timeout) {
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

// Ends the check with a screenshot of the whole screen beside the one it would have taken.
export function fail(screenshotFile, message) {
  try {
    execFileSync('import', ['-window', 'root', screenshotFile.replace(/\.png$/, '-failed.png')]);
  } catch {
    // the failure message is what matters
  }
  console.error(`window check failed: ${message}`);
  process.exit(1);
}

// The empty library's folder field has the focus: typing a path and Enter adds the course.
// Returns the course with its lessons in the order the sidebar shows them, or null.
export async function addCourseByTyping(get, folder) {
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
  if (!course) return null;
  const tree = await get(`/api/course/${course.id}`);
  const walk = (sections) => sections.flatMap((section) => [...section.lessons, ...walk(section.children || [])]);
  return { ...course, lessons: [...tree.root_lessons, ...walk(tree.sections)] };
}
