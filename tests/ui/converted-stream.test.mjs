// Files the engine cannot play as they are play through the converted stream: which files need
// it, where a seek lands, and in Chromium four such files (MPEG-TS with MPEG-2, AVI with MPEG-4
// Part 2 and MP3, HEVC in MP4, H.264 with AC3 in Matroska) play with picture and sound, seek
// past what was sent to the moment asked for, and save real positions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { unplayable, needsConversion, missingStreams, seekPlan } from '../../static/converted-stream.js';
import { startApp, openBrowser, addCourse, lessonsOf, api, eventually, tempDir, BASE, screenshotAfterEach } from './support.mjs';

// ---- Which files convert ----

// What Debian's Chromium answers (checked with canPlayType): no HEVC, no AC3, no MPEG-4 Part 2,
// no MPEG-TS or AVI; Matroska "maybe", QuickTime "".
const CHROMIUM = new Set(['video/mp4; codecs="avc1.42E01E"', 'video/mp4; codecs="av01.0.05M.08"', 'video/webm; codecs="vp9"',
  'video/webm; codecs="vp8"', 'audio/mp4; codecs="mp4a.40.2"', 'audio/mpeg', 'audio/webm; codecs="opus"',
  'audio/webm; codecs="vorbis"', 'audio/flac', 'video/x-matroska']);
const chromium = (type) => (CHROMIUM.has(type) ? 'probably' : '');

test('a file converts when its container, picture or sound is one the engine cannot play', () => {
  const MP4 = 'mov,mp4,m4a,3gp,3g2,mj2';
  const MKV = 'matroska,webm';
  const cases = [
    // [container, video, audio, { container, picture, sound }]
    [MP4, 'h264', 'aac', { container: false, picture: false, sound: false }],
    [MKV, 'vp9', 'opus', { container: false, picture: false, sound: false }],
    [MP4, 'hevc', 'aac', { container: false, picture: true, sound: false }],
    [MKV, 'h264', 'ac3', { container: false, picture: false, sound: true }],
    ['mpegts', 'mpeg2video', 'mp2', { container: true, picture: true, sound: true }],
    ['avi', 'mpeg4', 'mp3', { container: true, picture: true, sound: false }],
    ['asf', 'wmv2', 'wmav2', { container: true, picture: true, sound: true }],
    ['flv', 'h264', 'aac', { container: true, picture: false, sound: false }],
    [MP4, 'h264', '', { container: false, picture: false, sound: false }],   // no sound at all
    [MP4, '', 'mp3', { container: false, picture: false, sound: false }],    // no picture at all
    [MP4, 'h263', 'aac', { container: false, picture: true, sound: false }], // a codec with no question to ask
  ];
  for (const [container, video, audio, expected] of cases) {
    const verdict = unplayable({ container, video_codec: video, audio_codec: audio }, chromium);
    assert.deepEqual(verdict, expected, `${container} ${video} ${audio}`);
    assert.equal(needsConversion(verdict), Object.values(expected).some(Boolean));
  }
  // Not measured yet: plays as it is, and the safety net watches it.
  // An engine that claims MPEG-TS, ASF and FLV itself (the window's) plays them as they are.
  const windowEngine = (type) => (['video/mp2t', 'video/x-ms-wmv', 'video/x-flv'].includes(type) ? 'maybe' : chromium(type));
  for (const [container, video, audio] of [['mpegts', 'mpeg2video', 'mp2'], ['asf', 'wmv2', 'wmav2'], ['flv', 'flv1', 'mp3']])
    assert.equal(needsConversion(unplayable({ container, video_codec: video, audio_codec: audio }, windowEngine)), false, container);
  assert.equal(unplayable(null, chromium), null);
  assert.equal(unplayable({ container: '', video_codec: '', audio_codec: '' }, chromium), null);
  assert.equal(needsConversion(null), false);
});

