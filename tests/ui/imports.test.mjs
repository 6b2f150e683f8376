// Courses from files and links: "Choose files…" falls back to the browser's file dialog and
// uploads with progress; files dropped on the library open the panel with them; a links import
// shows its progress and opens the new course (with the stand-in downloader, never the network).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeVideo, tempDir, eventually, SOURCE_DIR, BASE, screenshotAfterEach } from './support.mjs';

const FAKE_DOWNLOADER = path.join(SOURCE_DIR, 'tests/fixtures/fake-yt-dlp');

let app;
let browser;
let page;
let media;

before(async () => {
  const env = fs.existsSync(path.join(FAKE_DOWNLOADER, 'yt-dlp')) ? { PATH: `${FAKE_DOWNLOADER}:${process.env.PATH}` } : {};
  app = await startApp({ env });
  browser = await openBrowser();
  page = browser.page;
  media = tempDir('dz-media-');
  makeVideo(path.join(media, 'b second.mp4'), 1);
  makeVideo(path.join(media, 'a first.mp4'), 1);
  fs.writeFileSync(path.join(media, 'setup.exe'), 'MZ');
});

screenshotAfterEach('imports', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (media) fs.rmSync(media, { recursive: true, force: true });
});

test('Choose files… uploads the files as a new course in the order given', async () => {
  await page.goto(`${BASE}/`);
  const panel = page.locator('.empty-state .add-panel');
  await panel.getByRole('tab', { name: 'Files' }).click();
  const chooser = page.waitForEvent('filechooser');
  await panel.getByRole('button', { name: 'Choose files…' }).click();
  await (await chooser).setFiles([path.join(media, 'b second.mp4'), path.join(media, 'a first.mp4'), path.join(media, 'setup.exe')]);
  await panel.getByText('2 files').waitFor();
  await panel.locator('.file-list li.skipped', { hasText: 'setup.exe' }).waitFor();
  await panel.getByLabel('Course name').fill('Uploaded Course');
  await panel.getByRole('button', { name: 'Create course' }).click();

  const card = page.locator('.card', { hasText: 'Uploaded Course' });
  await card.waitFor();
  assert.match(await card.locator('.videos').textContent(), /0 of 2 videos/);
  const folder = path.join(app.home, 'Videos', 'Dravik Zudev', 'Uploaded Course');
  assert.deepEqual(fs.readdirSync(folder).sort(), ['a first.mp4', 'b second.mp4']);

  // The order of the upload is the order of the lessons.
  await card.locator('.card-title-link').click();
  await page.locator('.sidebar .lesson-row').nth(1).waitFor();
  const names = await page.locator('.sidebar .lesson-name').allTextContents();
  assert.equal(names.length, 2);
  assert.match(names[0], /second/i);
  assert.match(names[1], /first/i);
  assert.deepEqual(browser.errors, []);
});

test('files dropped on the library open the panel with them', async () => {
  await page.goto(`${BASE}/#/`);
  await page.locator('.card').first().waitFor();
  const bytes = fs.readFileSync(path.join(media, 'a first.mp4')).toString('base64');
  await page.evaluate((data) => {
    const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([raw], 'dropped lesson.mp4', { type: 'video/mp4' }));
    const target = document.querySelector('.library');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }
  }, bytes);
  const dialog = page.getByRole('dialog', { name: 'Add a course' });
  await dialog.locator('.file-list', { hasText: 'dropped lesson.mp4' }).waitFor();
  await dialog.getByLabel('Course name').fill('Dropped Course');
  await screenshot(page, 'add-files');
  await dialog.getByRole('button', { name: 'Create course' }).click();
  await page.locator('.card', { hasText: 'Dropped Course' }).waitFor();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(browser.errors, []);
});

test('a links import shows its progress and then opens the new course', async (t) => {
  if (!fs.existsSync(path.join(FAKE_DOWNLOADER, 'yt-dlp'))) {
    t.skip('the stand-in downloader is not in this tree');
    return;
  }
  const gate = path.join(tempDir('dz-gate-'), 'go');
  const playlist = JSON.stringify({ title: 'Fake_playlist', entries: [{ title: 'First_part', size: 4000, pause: gate }, { title: 'Second_part' }] });
  await page.getByRole('button', { name: 'Add course' }).first().click();
  const dialog = page.getByRole('dialog', { name: 'Add a course' });
  await dialog.getByRole('tab', { name: 'Links' }).click();
  await dialog.getByLabel('Video or playlist links').fill(playlist);
  await dialog.getByLabel('Course name').fill('Linked Course');
  await dialog.getByRole('button', { name: 'Import' }).click();
  await dialog.getByText('Downloading 1 of 2').waitFor();
  await dialog.getByText('“First_part”').waitFor();
  await page.locator('.task', { hasText: 'Link import' }).waitFor();
  await screenshot(page, 'add-links-progress');

  fs.writeFileSync(gate, '');
  await page.waitForURL(/#\/course\/[0-9a-f]{32}/, { timeout: 45000 });
  await page.locator('.course-title', { hasText: 'Linked Course' }).waitFor();
  await eventually(async () => (await page.locator('.sidebar .lesson-row').count()) === 2, { message: 'two downloaded lessons' });
  assert.equal(await page.locator('.task').count(), 0);
  assert.deepEqual(browser.errors, []);
});
