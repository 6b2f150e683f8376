// The moment a video counts as watched, at the boundaries of the rule; in the player, a lesson
// is completed while its last stretch plays, and one opened again after that starts over.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { finalStretchStart, inFinalStretch } from '../../static/completion.js';
import { startApp, openBrowser, makeCourse, addCourse, lessonsOf, api, eventually, videoState, playerReady, BASE } from './support.mjs';

let app;
let browser;

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

test('the final stretch begins at 95% or 20 seconds before the end, whichever comes first', () => {
  const cases = [
    // [duration, start of the final stretch]
    [3600, 3420],   // an hour: 95% comes first
    [400, 380],     // both rules meet
    [600, 570],     // 95% first
    [300, 280],     // 20 seconds left first
    [40, 20],       // the shortest video the 20-second rule applies to
    [39, 37.05],    // shorter: 95% alone
    [10, 9.5],
    [0, null],      // length unknown
    [NaN, null],
  ];
  for (const [duration, start] of cases) {
    const got = finalStretchStart(duration);
    if (start === null) assert.equal(got, null, `duration ${duration}`);
    else assert.ok(Math.abs(got - start) < 1e-9, `duration ${duration}: ${got} instead of ${start}`);
  }
});

test('a position just before the stretch is not in it, the start of the stretch is', () => {
  assert.equal(inFinalStretch(279.9, 300), false);
  assert.equal(inFinalStretch(280, 300), true);
  assert.equal(inFinalStretch(3419.5, 3600), false);
  assert.equal(inFinalStretch(3420, 3600), true);
  assert.equal(inFinalStretch(9.4, 10), false);
  assert.equal(inFinalStretch(10, 10), true);
  assert.equal(inFinalStretch(5, 0), false);
});

test('the player completes a lesson in its last stretch and starts it over when opened again', async () => {
  app = await startApp();
  browser = await openBrowser();
  const { page } = browser;
  // 45 seconds: the last stretch begins 20 seconds before the end, at 25 s.
  const folder = makeCourse(path.join(app.home, 'Stretch'), { '01 Long.mp4': 45, '02 Other.mp4': 45 });
  const course = await addCourse(folder);
  const [first, second] = await lessonsOf(course.id);
  const lesson = async (id) => (await api('GET', `/api/lesson/${id}`)).lesson;

  await page.goto(`${BASE}/#/course/${course.id}/${first.id}`);
  await playerReady(page, first.id);
  await page.evaluate(() => { const video = document.querySelector('video'); video.currentTime = 23; return video.play(); });
  await eventually(async () => (await lesson(first.id)).completed === 1, { message: 'completed during the last stretch' });
  const state = await videoState(page);
  assert.ok(state.time >= 25 && state.time < 40 && !state.paused, `still playing before the end: ${JSON.stringify(state)}`);
  await page.locator('.lesson-row.completed', { hasText: 'Long' }).waitFor();

  // A position saved in the last stretch of an unfinished lesson starts over too; one before
  // it resumes where it was.
  await api('POST', `/api/lesson/${second.id}/position`, { position: 30 });
  await page.goto(`${BASE}/#/course/${course.id}/${second.id}`);
  assert.equal((await playerReady(page, second.id)).time, 0);
  await page.goto(`${BASE}/#/course/${course.id}/${first.id}`);
  assert.equal((await playerReady(page, first.id)).time, 0, 'a completed lesson starts over');
  await api('POST', `/api/lesson/${second.id}/position`, { position: 12 });
  await page.goto(`${BASE}/#/course/${course.id}/${second.id}`);
  assert.ok(Math.abs((await playerReady(page, second.id)).time - 12) < 0.5, 'resumes before the last stretch');
  assert.deepEqual(browser.errors, []);
});
