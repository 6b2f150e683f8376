// The library: empty state, adding a course by path, refusals, the picker that is not there in
// a browser, cards with covers and progress, search and filters.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeCourse, addCourse, eventually, BASE, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
});

screenshotAfterEach('library', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

test('an empty library explains how to add a first course', async () => {
  await page.goto(`${BASE}/`);
  await page.getByRole('heading', { name: 'Your library is empty' }).waitFor();
  // The folder field has the focus, ready for a pasted path.
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.getAttribute('name')), 'path');
  await screenshot(page, 'library-empty');
  assert.deepEqual(browser.errors, []);
});

test('refusals show the service message and Browse hides when there is no picker', async () => {
  const form = page.locator('.empty-state form');
  await form.getByLabel('Course folder').fill(path.join(app.home, 'no such folder'));
  await form.getByRole('button', { name: 'Add course' }).click();
  await form.locator('.form-error').getByText("That folder doesn't exist or isn't reachable").waitFor();

  const empty = makeCourse(path.join(app.home, 'Only papers'), { 'notes.pdf': '%PDF-1.4\n' });
  await form.getByLabel('Course folder').fill(empty);
  await form.getByRole('button', { name: 'Add course' }).click();
  await form.locator('.form-error').getByText('No videos found in that folder').waitFor();

  // In a browser the service has no window to open a picker on.
  const browse = form.getByRole('button', { name: 'Browse…' });
  await browse.click();
  await browse.waitFor({ state: 'hidden' });
  assert.deepEqual(browser.errors, []);
});

test('a course added by a pasted path with quotes and ~ shows its card, cover and progress', async () => {
  makeCourse(path.join(app.home, 'Courses', 'Web Basics'), {
    '01 Welcome.mp4': 3,
    'Part 1/01 Markup.mp4': 3,
    'Part 1/02 Styles.mp4': 3,
  });
  const form = page.locator('.empty-state form');
  await form.getByLabel('Course folder').fill('"~/Courses/Web Basics"');
  await form.getByRole('button', { name: 'Add course' }).click();

  const card = page.locator('.card', { hasText: 'Web Basics' });
  await card.waitFor();
  await page.locator('.toast', { hasText: 'Added “Web Basics”' }).waitFor();
  assert.match(await card.locator('.videos').textContent(), /0 of 3 videos/);
  assert.equal(await card.locator('.percent').textContent(), '0%');
  assert.equal((await card.locator('.continue').textContent()).trim(), 'Start');
  // The new card's button has the focus: Enter starts the course.
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('continue')), true);
  assert.equal(await page.locator('.filter[data-filter="all"] .count').textContent(), '1');

  // The cover is made in the background; the card keeps its size while it arrives.
  const before = await card.boundingBox();
  await card.locator('.cover.has-image').waitFor({ timeout: 45000 });
  const afterBox = await card.boundingBox();
  assert.equal(Math.round(afterBox.height), Math.round(before.height));
  await eventually(async () => (await card.locator('.card-time').textContent()).includes('watched'), { timeout: 30000, message: 'measured length' });
  await screenshot(page, 'library-card');
  assert.deepEqual(browser.errors, []);
});

test('search filters by title as you type, and the filters count courses', async () => {
  for (const name of ['Cooking Basics', 'Résumé Writing', 'Advanced Cooking']) {
    await addCourse(makeCourse(path.join(app.home, 'Courses', name), { 'a.mp4': 2 }));
  }
  await page.reload();
  await page.locator('.card').nth(3).waitFor();
  assert.equal(await page.locator('.filter[data-filter="all"] .count').textContent(), '4');

  const search = page.getByLabel('Search the library');
  await search.fill('cook');
  await eventually(async () => (await page.locator('.grid .card:visible').count()) === 2, { message: 'two cooking courses' });
  await search.fill('resume');
  await eventually(async () => (await page.locator('.grid .card:visible').count()) === 1, { message: 'accent-blind match' });
  assert.match(await page.locator('.grid .card:visible .card-title').textContent(), /Résumé Writing/);
  await search.fill('nothing like this');
  await page.getByText('No courses match “nothing like this”.').waitFor();
  await search.press('Escape');
  await eventually(async () => (await page.locator('.grid .card:visible').count()) === 4, { message: 'all cards back' });

  await page.locator('.filter[data-filter="completed"]').click();
  await page.getByText('No completed courses yet.', { exact: false }).waitFor();
  await page.locator('.filter[data-filter="all"]').click();
  assert.deepEqual(browser.errors, []);
});
