// Course settings: rename and course notes, archive moves the course to Archived and back,
// a re-scan reports what changed, and removal says the files stay on disk (and they do).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeCourse, makeVideo, addCourse, api, BASE, eventually, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let course;
let folder;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  folder = makeCourse(path.join(app.home, 'Settings Course'), { '01 One.mp4': 1, '02 Two.mp4': 1 });
  course = await addCourse(folder);
  await addCourse(makeCourse(path.join(app.home, 'Another'), { 'a.mp4': 1 }));
});

screenshotAfterEach('settings', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

async function openSettings() {
  await page.goto(`${BASE}/#/course/${course.id}`);
  await page.locator('.lesson-row').first().waitFor();
  await page.getByRole('button', { name: 'Settings' }).click();
  return page.getByRole('dialog', { name: 'Course settings' });
}

test('title and course notes are saved', async () => {
  const dialog = await openSettings();
  await dialog.getByLabel('Title').fill('Settings, renamed');
  await dialog.getByLabel('Course notes').fill('Bought in 2023.\nFocus on part two.');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.course-title', { hasText: 'Settings, renamed' }).waitFor();
  const stored = (await api('GET', `/api/course/${course.id}`)).course;
  assert.equal(stored.title, 'Settings, renamed');
  assert.equal(stored.notes, 'Bought in 2023.\nFocus on part two.');
  await page.keyboard.press('Escape');
});

test('archive moves the course to Archived, unarchive brings it back', async () => {
  const dialog = await openSettings();
  await dialog.getByRole('button', { name: 'Archive' }).click();
  await page.locator('.toast', { hasText: 'is archived' }).waitFor();
  await page.locator('.back-link').click();
  // The library shows what it had and refreshes itself from the service.
  await eventually(async () => (await page.locator('.filter[data-filter="archived"] .count').textContent()) === '1', { message: 'one archived course' });
  assert.equal(await page.locator('.filter[data-filter="all"] .count').textContent(), '1');
  assert.equal(await page.locator('.grid:not([hidden]) .card', { hasText: 'Settings, renamed' }).count(), 0);
  await page.locator('.filter[data-filter="archived"]').click();
  const archivedCard = page.locator('.grid:not([hidden]) .card', { hasText: 'Settings, renamed' });
  await archivedCard.waitFor();
  await screenshot(page, 'library-archived');

  await archivedCard.locator('.card-title-link').click();
  const again = page.getByRole('button', { name: 'Settings' });
  await again.click();
  await page.getByRole('dialog', { name: 'Course settings' }).getByRole('button', { name: 'Unarchive' }).click();
  await page.locator('.toast', { hasText: 'is back in your library' }).waitFor();
  await page.locator('.back-link').click();
  await eventually(async () => (await page.locator('.filter[data-filter="all"] .count').textContent()) === '2', { message: 'two active courses' });
  assert.equal(await page.locator('.filter[data-filter="archived"] .count').textContent(), '0');
  await page.getByText('Nothing archived.', { exact: false }).waitFor();
  await page.locator('.filter[data-filter="all"]').click();
  await page.locator('.grid:not([hidden]) .card', { hasText: 'Settings, renamed' }).waitFor();
  assert.deepEqual(browser.errors, []);
});

test('a re-scan reports the lessons that came and went', async () => {
  makeVideo(path.join(folder, '03 Three.mp4'), 1);
  fs.rmSync(path.join(folder, '02 Two.mp4'));
  const dialog = await openSettings();
  await dialog.getByRole('button', { name: 'Re-scan folder' }).click();
  const result = dialog.locator('.rescan-result');
  await result.waitFor();
  assert.match(await result.textContent(), /1 new lesson, 1 lesson no longer in the folder/);
  assert.match(await result.textContent(), /Three/);
  await screenshot(page, 'settings-rescan');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.locator('.sidebar .lesson-name').allTextContents(), ['One', 'Three']);
});

test('removal asks first, says the files stay, and leaves them on disk', async () => {
  const dialog = await openSettings();
  await dialog.getByRole('button', { name: 'Remove from library…' }).click();
  const confirm = page.getByRole('dialog', { name: 'Remove this course?' });
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /The files stay on disk/);
  await screenshot(page, 'settings-remove');
  await confirm.getByRole('button', { name: 'Remove from library' }).click();
  await page.waitForURL(`${BASE}/#/`);
  await page.locator('.card', { hasText: 'Another' }).waitFor();
  await page.locator('.card', { hasText: 'Settings, renamed' }).waitFor({ state: 'detached' });
  assert.ok(fs.existsSync(path.join(folder, '01 One.mp4')));
  assert.ok(fs.existsSync(path.join(folder, '03 Three.mp4')));
  assert.deepEqual(browser.errors, []);
});