test('the safety net finds a picture or a sound the engine did not decode', () => {
  const both = { hasPicture: true, hasSound: true };
  const cases = [
    // [engine counts, the file's streams, missing]
    [{ frames: 40, width: 320, audioBytes: 9000 }, both, { picture: false, sound: false }],
    [{ frames: 0, width: 320, audioBytes: 9000 }, both, { picture: true, sound: false }],   // HEVC: sound over black
    [{ frames: 40, width: 0, audioBytes: 9000 }, both, { picture: true, sound: false }],
    [{ frames: 40, width: 320, audioBytes: 0 }, both, { picture: false, sound: true }],     // AC3: picture, no sound
    [{ frames: 40, width: 320, audioBytes: 0 }, { hasPicture: true, hasSound: false }, { picture: false, sound: false }],
    [{ frames: 40, width: 320, hasAudio: false }, both, { picture: false, sound: true }],   // Firefox's own verdict
    [{ frames: 40, width: 320 }, both, { picture: false, sound: false }],                  // sound not counted: no verdict
  ];
  for (const [counts, streams, expected] of cases) assert.deepEqual(missingStreams(counts, streams), expected, JSON.stringify(counts));
});

test('a seek inside what the stream holds stays in it; anywhere else starts the stream again there', () => {
  const stream = { duration: 600, offset: 100, buffered: [[0, 30]] };
  const cases = [
    // [target, plan]
    [110, { restart: false, at: 110, local: 10 }],
    [130, { restart: false, at: 130, local: 30 }],
    [131, { restart: true, at: 131 }],   // past what was sent
    [99, { restart: true, at: 99 }],     // before the stream's start
    [-5, { restart: true, at: 0 }],
    [900, { restart: true, at: 600 }],   // clamped to the real length
  ];
  for (const [target, plan] of cases) assert.deepEqual(seekPlan({ ...stream, target }), plan, String(target));
  assert.deepEqual(seekPlan({ target: 50, duration: 0, offset: 0, buffered: [] }), { restart: true, at: 50 });
  // Chromium holds the data but seeks nowhere in a stream it receives as it is made.
  assert.deepEqual(seekPlan({ ...stream, seekable: [[0, 0]], target: 110 }), { restart: true, at: 110 });
});

// ---- In Chromium ----

const LENGTH = 24;
// The picture's brightness tells the moment it shows: luma 16 + 9 per second.
const LUMA_PER_SECOND = 9;
const CLIPS = [
  { file: '01 Broadcast.ts', args: ['-c:v', 'mpeg2video', '-q:v', '3', '-c:a', 'mp2'] },
  { file: '02 Capture.avi', args: ['-c:v', 'mpeg4', '-q:v', '3', '-c:a', 'libmp3lame'] },
  { file: '03 Phone.mp4', args: ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-tag:v', 'hvc1', '-c:a', 'aac'] },
  // The picture is copied from the start; a key frame every 5 seconds, so the seek lands between
  // two, too far from the one before to start there.
  { file: '04 Film.mkv', args: ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '125', '-c:a', 'ac3'] },
];

let app;
let browser;
let page;
let course;
let lessons;
let media;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = browser.page;
  // Outside the application's folders, which go with it when a test starts it again.
  media = tempDir('dz-formats-');
  const folder = path.join(media, 'Formats Course');
  fs.mkdirSync(folder, { recursive: true });
  const source = path.join(media, 'clock.mkv');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `nullsrc=s=160x90:r=25,geq=lum='16+${LUMA_PER_SECOND}*T':cb=128:cr=128`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(LENGTH), '-c:v', 'ffv1', '-c:a', 'pcm_s16le', source], { stdio: 'ignore' });
  // Subtitles beside the first clip, one cue every 2 seconds, timed on the lesson's clock.
  const cues = Array.from({ length: LENGTH / 2 }, (_, i) => {
    const stamp = (s) => `00:00:${String(s).padStart(2, '0')},000`;
    return `${i + 1}\n${stamp(2 * i)} --> ${stamp(2 * i + 2)}\nsecond ${2 * i}\n`;
  });
  fs.writeFileSync(path.join(folder, `${path.parse(CLIPS[0].file).name}.srt`), cues.join('\n'));
  for (const clip of CLIPS) {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', source, '-pix_fmt', 'yuv420p', ...clip.args, path.join(folder, clip.file)], { stdio: 'ignore' });
  }
  course = await addCourse(folder);
  lessons = (await lessonsOf(course.id)).filter((lesson) => lesson.kind === 'video');
  assert.equal(lessons.length, CLIPS.length);
  // The codecs are measured with the durations; the page decides from them.
  await eventually(async () => {
    const records = await Promise.all(lessons.map((lesson) => api('GET', `/api/lesson/${lesson.id}`)));
    return records.every(({ lesson }) => lesson.duration > 0 && lesson.media);
  }, { timeout: 30000, message: 'codecs measured' });
});

