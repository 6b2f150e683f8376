// The organizer: drag-and-drop order and moves between sections survive a reload; rename in
// place (empty brings the scanned title back); hide and restore with Show hidden; add a section.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startApp, openBrowser, screenshot, makeCourse, addCourse, lessonsOf, api, eventually, BASE, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let course;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  course = await addCourse(makeCourse(path.join(app.home, 'Organized'), {
    'Basics/01 Alpha.mp4': 1,
    'Basics/02 Beta.mp4': 1,
    'Basics/03 Gamma.mp4': 1,
    'Extras/01 Delta.mp4': 1,
  }));
  await page.goto(`${BASE}/#/course/${course.id}/organize`);
  await page.getByRole('heading', { name: 'Organize this course' }).waitFor();
  await page.locator('.org-lesson').first().waitFor();
});

screenshotAfterEach('organizer', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const section = (title) => page.locator('.org-section', { has: page.locator(':scope > .org-section-head', { hasText: title }) });
const lessonTitles = (title) => section(title).locator(':scope > .org-lessons > .org-lesson:visible .org-title').allTextContents();
const lessonRow = (title) => page.locator('.org-lesson', { has: page.locator('.org-title', { hasText: new RegExp(`^${title}$`) }) });

async function reloadOrganizer() {
  await page.reload();
  await page.locator('.org-lesson').first().waitFor();
}

test('dragging reorders lessons, and the order survives a reload', async () => {
  assert.deepEqual(await lessonTitles('Basics'), ['Alpha', 'Beta', 'Gamma']);
  await lessonRow('Gamma').locator('.grip').dragTo(lessonRow('Alpha'), { targetPosition: { x: 40, y: 4 } });
  await eventually(async () => JSON.stringify(await lessonTitles('Basics')) === JSON.stringify(['Gamma', 'Alpha', 'Beta']), { message: 'new order shown' });
  await reloadOrganizer();
  assert.deepEqual(await lessonTitles('Basics'), ['Gamma', 'Alpha', 'Beta']);
  assert.deepEqual(browser.errors, []);
});

test('a lesson dragged onto another section moves there, and to the top level', async () => {
  await lessonRow('Beta').locator('.grip').dragTo(section('Extras').locator(':scope > .org-section-head'));
  await eventually(async () => (await lessonTitles('Extras')).includes('Beta'), { message: 'Beta in Extras' });
  await lessonRow('Alpha').locator('.grip').dragTo(page.locator('.org-top-label'));
  await eventually(async () => (await page.locator('.org-top .org-lesson .org-title').allTextContents()).includes('Alpha'), { message: 'Alpha at the top level' });
  await reloadOrganizer();
  assert.deepEqual(await lessonTitles('Basics'), ['Gamma']);
  assert.deepEqual(await lessonTitles('Extras'), ['Delta', 'Beta']);
  const order = (await lessonsOf(course.id)).map((lesson) => lesson.title);
  assert.deepEqual(order, ['Alpha', 'Gamma', 'Delta', 'Beta']);
});

test('sections reorder by dragging', async () => {
  await section('Extras').locator(':scope > .org-section-head .grip').dragTo(section('Basics').locator(':scope > .org-section-head'), { targetPosition: { x: 40, y: 4 } });
  await eventually(async () => JSON.stringify(await page.locator('.org-tree > .org-sections > .org-section > .org-section-head .org-title').allTextContents()) === JSON.stringify(['Extras', 'Basics']), { message: 'sections swapped' });
  await reloadOrganizer();
  assert.deepEqual(await page.locator('.org-tree > .org-sections > .org-section > .org-section-head .org-title').allTextContents(), ['Extras', 'Basics']);
});

test('rename in place; an empty name restores the scanned title', async () => {
  await lessonRow('Gamma').getByRole('button', { name: 'Rename Gamma' }).click();
  const input = page.getByRole('textbox', { name: 'New name for Gamma' });
  await input.fill('Gamma, the finale');
  await input.press('Enter');
  await lessonRow('Gamma, the finale').waitFor();
  await reloadOrganizer();
  await lessonRow('Gamma, the finale').getByRole('button', { name: 'Rename Gamma, the finale' }).click();
  const again = page.getByRole('textbox', { name: 'New name for Gamma, the finale' });
  await again.fill('');
  await again.press('Enter');
  await lessonRow('Gamma').waitFor();
});

test('hide and restore with Show hidden; add a section', async () => {
  await lessonRow('Delta').getByRole('button', { name: 'Hide Delta' }).click();
  await lessonRow('Delta').waitFor({ state: 'hidden' });
  await page.getByLabel('Show hidden').check();
  await lessonRow('Delta').locator('.hidden-badge').waitFor();
  await screenshot(page, 'organizer-hidden');
  await lessonRow('Delta').getByRole('button', { name: 'Restore Delta' }).click();
  await eventually(async () => (await lessonRow('Delta').locator('.hidden-badge').count()) === 0, { message: 'Delta restored' });
  await page.getByLabel('Show hidden').uncheck();

  await page.getByRole('button', { name: 'Add section' }).click();
  const input = page.getByRole('textbox', { name: 'New name for New section' });
  await input.fill('Homework');
  await input.press('Enter');
  await section('Homework').waitFor();
  const data = await api('GET', `/api/course/${course.id}`);
  assert.deepEqual(data.sections.map((item) => item.title), ['Extras', 'Basics', 'Homework']);
  await screenshot(page, 'organizer');
});

test('Done shows the new order in the course view', async () => {
  await page.getByRole('button', { name: 'Done' }).click();
  await page.locator('.sidebar .lesson-row').first().waitFor();
  assert.deepEqual(await page.locator('.sidebar .lesson-name').allTextContents(), ['Alpha', 'Delta', 'Beta', 'Gamma']);
  assert.deepEqual(browser.errors, []);
});
