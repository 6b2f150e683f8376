// Notes: one pinned to the current moment with N, one without a time, the list in the
// service's order, a click on a time seeks there, editing and deleting in place, and the
// course's notes downloaded as Markdown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeCourse, addCourse, lessonsOf, api, eventually, videoState, BASE, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let lesson;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  const course = await addCourse(makeCourse(path.join(app.home, 'Notes Course'), { 'Lecture.mp4': 6 }));
  [lesson] = await lessonsOf(course.id);
  await page.goto(`${BASE}/#/course/${course.id}/${lesson.id}`);
  await eventually(async () => (await videoState(page))?.ready, { message: 'player ready' });
});

screenshotAfterEach('notes', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const noteTexts = () => page.locator('.note .note-body').allTextContents();

test('N writes a note pinned to the moment it was pressed, and its time seeks there', async () => {
  await page.keyboard.press('3'); // 30% of 6 s
  await eventually(async () => Math.abs((await videoState(page)).time - 1.8) < 0.2, { message: 'seeked to 1.8 s' });
  await page.keyboard.press('n');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'note-body');
  await page.keyboard.type('Remember the second rule');
  await page.keyboard.press('Control+Enter');
  const item = page.locator('.note', { hasText: 'Remember the second rule' });
  await item.waitFor();
  assert.equal(await item.locator('.note-time').textContent(), '0:01');
  const stored = (await api('GET', `/api/lesson/${lesson.id}`)).lesson.notes;
  assert.equal(stored.length, 1);
  assert.ok(Math.abs(stored[0].t - 1.8) < 0.2, `stored at ${stored[0].t}`);

  await page.keyboard.press('Escape');
  await page.locator('.course-title').focus();
  await page.keyboard.press('0');
  await eventually(async () => (await videoState(page)).time < 0.2, { message: 'back at the start' });
  await item.locator('.note-time').click();
  await eventually(async () => {
    const state = await videoState(page);
    return state.time >= stored[0].t - 0.05 && state.time < stored[0].t + 1.5;
  }, { message: 'seeked to the note' });
  await page.keyboard.press('k');
  assert.deepEqual(browser.errors, []);
});

test('notes without a time come after timed ones, in the service order', async () => {
  await page.locator('#note-body').fill('General remark');
  await page.locator('#note-pin').uncheck();
  await page.getByRole('button', { name: 'Add note' }).click();
  await page.locator('.note', { hasText: 'General remark' }).waitFor();

  await page.keyboard.press('1');
  await page.locator('#note-body').focus();
  await page.locator('#note-pin').check();
  await page.locator('#note-body').fill('Early point');
  await page.getByRole('button', { name: 'Add note' }).click();
  await page.locator('.note', { hasText: 'Early point' }).waitFor();
  assert.deepEqual(await noteTexts(), ['Early point', 'Remember the second rule', 'General remark']);
  assert.equal(await page.locator('.note', { hasText: 'General remark' }).locator('.note-time').textContent(), '—');
  await screenshot(page, 'notes');
});

test('a note is edited and deleted in place, and the list survives a reload', async () => {
  const id = await page.locator('.note', { hasText: 'General remark' }).getAttribute('data-id');
  const item = page.locator(`.note[data-id="${id}"]`);
  await item.getByRole('button', { name: 'Edit note' }).click();
  const editor = item.getByRole('textbox', { name: 'Edit note' });
  await editor.fill('General remark, revised');
  await editor.press('Control+Enter');
  await page.locator('.note', { hasText: 'General remark, revised' }).waitFor();

  const earlyId = await page.locator('.note', { hasText: 'Early point' }).getAttribute('data-id');
  const early = page.locator(`.note[data-id="${earlyId}"]`);
  await early.getByRole('button', { name: 'Delete note' }).click();
  await early.getByRole('button', { name: 'Delete' }).click();
  await early.waitFor({ state: 'detached' });

  await page.reload();
  await page.locator('.note').first().waitFor();
  assert.deepEqual(await noteTexts(), ['Remember the second rule', 'General remark, revised']);
  assert.equal(await page.locator('.notes-count').textContent(), '2');
  assert.deepEqual(browser.errors, []);
});

test('Export notes downloads the course notes as Markdown named after the course', async () => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Export notes' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'Notes Course.md');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'),
    '# Notes Course\n\n## Lecture\n\n> [00:01] Remember the second rule\n\n> General remark, revised\n');
  assert.deepEqual(browser.errors, []);
});
