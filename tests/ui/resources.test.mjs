// Resources open in place by the extension tables the service writes into the page: a PDF in a
// frame, a picture as an image, text as text, anything else as a door to the system's
// application; and the sidebar marks pictures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startApp, openBrowser, makeCourse, addCourse, lessonsOf, BASE, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let course;
let lessons;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  const folder = makeCourse(path.join(app.home, 'Resource Course'), {
    '01 Intro.mp4': 2,
    '02 Slides.pdf': '%PDF-1.4\n%%EOF\n',
    '03 Diagram.PNG': 'not really a picture',
    '04 Read me.md': '# Notes for the course\n',
    '05 Project.zip': 'PK',
  });
  course = await addCourse(folder);
  lessons = Object.fromEntries((await lessonsOf(course.id)).map((lesson) => [lesson.title, lesson]));
});

screenshotAfterEach('resources', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

test('the page holds the service\'s extension tables', async () => {
  await page.goto(`${BASE}/`);
  const formats = await page.evaluate(() => JSON.parse(document.getElementById('formats').textContent));
  assert.equal(formats.video.length, 12);
  assert.ok(formats.video.includes('.ts'));
  assert.equal(formats.resource.length, 25);
  assert.deepEqual(formats.views.picture, ['.gif', '.jpeg', '.jpg', '.png']);
});

test('each resource opens in the view its extension calls for', async () => {
  const open = async (title) => {
    await page.goto(`${BASE}/#/course/${course.id}/${lessons[title].id}`);
    await page.locator('.lesson-row[aria-current="true"]').waitFor();
  };
  await open('Slides');
  await page.locator('.resource.pdf iframe.resource-frame').waitFor();
  await open('Diagram');
  await page.locator('.resource.image img.resource-image').waitFor();
  await open('Read me');
  await page.locator('pre.resource-text', { hasText: '# Notes for the course' }).waitFor();
  await open('Project');
  await page.locator('.resource-other', { hasText: 'ZIP file opens in the application' }).waitFor();
  const marks = await page.locator('.lesson-row').evaluateAll((rows) => rows.map((row) => {
    const use = row.querySelector('.mark use');
    return `${row.querySelector('.lesson-name').textContent}: ${use ? use.getAttribute('href').split('#')[1] : ''}`;
  }));
  assert.ok(marks.includes('Diagram: image'), marks.join(', '));
  assert.ok(marks.includes('Slides: file'), marks.join(', '));
});
