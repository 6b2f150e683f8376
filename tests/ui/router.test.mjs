// Navigation: a hash change that comes while the page is still saving the position of the
// lesson it is leaving waits its turn, and the view last asked for is the one shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startApp, openBrowser, makeCourse, addCourse, lessonsOf, eventually, playerReady, sleep, BASE, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let first;
let second;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  const made = [];
  for (const name of ['Router One', 'Router Two']) {
    const course = await addCourse(makeCourse(path.join(app.home, name), { '01 Clip.mp4': 3 }));
    const [lesson] = (await lessonsOf(course.id)).filter((entry) => entry.kind === 'video');
    made.push({ course, lesson });
  }
  [first, second] = made;
});

screenshotAfterEach('router', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const shown = () => page.evaluate(() => ({
  view: document.body.dataset.view,
  hash: location.hash,
  title: document.querySelector('.course-view .course-title')?.textContent || null,
  inMain: document.querySelectorAll('#main > *').length,
}));

test('a second hash change during the position save of the first wins', async () => {
  const cases = [
    { name: 'library, then another course', at: 1.5, hashes: ['#/', `#/course/${second.course.id}`],
      expected: { view: 'course', title: 'Router Two', lesson: second.lesson.id } },
    { name: 'another course, then the library', at: 0.5, hashes: [`#/course/${second.course.id}`, '#/'],
      expected: { view: 'library' } },
  ];
  for (const { name, at, hashes, expected } of cases) {
    await page.goto(`${BASE}/#/course/${first.course.id}/${first.lesson.id}`);
    await playerReady(page, first.lesson.id);

    // The position save of the lesson being left is held back until the second change is in.
    let secondCameDuringSave = false;
    let saved;
    const saveDone = new Promise((resolve) => { saved = resolve; });
    await page.route('**/api/lesson/*/position', async (route) => {
      await sleep(1500);
      secondCameDuringSave = await page.evaluate(() => window.secondHashSet === true);
      await route.continue();
      saved();
    });
    await page.evaluate(([position, one, two]) => {
      document.querySelector('video').currentTime = position; // a position worth saving on the way out
      location.hash = one;
      window.secondHashSet = false;
      setTimeout(() => { location.hash = two; window.secondHashSet = true; }, 100);
    }, [at, ...hashes]);
    let timer;
    const gaveUp = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`${name}: no position was saved on the way out`)), 30000);
    });
    await Promise.race([saveDone, gaveUp]).finally(() => clearTimeout(timer));
    await page.unroute('**/api/lesson/*/position');
    assert.ok(secondCameDuringSave, `${name}: the second change came while the save was held`);

    const settled = await eventually(async () => {
      const state = await shown();
      return state.view === expected.view && state.inMain === 1 && (!expected.title || state.title === expected.title) ? state : null;
    }, { message: `${name}: the ${expected.view} view` });
    if (expected.lesson) await playerReady(page, expected.lesson);
    await sleep(500);
    assert.deepEqual(await shown(), settled, `${name}: nothing moved the page afterwards`);
    assert.deepEqual(browser.errors, [], name);
  }
});
