// The transcript panel: made from the text track inside a video, it follows playback with the
// spoken line marked and in view, a click on a line seeks there, the filter finds words of this
// video without regard to accents, and the track also appears among the captions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, openBrowser, makeVideo, addCourse, lessonsOf, api, eventually, videoState, playerReady, BASE, screenshotAfterEach, tempDir } from './support.mjs';

let app;
let browser;
let page;
let lesson;

const stamp = (t) => `00:00:${String(Math.floor(t)).padStart(2, '0')},${String(Math.round((t % 1) * 1000)).padStart(3, '0')}`;
// Twenty lines of half a second each, more than the panel shows at once.
const WORDS = ['Alpha', 'Bravo', 'Café', 'Delta', 'Echo', 'Foxtrot', 'Golf', 'Hotel', 'India', 'Juliett',
  'Kilo', 'Lima', 'Mike', 'November', 'Oscar', 'Papa', 'Quebec', 'Romeo', 'Sierra', 'Tango'];
const SRT = WORDS.map((word, i) => `${i + 1}\n${stamp(i * 0.5)} --> ${stamp(i * 0.5 + 0.5)}\n${word} line ${i}\n`).join('\n');

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  const work = tempDir();
  makeVideo(path.join(work, 'plain.mp4'), 12);
  fs.writeFileSync(path.join(work, 'track.srt'), SRT);
  const folder = path.join(app.home, 'Transcript Course');
  fs.mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', path.join(work, 'plain.mp4'), '-i', path.join(work, 'track.srt'),
    '-map', '0', '-map', '1', '-c:v', 'copy', '-c:a', 'copy', '-c:s', 'mov_text', '-metadata:s:s:0', 'language=eng',
    '-movflags', '+faststart', path.join(folder, '01 Spoken.mp4')], { stdio: 'ignore' });
  fs.rmSync(work, { recursive: true, force: true });
  const course = await addCourse(folder);
  [lesson] = await lessonsOf(course.id);
  // The background work after the import takes the track out of the video.
  await eventually(async () => (await api('GET', `/api/lesson/${lesson.id}/transcript`)).lines.length === WORDS.length,
    { timeout: 30000, message: 'the transcript made after the import' });
  await page.goto(`${BASE}/#/course/${course.id}/${lesson.id}`);
  await playerReady(page, lesson.id);
});

screenshotAfterEach('transcript', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
});

const panel = () => page.locator('.transcript-panel');
const currentLine = () => page.locator('.transcript-line[aria-current="true"] .transcript-text').textContent();
// Whether the line being spoken lies inside the list's visible part.
const currentInView = () => page.evaluate(() => {
  const list = document.querySelector('.transcript-lines').getBoundingClientRect();
  const row = document.querySelector('.transcript-line[aria-current="true"]').getBoundingClientRect();
  return row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
});

test('every line is listed with its time and the spoken one follows playback', async () => {
  await panel().waitFor({ state: 'visible' });
  assert.equal(await page.locator('.transcript-line').count(), WORDS.length);
  assert.equal(await page.locator('.transcript-line').nth(3).locator('.transcript-time').textContent(), '0:01');
  assert.equal(await currentLine(), 'Alpha line 0');

  await page.keyboard.press('k');
  await eventually(async () => (await videoState(page)).time > 7.2, { message: 'playback past 7.2 s' });
  await page.keyboard.press('k');
  const { time } = await eventually(async () => {
    const state = await videoState(page);
    return state.paused ? state : null;
  }, { message: 'paused' });
  const expected = Math.min(WORDS.length - 1, Math.floor(time / 0.5));
  assert.equal(await currentLine(), `${WORDS[expected]} line ${expected}`);
  assert.ok(await currentInView(), 'the spoken line is scrolled into view');
  assert.deepEqual(browser.errors, []);
});

test('a click on a line seeks the video to its start', async () => {
  await page.locator('.transcript-line', { hasText: 'Bravo line 1' }).click();
  await eventually(async () => Math.abs((await videoState(page)).time - 0.5) < 0.05, { message: 'seeked to 0.5 s' });
  // The mark moves once the seek has landed.
  await eventually(async () => (await currentLine()) === 'Bravo line 1', { message: 'Bravo line 1 marked' });
  await page.locator('.transcript-line', { hasText: 'Tango line 19' }).click();
  await eventually(async () => Math.abs((await videoState(page)).time - 9.5) < 0.05, { message: 'seeked to 9.5 s' });
  await eventually(() => currentInView(), { message: 'the last line in view' });
});

test('the filter finds words of this video without regard to accents or case', async () => {
  await page.locator('#transcript-filter').fill('CAFE');
  const shown = await page.locator('.transcript-line:visible .transcript-text').allTextContents();
  assert.deepEqual(shown, ['Café line 2']);
  assert.match(await page.locator('.transcript-count').textContent(), /^1 of 20 lines$/);
  await page.locator('#transcript-filter').fill('no such words');
  await page.locator('.transcript-none').waitFor({ state: 'visible' });
  await page.locator('#transcript-filter').fill('');
  assert.equal(await page.locator('.transcript-line:visible').count(), WORDS.length);
});

test('the track inside the video is offered among the captions', async () => {
  const track = await eventually(() => page.evaluate(() => {
    const found = [...document.querySelector('video').textTracks].find((t) => t.label === 'Embedded subtitles (eng)');
    return found && found.mode === 'showing' && found.cues && found.cues.length ? { count: found.cues.length, text: found.cues[2].text } : null;
  }), { message: 'the embedded track with its cues' });
  assert.deepEqual(track, { count: WORDS.length, text: 'Café line 2' });
  assert.equal(await page.locator('.captions-toggle').isVisible(), true);
  assert.deepEqual(browser.errors, []);
});
