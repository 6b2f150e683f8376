// The learning record from the page: playing, pausing, seeking and replaying count only the time
// played, on the learner's own date, and the library shows it as a calendar, a streak, this
// week's total and each course's time spent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeCourse, addCourse, lessonsOf, api, eventually, videoState, playerReady, BASE, screenshotAfterEach } from './support.mjs';

// Far from UTC, so the learner's date is often another day than the computer's UTC date.
const ZONE = 'Pacific/Kiritimati';
const dayIn = (zone) => new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date());

let app;
let browser;
let page;
let course;
let lesson;

before(async () => {
  app = await startApp();
  browser = await openBrowser({ timezoneId: ZONE });
  page = browser.page;
  course = await addCourse(makeCourse(path.join(app.home, 'Record Course'), { '01 Long.mp4': 30 }));
  [lesson] = await lessonsOf(course.id);
});

screenshotAfterEach('learning', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const video = (script, arg) => page.evaluate(script, arg);
const playFor = async (seconds) => {
  const start = (await videoState(page)).time;
  await video(() => document.querySelector('video').play());
  await eventually(async () => (await videoState(page)).time >= start + seconds, { message: `${seconds} s of playback` });
  await video(() => document.querySelector('video').pause());
};
const seekTo = async (seconds) => {
  await video((t) => { document.querySelector('video').currentTime = t; }, seconds);
  await eventually(async () => Math.abs((await videoState(page)).time - seconds) < 0.5, { message: `seek to ${seconds}` });
};

test('play, pause, seek and replay count only the time played, on the learner\'s date', async () => {
  await page.goto(`${BASE}/#/course/${course.id}/${lesson.id}`);
  await playerReady(page, lesson.id);
  await playFor(3);
  await seekTo(20);    // a jump of 17 s: not watching
  await playFor(2);
  await seekTo(0);     // replay from the start: counts again
  await playFor(2);

  const today = dayIn(ZONE);
  const record = await eventually(async () => {
    const answer = await api('GET', `/api/learning?from=${today}`);
    const total = answer.days.reduce((sum, day) => sum + day.seconds, 0);
    return total >= 6 ? answer : null;
  }, { message: 'about 7 s of watching in the record' });
  assert.deepEqual(record.days.map((day) => day.day), [today]);
  const seconds = record.days[0].seconds;
  assert.ok(seconds >= 6 && seconds <= 9.5, `7 s played, ${seconds} s counted`);
  assert.equal(record.courses[0].course_id, course.id);
  assert.equal(record.courses[0].last_watched, today);
  assert.deepEqual(browser.errors, []);
});

test('the library shows the calendar, the streak, this week and the course\'s time', async () => {
  await page.goto(`${BASE}/`);
  const panel = page.getByRole('region', { name: 'Your learning' });
  await panel.waitFor();
  assert.equal(await panel.locator('.streak').textContent(), '1 day');
  assert.equal(await panel.locator('.week-total').textContent(), 'under a minute');
  assert.equal(await panel.locator('rect.heat').count() > 150, true);
  const todayCell = panel.locator(`rect[data-day="${dayIn(ZONE)}"]`);
  assert.match(await todayCell.getAttribute('class'), /level-1/);
  assert.match(await todayCell.locator('title').textContent(), /under a minute/);
  assert.match(await page.locator('.card', { hasText: 'Record Course' }).locator('.card-learning').textContent(), /s spent · last watched/);
  await screenshot(page, 'library-learning');
  assert.deepEqual(browser.errors, []);
});
