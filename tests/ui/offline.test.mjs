// Files that are not there: a lesson whose file was moved shows its banner and plays again once
// it is back; a course folder that went away shows a banner that offers a re-scan when it
// returns; a file the engine cannot play says so and offers the system player.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeCourse, addCourse, lessonsOf, eventually, videoState, BASE, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let course;
let lessons;
let folder;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  folder = makeCourse(path.join(app.home, 'Drive', 'Offline Course'), {
    '01 Present.mp4': 2,
    '02 Moved away.mp4': 2,
    '03 Broken.mp4': 'this is not a video at all, just text with a video name\n'.repeat(200),
  });
  course = await addCourse(folder);
  lessons = await lessonsOf(course.id);
});

screenshotAfterEach('offline', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

test('a lesson whose file is missing shows a banner, and plays again once it is back', async () => {
  const file = path.join(folder, '02 Moved away.mp4');
  fs.renameSync(file, `${file}.away`);
  await page.goto(`${BASE}/#/course/${course.id}/${lessons[1].id}`);
  const banner = page.locator('.stage-message.offline');
  await banner.getByText("This lesson's file isn't available").waitFor();
  assert.match(await banner.textContent(), /02 Moved away\.mp4/);
  await screenshot(page, 'offline-lesson');

  fs.renameSync(`${file}.away`, file);
  await banner.getByRole('button', { name: 'Check again' }).click();
  await eventually(async () => (await videoState(page))?.ready, { message: 'the lesson loads once the file is back' });
  assert.equal(await banner.count(), 0);
  assert.deepEqual(browser.errors, []);
});

test('a file the engine cannot play offers the system player', async () => {
  await page.locator(`.lesson-row[data-id="${lessons[2].id}"]`).click();
  const message = page.locator('.stage-overlay .message');
  await message.getByText("This video can't be played here").waitFor();
  assert.ok(await message.getByRole('button', { name: 'Open in system player' }).isVisible());
  assert.ok(await message.getByRole('button', { name: 'Show in folder' }).isVisible());
  await screenshot(page, 'unplayable');
});

test('a course folder that went away shows a banner and offers a re-scan when it is back', async () => {
  const away = `${folder}-unplugged`;
  fs.renameSync(folder, away);
  await page.goto(`${BASE}/#/`);
  await page.locator('.card').first().waitFor();
  await page.goto(`${BASE}/#/course/${course.id}/${lessons[0].id}`);
  const banner = page.locator('.banner[data-banner="offline"]');
  await banner.getByText("The course folder can't be reached.").waitFor();
  assert.match(await banner.textContent(), /Offline Course/);
  await page.locator('.stage-message.offline').waitFor();
  await screenshot(page, 'offline-folder');

  fs.renameSync(away, folder);
  const back = page.locator('.banner[data-banner="back"]');
  await back.waitFor({ timeout: 15000 });
  await back.getByRole('button', { name: 'Re-scan' }).click();
  const dialog = page.getByRole('dialog', { name: 'Course settings' });
  await dialog.locator('.rescan-result').getByText('Everything is up to date.').waitFor();
  await page.keyboard.press('Escape');
  await eventually(async () => (await videoState(page))?.ready, { message: 'the lesson plays again' });
  assert.deepEqual(browser.errors, []);
});
