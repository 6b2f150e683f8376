// The library tells the user when ffmpeg is missing (durations and covers cannot be made), and
// says nothing when it is there.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startApp, openBrowser, makeCourse, addCourse, BASE, screenshot } from './support.mjs';

const NOTICE = 'Durations and thumbnails need ffmpeg, which was not found on this computer.';
let app;
let browser;

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

async function libraryWithOneCourse(env) {
  app = await startApp({ env });
  makeCourse(path.join(app.home, 'Course'), { '01 Intro.mp4': 'not really a video' });
  await addCourse(path.join(app.home, 'Course'));
  browser = await openBrowser();
  await browser.page.goto(`${BASE}/`);
  await browser.page.getByRole('listitem').first().waitFor();
  return browser.page;
}

async function closeAll() {
  await browser.close();
  browser = null;
  await app.stop();
  app = null;
}

test('without ffmpeg the library says what is missing and how to fill it in', async () => {
  const page = await libraryWithOneCourse({ DRAVIK_FFMPEG: '/nonexistent/ffmpeg', DRAVIK_FFPROBE: '/nonexistent/ffprobe' });
  const notice = page.getByText(NOTICE);
  await notice.waitFor();
  assert.ok(await notice.isVisible());
  await screenshot(page, 'library-without-ffmpeg');
  assert.deepEqual(browser.errors, []);
  await closeAll();
});

test('with ffmpeg there is no such notice', async () => {
  const page = await libraryWithOneCourse({});
  // The notice follows the same answer that fills the grid, which has arrived by now.
  assert.equal(await page.getByText(NOTICE).isVisible(), false);
  assert.deepEqual(browser.errors, []);
  await closeAll();
});
