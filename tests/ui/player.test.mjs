// Watching: Continue plays at once, the position is saved and resumed after a reload, speed is
// remembered, subtitles come from a matching .srt, a lesson that ends is completed and the next
// one follows, and the library's percent and filter counts move with it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeCourse, addCourse, lessonsOf, api, eventually, videoState, playerReady, BASE, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let course;
let lessons;

const SRT = '1\r\n00:00:00,200 --> 00:00:03,500\r\nHello from the <font color="#ffffff">subtitles</font>\r\n\r\n';

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  const folder = makeCourse(path.join(app.home, 'Player Course'), {
    // Long enough that a pause early in it stays clear of the restart-near-the-end rule.
    '01 Intro.mp4': 8,
    '01 Intro.srt': SRT,
    '02 Second.mp4': 3,
    '03 Third.mp4': 3,
  });
  course = await addCourse(folder);
  lessons = (await lessonsOf(course.id)).filter((lesson) => lesson.kind === 'video');
  assert.deepEqual(lessons.map((lesson) => lesson.title), ['Intro', 'Second', 'Third']);
});

screenshotAfterEach('player', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const card = () => page.locator('.card', { hasText: 'Player Course' });
const savedPosition = async (lessonId) => (await api('GET', `/api/lesson/${lessonId}`)).lesson.position;

test('Continue opens the course and plays with the matching subtitles', async () => {
  await page.goto(`${BASE}/`);
  await card().locator('.continue').click();
  await page.waitForURL(new RegExp(`#/course/${course.id}/${lessons[0].id}$`));
  await eventually(async () => (await videoState(page))?.time > 1.2, { message: 'playback past 1.2 s' });
  const subtitles = await eventually(() => page.evaluate(() => {
    const track = document.querySelector('video').textTracks[0];
    return track && track.mode === 'showing' && track.cues && track.cues.length ? { label: track.label, text: track.cues[0].text } : null;
  }), { message: 'subtitle cues' });
  assert.equal(subtitles.text, 'Hello from the subtitles');
  assert.equal(await page.locator('.lesson-row[aria-current="true"] .lesson-name').textContent(), 'Intro');
  await screenshot(page, 'player-playing');
});

test('pausing saves the position and a reload resumes there', async () => {
  await page.keyboard.press('k');
  await eventually(async () => (await videoState(page)).paused, { message: 'paused by K' });
  const { time } = await videoState(page);
  const saved = await eventually(async () => {
    const position = await savedPosition(lessons[0].id);
    return Math.abs(position - time) < 0.3 ? position : null;
  }, { message: `position near ${time}` });

  await page.reload();
  const state = await playerReady(page, lessons[0].id);
  assert.ok(Math.abs(state.time - saved) < 0.3, `resumed at ${state.time}, saved ${saved}`);
  assert.equal(state.paused, true);

  // A seek is saved too.
  await page.keyboard.press('0');
  await eventually(async () => (await savedPosition(lessons[0].id)) < 0.3, { message: 'position saved after seeking to the start' });
  assert.deepEqual(browser.errors, []);
});

test('the playback speed is remembered across lessons and reloads', async () => {
  await page.locator('#speed').selectOption('1.5');
  assert.equal((await videoState(page)).rate, 1.5);
  await page.locator('.course-title').focus(); // keys typed on the speed list belong to the list
  await page.keyboard.press('Shift+N');
  assert.equal((await playerReady(page, lessons[1].id)).rate, 1.5);
  await page.reload();
  assert.equal((await playerReady(page, lessons[1].id)).rate, 1.5);
  assert.equal(await page.locator('#speed').inputValue(), '1.5');
  await page.locator('#speed').selectOption('1');
  await page.locator('.course-title').focus();
  await page.keyboard.press('Shift+P');
  await playerReady(page, lessons[0].id);
});

test('a lesson that ends is completed and the next one follows', async () => {
  await playerReady(page, lessons[0].id);
  await page.keyboard.press('8');
  if ((await videoState(page)).paused) await page.keyboard.press('k'); // Shift+P may have started it
  await page.locator('.up-next', { hasText: 'Second' }).waitFor({ timeout: 45000 });
  await screenshot(page, 'player-up-next');
  await page.locator('.lesson-row.completed', { hasText: 'Intro' }).waitFor();
  assert.equal((await api('GET', `/api/lesson/${lessons[0].id}`)).lesson.completed, 1);
  await page.getByRole('button', { name: 'Play now' }).click();
  await playerReady(page, lessons[1].id);
  await eventually(async () => {
    const state = await videoState(page);
    return state && !state.paused && state.time > 0.3;
  }, { message: 'the next lesson plays' });
  await page.keyboard.press('k');
});

test('completion moves the card percent and the filter counts', async () => {
  await page.locator('.back-link').click();
  await card().waitFor();
  await eventually(async () => (await card().locator('.percent').textContent()) === '33%', { message: 'card at 33%' });
  assert.equal(await page.locator('.filter[data-filter="in_progress"] .count').textContent(), '1');
  assert.equal(await page.locator('.filter[data-filter="completed"] .count').textContent(), '0');
  assert.equal((await card().locator('.continue').textContent()).trim(), 'Continue');

  // The manual toggle completes the other two.
  await card().locator('.card-title-link').click();
  for (const lesson of lessons.slice(1)) {
    await page.locator(`.lesson-row[data-id="${lesson.id}"]`).click();
    await page.waitForURL(new RegExp(`${lesson.id}$`));
    const toggle = page.getByRole('button', { name: /Mark complete|Completed/ });
    await toggle.waitFor();
    await toggle.click();
    await eventually(async () => (await toggle.getAttribute('aria-pressed')) === 'true', { message: 'toggle pressed' });
  }
  await page.locator('.course-progress-text', { hasText: '100%' }).waitFor();
  await page.locator('.back-link').click();
  await eventually(async () => (await card().locator('.percent').textContent()) === '100%', { message: 'card at 100%' });
  assert.equal(await page.locator('.filter[data-filter="completed"] .count').textContent(), '1');
  assert.equal(await page.locator('.filter[data-filter="in_progress"] .count').textContent(), '0');
  await page.locator('.filter[data-filter="completed"]').click();
  await card().waitFor();
  await screenshot(page, 'library-completed');
  await page.locator('.filter[data-filter="all"]').click();

  // And back: un-completing one puts the course in progress again.
  await api('POST', `/api/lesson/${lessons[2].id}/complete`, { completed: false });
  await page.reload();
  await eventually(async () => (await page.locator('.filter[data-filter="in_progress"] .count').textContent()) === '1', { message: 'in progress again' });
  assert.deepEqual(browser.errors, []);
});

test('? shows the keyboard shortcuts', async () => {
  await page.keyboard.press('?');
  const dialog = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await dialog.waitFor();
  assert.ok(await dialog.getByText('New note at the current moment').isVisible());
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});