screenshotAfterEach('converted-stream', () => page);

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (media) fs.rmSync(media, { recursive: true, force: true });
});

// The page's view of a converted lesson: the real position and length from its bar, the stream
// it plays, what the engine decoded, and the moment the picture shows by its brightness.
const converted = () => page.evaluate(({ lumaPerSecond }) => {
  const stage = document.querySelector('.stage');
  const video = document.querySelector('video');
  const bar = document.querySelector('.converted-seek');
  if (!stage || !video || !bar || stage.dataset.converted !== '1') return null;
  let shown = null;
  if (video.readyState >= 2 && video.videoWidth) {
    const canvas = document.createElement('canvas');
    canvas.width = 16;
    canvas.height = 9;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0, 16, 9);
    const red = context.getImageData(8, 4, 1, 1).data[0];
    // Limited-range luma to RGB: 0 at luma 16, 255 at 235.
    shown = (red * 219) / 255 / lumaPerSecond;
  }
  return {
    ready: stage.dataset.ready === '1',
    position: Number(bar.value),
    length: Number(bar.max),
    src: video.getAttribute('src') || '',
    paused: video.paused,
    seeking: video.seeking,
    bufferedEnd: video.buffered.length ? video.buffered.end(video.buffered.length - 1) : 0,
    frames: video.getVideoPlaybackQuality().totalVideoFrames,
    cue: [...video.textTracks].flatMap((track) => [...(track.activeCues || [])].map((cue) => cue.text))[0] || null,
    audioBytes: video.webkitAudioDecodedByteCount,
    shown,
  };
}, { lumaPerSecond: LUMA_PER_SECOND });

const streamStart = (src) => Number(new URL(src, BASE).searchParams.get('t'));

for (const [index, clip] of CLIPS.entries()) {
  test(`${clip.file}: plays converted, seeks past what was sent to the moment asked for, and saves the real position`, async () => {
    const lesson = lessons[index];
    await page.goto(`${BASE}/#/course/${course.id}/${lesson.id}`);
    const opened = await eventually(async () => {
      const state = await converted();
      return state && state.ready && state.src.includes(`/media/play/${lesson.id}`) ? state : null;
    }, { message: `${clip.file} playing through the converted stream` });
    assert.ok(Math.abs(opened.length - LENGTH) < 0.5, `the bar shows the real length, not the stream's: ${opened.length}`);
    assert.equal(opened.position, 0);

    // Paused after loading, the page has only the stream's beginning: 70% lies past it.
    const target = 0.7 * opened.length;
    assert.ok(opened.bufferedEnd < target, `the stream holds only its beginning (${opened.bufferedEnd} s)`);
    await page.locator('.stage video').focus();
    await page.keyboard.press('7');
    const landed = await eventually(async () => {
      const state = await converted();
      return state && state.ready && !state.seeking && streamStart(state.src) > 0 && state.shown !== null ? state : null;
    }, { message: 'the stream started again near the target' });
    const start = streamStart(landed.src);
    assert.ok(Math.abs(start - target) < 0.01, `the stream begins at the target: ${start}`);
    assert.ok(Math.abs(landed.position - target) < 1, `the page shows the target: ${landed.position}`);
    assert.ok(Math.abs(landed.shown - target) < 1, `the picture shows the target: ${landed.shown}`);

    // Playback: the picture moves on with the position, and sound is decoded.
    await page.keyboard.press('k');
    const played = await eventually(async () => {
      const state = await converted();
      return state && !state.paused && state.position > target + 1.5 && state.frames > 0 && state.audioBytes > 0 ? state : null;
    }, { message: `${clip.file} playing with picture and sound` });
    assert.ok(Math.abs(played.shown - played.position) < 1, `picture ${played.shown} at position ${played.position}`);
    if (index === 0) {
      // The subtitle shown is the one of the real moment, not of the stream's own clock.
      const { cue, position } = await converted();
      const around = [position - 0.3, position + 0.3].map((t) => `second ${2 * Math.floor(t / 2)}`);
      assert.ok(around.includes(cue), `"${cue}" at ${position}`);
    }

    await page.keyboard.press('k');
    const paused = await eventually(async () => {
      const state = await converted();
      return state && state.paused ? state : null;
    }, { message: 'paused' });
    const saved = await eventually(async () => {
      const { lesson: record } = await api('GET', `/api/lesson/${lesson.id}`);
      return Math.abs(record.position - paused.position) < 0.3 ? record.position : null;
    }, { message: `the real position ${paused.position} saved` });
    assert.ok(saved > target, `saved ${saved}, past the target`);
  });
}

