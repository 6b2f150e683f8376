// Chapters inside a video file: listed beside the player with the current one marked, and
// Shift+← / Shift+→ step between them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chapterAt, chapterTarget } from '../../static/chapters.js';
import { startApp, openBrowser, addCourse, lessonsOf, eventually, videoState, playerReady, BASE } from './support.mjs';

const CHAPTERS = [{ start: 0, title: 'Opening' }, { start: 10, title: 'Middle' }, { start: 20, title: 'Closing' }];

test('which chapter plays, and where the chapter keys go', () => {
  assert.equal(chapterAt(CHAPTERS, 0), 0);
  assert.equal(chapterAt(CHAPTERS, 9.9), 0);
  assert.equal(chapterAt(CHAPTERS, 10), 1);
  assert.equal(chapterAt([{ start: 5 }], 1), -1);
  const cases = [
    // [time, direction, target]
    [4, 1, 10], [15, 1, 20], [25, 1, null],  // nothing after the last
    [15, -1, 10],  // more than 3 s into a chapter: back to its start
    [11, -1, 0],   // just started: the previous chapter
    [1, -1, 0],    // the first chapter: its own start
  ];
  for (const [time, direction, target] of cases) assert.equal(chapterTarget(CHAPTERS, time, direction), target, `${time} ${direction}`);
  assert.equal(chapterTarget([], 5, 1), null);
});

let app;
let browser;

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

test('the player lists the file\'s chapters, marks the current one and steps with Shift+arrows', async () => {
  app = await startApp();
  const folder = path.join(app.home, 'Chaptered');
  fs.mkdirSync(folder, { recursive: true });
  const metadata = path.join(app.home, 'chapters.txt');
  fs.writeFileSync(metadata, ';FFMETADATA1\n' + CHAPTERS.map((chapter, i) =>
    `[CHAPTER]\nTIMEBASE=1/1000\nSTART=${chapter.start * 1000}\nEND=${(CHAPTERS[i + 1]?.start ?? 30) * 1000}\ntitle=${chapter.title}\n`).join(''));
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=22050', '-i', metadata, '-map', '0:v', '-map', '1:a',
    '-map_chapters', '2', '-t', '30', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    path.join(folder, '01 Talk.mp4')], { stdio: 'ignore' });
  const course = await addCourse(folder);
  const [lesson] = await lessonsOf(course.id);
  // The chapters are measured in the background with the duration.
  await eventually(async () => (await (await fetch(`${BASE}/api/lesson/${lesson.id}`)).json()).lesson.media, { message: 'measured' });

  browser = await openBrowser();
  const { page } = browser;
  await page.goto(`${BASE}/#/course/${course.id}/${lesson.id}`);
  await playerReady(page, lesson.id);
  const list = page.getByRole('region', { name: 'Chapters' });
  assert.deepEqual(await list.locator('.chapter-title').allTextContents(), ['Opening', 'Middle', 'Closing']);

  await page.locator('video').focus();
  await page.keyboard.press('Shift+ArrowRight');
  await eventually(async () => Math.abs((await videoState(page)).time - 10) < 1, { message: 'at the second chapter' });
  await list.locator('.chapter.current', { hasText: 'Middle' }).waitFor();
  await page.keyboard.press('Shift+ArrowRight');
  await eventually(async () => Math.abs((await videoState(page)).time - 20) < 1, { message: 'at the third chapter' });
  await list.locator('.chapter.current', { hasText: 'Closing' }).waitFor();
  await list.getByRole('button', { name: /Opening/ }).click();
  await eventually(async () => (await videoState(page)).time < 2, { message: 'back at the opening' });
  assert.deepEqual(browser.errors, []);
});
