// The search box on every view: "/" and Ctrl+K reach it, results come as the user types with
// the matched words marked (as text, never markup), the keyboard picks one, and a line of
// speech opens its lesson playing from that line's moment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, openBrowser, makeCourse, addCourse, lessonsOf, api, eventually, videoState, playerReady, BASE, SOURCE_DIR, screenshotAfterEach } from './support.mjs';

let app;
let browser;
let page;
let course;
let intro;

const LINE = 'the quokka is a marsupial';
const SRT = `1\n00:00:01,000 --> 00:00:02,500\nhello there\n\n2\n00:00:05,000 --> 00:00:07,500\n${LINE}\n`;

// The lines as the store keeps them, written through its own operation.
function storeTranscript(lessonId, lines) {
  const tool = process.env.DZ_STORE_TRANSCRIPT || path.join(SOURCE_DIR, 'build/test/tests/store_transcript');
  execFileSync(tool, [lessonId, ...lines.flatMap(([start, end, text]) => [String(start), String(end), text])],
    { env: { ...process.env, DRAVIK_ZUDEV_DATA: app.data } });
}

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  const folder = makeCourse(path.join(app.home, 'Quokka Course'), {
    '01 Intro.mp4': 10,
    '01 Intro.srt': SRT,
    '02 Second.mp4': 2,
  });
  course = await addCourse(folder);
  intro = (await lessonsOf(course.id)).find((lesson) => lesson.title === 'Intro');
  // The import reads the subtitle file beside the video in the background; the lines below
  // replace what it made only once it is done, or it would replace them.
  await eventually(async () => (await api('GET', `/api/lesson/${intro.id}/transcript`)).lines.length === 2,
    { timeout: 30000, message: 'the transcript made after the import' });
  // The same lines the subtitle file beside the video holds, plus one that looks like markup.
  storeTranscript(intro.id, [[1, 2.5, 'hello there'], [5, 7.5, LINE], [8, 9, '<b>quokka</b> in bold?']]);
});

screenshotAfterEach('search', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const box = () => page.getByRole('combobox', { name: 'Search the library' });
const activeKind = () => page.evaluate(() => document.querySelector('.search-hit[aria-selected="true"]')?.dataset.kind ?? null);

test('a line of speech found as the user types opens its lesson at that moment', async () => {
  await page.goto(`${BASE}/`);
  await page.locator('.card').first().waitFor();
  await page.keyboard.press('/');
  await eventually(() => box().evaluate((input) => document.activeElement === input), { message: '"/" focuses the box' });
  await page.keyboard.type('marsup');

  const hit = page.locator('.search-hit[data-kind="transcripts"]', { hasText: 'marsupial' });
  await hit.waitFor();
  assert.equal(await hit.locator('mark').textContent(), 'marsupial');
  assert.match(await hit.locator('.search-where').textContent(), /Intro · 0:05/);

  // A line that looks like markup is shown as the text it is.
  await box().fill('bold');
  const bold = page.locator('.search-hit[data-kind="transcripts"]', { hasText: 'in bold' });
  await bold.waitFor();
  assert.equal(await bold.locator('.search-snippet').textContent(), '<b>quokka</b> in bold?');
  assert.equal(await bold.locator('b').count(), 0);

  await box().fill('quokka marsupial');
  await page.locator('.search-hit[data-kind="transcripts"]', { hasText: 'marsupial' }).waitFor();
  // Only the line holds both words; the arrows move to it.
  for (let i = 0; i < 5 && (await activeKind()) !== 'transcripts'; i += 1) await page.keyboard.press('ArrowDown');
  assert.equal(await activeKind(), 'transcripts');
  await page.keyboard.press('Enter');

  await page.waitForURL(new RegExp(`#/course/${course.id}/${intro.id}$`));
  const state = await playerReady(page, intro.id);
  assert.ok(state.time >= 4.9 && state.time < 7, `starts at the line, not at the saved position: ${state.time}`);
  await eventually(async () => (await videoState(page)).time > 5.3, { message: 'playing on from the line' });
  assert.equal(await box().inputValue(), '', 'the box is emptied once a result is chosen');
  assert.deepEqual(browser.errors, []);
});

test('Ctrl+K reaches the box from a lesson, Escape leaves it, and a course hit opens the course', async () => {
  await page.keyboard.press('Control+k');
  await page.keyboard.type('quokka cou');
  const courseHit = page.locator('.search-hit[data-kind="courses"]');
  await courseHit.waitFor();
  // The answers to what was typed before the last letters may show first on a busy machine.
  await eventually(async () => (await courseHit.locator('mark').count()) === 2, { message: 'both words marked' });
  await page.keyboard.press('Escape');
  await eventually(async () => (await box().inputValue()) === '' && !(await courseHit.isVisible()), { message: 'Escape clears and closes' });

  await page.goto(`${BASE}/`);
  await page.locator('.card').first().waitFor();
  await page.keyboard.press('Control+k');
  await page.keyboard.type('nothing like this at all');
  await page.getByText('Nothing found for “nothing like this at all”.').waitFor();
  await box().fill('quokka');
  await courseHit.waitFor();
  await page.keyboard.press('ArrowDown');
  assert.equal(await activeKind(), 'courses');
  await page.keyboard.press('Enter');
  await page.waitForURL(new RegExp(`#/course/${course.id}`));
  assert.deepEqual(browser.errors, []);
});