// The application again with `env`, and a course of the one clip; its folder is removed after.
async function restartWithOneClip(env, clip) {
  const kept = tempDir('dz-one-clip-');
  fs.copyFileSync(path.join(media, 'Formats Course', clip.file), path.join(kept, clip.file));
  await app.stop();
  app = null;
  app = await startApp({ env });
  const alone = await addCourse(kept, 'One clip');
  const [lesson] = await lessonsOf(alone.id);
  await eventually(async () => (await api('GET', `/api/lesson/${lesson.id}`)).lesson.duration > 0, { message: 'duration measured' });
  return { course: alone, lesson, remove: () => fs.rmSync(kept, { recursive: true, force: true }) };
}

test('without ffmpeg, a file that needs converting shows the message for a file the player cannot play', async () => {
  // ffprobe still measures the codecs, so the page knows the file needs converting.
  const { course: alone, lesson, remove } = await restartWithOneClip({ DRAVIK_FFMPEG: '/nonexistent/ffmpeg' }, CLIPS[0]);
  try {
    await eventually(async () => (await api('GET', `/api/lesson/${lesson.id}`)).lesson.media, { message: 'codecs measured' });
    await page.goto(`${BASE}/#/course/${alone.id}/${lesson.id}`);
    const overlay = page.locator('.stage-overlay');
    await overlay.getByText("This video can't be played here").waitFor();
    assert.match(await overlay.textContent(), /format \(TS\) isn't supported by the built-in player/);
  } finally {
    remove();
  }
});

test('codecs not measured: the safety net finds the picture the engine did not show and converts', async () => {
  // Without ffprobe the duration comes from ffmpeg's report and nothing says the file is HEVC.
  const { course: alone, lesson, remove } = await restartWithOneClip({ DRAVIK_FFPROBE: '/nonexistent/ffprobe' }, CLIPS[2]);
  try {
    const { media: facts } = (await api('GET', `/api/lesson/${lesson.id}`)).lesson;
    assert.ok(!facts || !facts.video_codec, 'nothing names the codecs');
    await page.goto(`${BASE}/#/course/${alone.id}/${lesson.id}`);
    await page.locator('.stage video').focus();
    await page.keyboard.press('k');
    // The engine refuses the file at once, or plays its sound over a black picture until the
    // safety net looks; either way the converted stream takes over, playing or paused.
    const switched = await eventually(async () => {
      const state = await converted();
      return state && state.ready ? state : null;
    }, { message: 'the converted stream in place of the file' });
    if (switched.paused) await page.keyboard.press('k');
    const playing = await eventually(async () => {
      const state = await converted();
      return state && state.ready && !state.paused && state.frames > 0 && state.shown !== null && state.position > switched.position + 1 ? state : null;
    }, { message: 'playing converted after the native picture stayed black' });
    assert.ok(Math.abs(playing.shown - playing.position) < 1, `picture ${playing.shown} at position ${playing.position}`);
  } finally {
    remove();
  }
});
