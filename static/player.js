// The video player: resumes at the saved position, saves the position as the lesson plays,
// remembers speed and volume, offers subtitles from a matching .srt/.vtt resource and from the
// text tracks inside the video file, plays what the engine cannot play through the service's
// converted stream, and says plainly when even that cannot be had.
import { api, mediaUrl } from './api.js';
import { unplayable, needsConversion, missingStreams, createConvertedStream } from './converted-stream.js';
import { inFinalStretch } from './completion.js';
import { WatchTally } from './watch-time.js';
import { h, icon, iconButton, clear, clock, prefs, modal, toastError } from './ui.js';

export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2];
const SAVE_EVERY = 5; // seconds of playback between position saves
const SEEK_STEP = 5;
const JUMP_STEP = 10;

export const SHORTCUTS = [
  ['While a lesson is open', [
    ['Space or K', 'Play or pause'],
    ['J / L', 'Back / forward 10 seconds'],
    ['← / →', 'Back / forward 5 seconds'],
    ['↑ / ↓', 'Volume up / down'],
    ['M', 'Mute or unmute'],
    ['F', 'Full screen'],
    ['C', 'Subtitles on or off'],
    ['< / >', 'Slower / faster'],
    ['0 – 9', 'Jump to 0% – 90% of the video'],
    ['N', 'New note at the current moment'],
    ['Shift + ← / Shift + →', 'Previous / next chapter'],
    ['Shift + N', 'Next lesson'],
    ['Shift + P', 'Previous lesson'],
  ]],
  ['In the library', [
    ['Enter', 'Open the first course found (in the search box)'],
  ]],
  ['Everywhere', [
    ['/', 'Search courses, lessons, notes and videos'],
    ['Ctrl + K', 'Search courses, lessons, notes and videos'],
    ['?', 'Show these shortcuts'],
  ]],
];

const keyCaps = (keys) => keys.split(' ').map((part) => (/^(or|\/|\+|–)$/.test(part) && keys !== '/' ? ` ${part} ` : h('kbd', part)));

export function showShortcuts() {
  if (document.querySelector('dialog.shortcuts')) return;
  modal({
    title: 'Keyboard shortcuts',
    className: 'shortcuts',
    body: [
      SHORTCUTS.map(([group, list]) => h('section.shortcut-group',
        h('h3', group),
        h('dl.shortcut-list', list.map(([keys, what]) => h('div.shortcut', h('dt', keyCaps(keys)), h('dd', what)))))),
      h('p.hint', 'Shortcuts do nothing while you type in a field.'),
    ],
  });
}

// ---- Subtitles ----

// SubRip to WebVTT: a header, "." before the milliseconds, cue numbers kept as identifiers,
// and the formatting that WebVTT does not know (font tags, {\an8} positions) dropped.
export function srtToVtt(text) {
  const lines = String(text).replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n').split('\n');
  const timing = /^\s*(\d{1,2}):(\d{1,2}):(\d{1,2})[,.](\d{1,3})\s*-->\s*(\d{1,2}):(\d{1,2}):(\d{1,2})[,.](\d{1,3})/;
  const stamp = (hh, mm, ss, ms) => `${hh.padStart(2, '0')}:${mm.padStart(2, '0')}:${ss.padStart(2, '0')}.${ms.padEnd(3, '0')}`;
  const out = ['WEBVTT', ''];
  for (const line of lines) {
    const match = timing.exec(line);
    if (match) {
      out.push(`${stamp(match[1], match[2], match[3], match[4])} --> ${stamp(match[5], match[6], match[7], match[8])}`);
    } else {
      // A line of only "-->" inside a cue text would end the cue early in WebVTT.
      out.push(line.replace(/<\/?font[^>]*>/gi, '').replace(/\{\\[^}]*\}/g, '').replace(/-->/g, '→'));
    }
  }
  return `${out.join('\n').replace(/\n{3,}/g, '\n\n').trim()}\n`;
}

function vttText(text) {
  const clean = String(text).replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');
  return clean.startsWith('WEBVTT') ? clean : `WEBVTT\n\n${clean}`;
}

// ---- The player ----

export function createPlayer({ onEnded = () => {}, onWatched = () => {}, onProgress = () => {}, onUnavailable = () => {} } = {}) {
  const video = h('video.video', { controls: true, preload: 'metadata', playsinline: true });
  const overlay = h('div.stage-overlay', { hidden: true });
  const el = h('div.stage', video, overlay);

  let lesson = null;
  let ready = false;
  let lastSaved = 0;
  let tally = new WatchTally(); // time spent watching the current lesson, for the learning record
  let watchedReported = false; // the lesson was reported watched, or was complete when opened
  let loadToken = 0;
  let seekTimer = null;
  let objectUrls = [];
  let upNextTimer = null;
  // The converted stream while the lesson plays through one; its clock is offset from the lesson's.
  let converted = null;
  let decodeChecked = false; // the safety net looked at what the engine decoded
  let playedFrom = null;      // where playback began, for the safety net

  // The lesson's real position and length, whichever way it plays.
  const position = () => (converted ? converted.position() : video.currentTime);
  const length = () => (converted ? converted.duration : video.duration);

  // -- Controls shown in the lesson bar --
  const speedSelect = h('select.speed-select', { id: 'speed', title: 'Playback speed' },
    SPEEDS.map((speed) => h('option', { value: String(speed) }, `${speed}×`)));
  const speedControl = h('label.speed', h('span.visually-hidden', 'Playback speed'), icon('clock'), speedSelect);
  const captionsButton = iconButton('captions', 'Subtitles', { 'aria-pressed': 'false', hidden: true, class: 'captions-toggle' });
  const controls = h('div.player-controls', speedControl, captionsButton);

  // A course may keep a speed of its own, chosen in its settings; the speed picked here then
  // changes that one.
  const speedKey = () => {
    const own = lesson ? `courseSpeed.${lesson.course_id}` : null;
    return own && prefs.get(own, null) !== null ? own : 'speed';
  };
  const speed = () => {
    const stored = Number(prefs.get(speedKey(), 1));
    return SPEEDS.includes(stored) ? stored : 1;
  };
  speedSelect.value = String(speed());
  speedSelect.addEventListener('change', () => setSpeed(Number(speedSelect.value)));
  captionsButton.addEventListener('click', () => toggleCaptions());

  function setSpeed(value) {
    const chosen = SPEEDS.includes(value) ? value : 1;
    prefs.set(speedKey(), chosen);
    speedSelect.value = String(chosen);
    video.defaultPlaybackRate = chosen;
    video.playbackRate = chosen;
  }

  function applyPrefs() {
    const volume = Number(prefs.get('volume', 1));
    video.volume = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 1;
    video.muted = Boolean(prefs.get('muted', false));
    video.defaultPlaybackRate = speed();
    video.playbackRate = speed();
  }

  // -- Saving the position --
  function save({ keepalive = false } = {}) {
    if (!lesson || !ready) return Promise.resolve();
    const t = position();
    const watched = tally.reports();
    if (!Number.isFinite(t) || (Math.abs(t - lastSaved) < 0.25 && !watched.length)) return Promise.resolve();
    lastSaved = t;
    lesson.position = t;
    onProgress(lesson.id, t, Number.isFinite(length()) ? length() : 0);
    const lessonId = lesson.id;
    const counted = tally;
    return api.savePosition(lessonId, Math.round(t * 100) / 100, { keepalive, watched }).then(() => counted.answered(watched), () => {
      // Try again at the next opportunity.
      if (lesson && lesson.id === lessonId) lastSaved = -1;
    });
  }

  video.addEventListener('timeupdate', () => {
    if (!ready || video.paused || video.seeking) return;
    tally.tick(position(), video.playbackRate);
    checkDecoding();
    if (!watchedReported && lesson && inFinalStretch(position(), length())) {
      // Counted as watched now, while the credits may still be running.
      watchedReported = true;
      save();
      onWatched(lesson);
    } else if (Math.abs(position() - lastSaved) >= SAVE_EVERY) {
      save();
    }
  });
  // Playback that starts sets the count going at once; a pause counts the moment since the last
  // tick before it stops.
  video.addEventListener('playing', () => {
    tally.tick(position(), video.playbackRate);
    if (playedFrom === null) playedFrom = video.currentTime;
  });
  video.addEventListener('pause', () => {
    tally.tick(position(), video.playbackRate);
    tally.interrupt();
    save();
  });
  // A jump of the position, or playback that stopped to wait for data, is no watching.
  for (const stop of ['seeking', 'waiting', 'emptied']) video.addEventListener(stop, () => tally.interrupt());
  video.addEventListener('seeked', () => {
    clearTimeout(seekTimer);
    seekTimer = setTimeout(() => save(), 300);
  });
  video.addEventListener('ended', () => {
    // A converted stream cut short is started again where it stopped.
    if (converted && converted.endedEarly() && converted.recover({ ended: true })) return;
    save();
    if (lesson) onEnded(lesson);
  });
  video.addEventListener('ratechange', () => {
    if (ready && SPEEDS.includes(video.playbackRate) && video.playbackRate !== speed()) {
      prefs.set(speedKey(), video.playbackRate);
      speedSelect.value = String(video.playbackRate);
    }
  });
  video.addEventListener('volumechange', () => {
    prefs.set('volume', Math.round(video.volume * 100) / 100);
    prefs.set('muted', video.muted);
  });
  video.addEventListener('play', () => hideOverlay('up-next'));
  video.addEventListener('error', () => {
    if (!lesson || !video.getAttribute('src')) return;
    const failedLesson = lesson;
    const code = video.error ? video.error.code : 0;
    if (converted) {
      // A start reports its own failure; a stream that broke while playing starts again.
      if (!converted.starting) converted.recover();
      return;
    }
    // A file the engine cannot open at all may still play converted.
    if (code === 4) {
      switchToConverted(startPosition ?? video.currentTime, { autoplay: wantsPlay || !video.paused });
      return;
    }
    onUnavailable(failedLesson, code);
  });

  // -- The converted stream --
  let startPosition = null; // where the opening lesson is to begin, until it has begun
  let wantsPlay = false;

  function switchToConverted(at, { autoplay = false } = {}) {
    if (!lesson || converted) return;
    const record = lesson;
    const token = loadToken;
    const failed = () => {
      if (token !== loadToken || lesson !== record) return;
      onUnavailable(record, 4);
    };
    converted = createConvertedStream({ video, lessonId: record.id, duration: Number(record.duration) || 0, onFailed: failed });
    video.controls = false;
    el.classList.add('converted');
    el.dataset.converted = '1';
    el.append(converted.bar);
    converted.start(at, { autoplay }).then(() => {
      if (token !== loadToken || lesson !== record) return;
      startPosition = null;
      ready = true;
      el.dataset.ready = '1';
    }, failed);
  }

  function leaveConverted() {
    if (!converted) return;
    converted.destroy();
    converted = null;
    video.controls = true;
    el.classList.remove('converted');
    delete el.dataset.converted;
  }

  // The safety net: a file whose picture or sound the engine did not decode, some time after
  // playback began, is played converted from where it is.
  function checkDecoding() {
    if (converted || decodeChecked || !lesson || playedFrom === null || video.currentTime - playedFrom < 1.5) return;
    decodeChecked = true;
    // Facts without a container were measured without ffprobe, and name no stream.
    const media = lesson.media && lesson.media.container ? lesson.media : null;
    const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
    const missing = missingStreams({
      frames: quality ? quality.totalVideoFrames : video.webkitDecodedFrameCount,
      width: video.videoWidth,
      audioBytes: video.webkitAudioDecodedByteCount,
      hasAudio: video.mozHasAudio,
    }, { hasPicture: media ? Boolean(media.video_codec) : true, hasSound: Boolean(media && media.audio_codec) });
    if (missing.picture || missing.sound) switchToConverted(video.currentTime, { autoplay: !video.paused });
  }

  const flushHidden = () => save({ keepalive: true });
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') flushHidden();
  };
  window.addEventListener('pagehide', flushHidden);
  document.addEventListener('visibilitychange', onVisibility);
  // The desktop window calls this before it closes and waits for the save to arrive.
  const beforeClose = () => save();
  window.dravikBeforeClose = beforeClose;

  // -- Loading a lesson --
  function resumeAt(record, duration) {
    const position = Number(record.position) || 0;
    const length = Number.isFinite(duration) && duration > 0 ? duration : Number(record.duration) || 0;
    if (position < 1) return 0;
    // A lesson watched to the end, or left in its last stretch, starts over.
    if (record.completed) return 0;
    if (inFinalStretch(position, length)) return 0;
    return position;
  }

  // `start` (seconds), when given, is where this opening begins instead of the saved position.
  // `subtitles` are the files beside the video; `moreSubtitles` may resolve later to further
  // tracks ({ url, label, lang }), those taken out of the video file.
  function load(record, { autoplay = false, start: startAt = null, subtitles = [], moreSubtitles = Promise.resolve([]) } = {}) {
    unload();
    const token = ++loadToken;
    lesson = record;
    ready = false;
    lastSaved = Number(record.position) || 0;
    watchedReported = Boolean(record.completed);
    tally = new WatchTally();
    decodeChecked = false;
    playedFrom = null;
    hideOverlay();
    applyPrefs();
    startPosition = Number.isFinite(startAt) ? Math.max(0, startAt) : resumeAt(record, Number(record.duration) || 0);
    wantsPlay = autoplay;
    attachSubtitles(subtitles, moreSubtitles, token);
    if (needsConversion(unplayable(record.media, (type) => video.canPlayType(type)))) {
      switchToConverted(startPosition, { autoplay });
      return;
    }
    video.src = mediaUrl(record.id);
    video.addEventListener('loadedmetadata', () => {
      if (token !== loadToken || converted) return;
      const start = Number.isFinite(startAt) ? Math.max(0, startAt) : resumeAt(record, video.duration);
      if (start > 0) video.currentTime = start;
      video.defaultPlaybackRate = speed();
      video.playbackRate = speed();
      ready = true;
      el.dataset.ready = '1';
      startPosition = null;
      if (autoplay) {
        const attempt = video.play();
        if (attempt && attempt.catch) attempt.catch(() => {});
      }
    }, { once: true });
  }

  function unload() {
    if (lesson) save();
    loadToken += 1;
    clearTimeout(seekTimer);
    cancelUpNext();
    lesson = null;
    ready = false;
    delete el.dataset.ready;
    video.pause();
    leaveConverted();
    startPosition = null;
    for (const track of [...video.querySelectorAll('track')]) track.remove();
    objectUrls.forEach((url) => URL.revokeObjectURL(url));
    objectUrls = [];
    captionsButton.hidden = true;
    if (video.getAttribute('src')) {
      video.removeAttribute('src');
      video.load();
    }
    hideOverlay();
  }

  // -- Subtitles --
  async function attachSubtitles(beside, more, token) {
    let first = true;
    const list = [...beside, ...(await more.catch(() => []))];
    for (const sub of list) {
      try {
        if (token !== loadToken) return;
        const answer = await fetch(sub.url || mediaUrl(sub.id));
        if (!answer.ok) continue;
        const text = await answer.text();
        if (token !== loadToken) return;
        const vtt = sub.ext === '.srt' ? srtToVtt(text) : vttText(text);
        const url = URL.createObjectURL(new Blob([vtt], { type: 'text/vtt' }));
        objectUrls.push(url);
        const track = h('track', { kind: 'subtitles', label: sub.label, src: url });
        if (sub.lang) track.srclang = sub.lang;
        if (first && prefs.get('captions', true)) track.default = true;
        video.append(track);
        first = false;
      } catch {
        // A subtitle file that cannot be read is simply not offered.
      }
    }
    if (token !== loadToken || first) return;
    captionsButton.hidden = false;
    const on = prefs.get('captions', true);
    // Some engines leave a default track hidden when it is added after the video began loading.
    requestAnimationFrame(() => setCaptions(on));
  }

  function setCaptions(on) {
    const tracks = [...video.textTracks].filter((track) => track.kind === 'subtitles' || track.kind === 'captions');
    tracks.forEach((track, index) => {
      track.mode = on && index === 0 ? 'showing' : 'disabled';
    });
    captionsButton.setAttribute('aria-pressed', String(Boolean(on && tracks.length)));
  }

  function toggleCaptions() {
    if (captionsButton.hidden) return;
    const on = !(captionsButton.getAttribute('aria-pressed') === 'true');
    prefs.set('captions', on);
    setCaptions(on);
  }

  // -- Overlays: up next, messages --
  function showOverlay(kind, content) {
    overlay.dataset.kind = kind;
    clear(overlay).append(content);
    overlay.hidden = false;
  }

  function hideOverlay(kind = null) {
    if (kind && overlay.dataset.kind !== kind) return;
    if (kind === 'up-next' || !kind) cancelUpNext();
    overlay.hidden = true;
    delete overlay.dataset.kind;
    clear(overlay);
  }

  function cancelUpNext() {
    clearInterval(upNextTimer);
    upNextTimer = null;
  }

  function showUpNext(next, go) {
    let left = 5;
    const counter = h('span.countdown', String(left));
    const playNow = h('button.btn.primary', { type: 'button', onclick: () => { hideOverlay(); go(); } }, icon('play'), 'Play now');
    const cancel = h('button.btn', { type: 'button', onclick: () => hideOverlay() }, 'Cancel');
    showOverlay('up-next', h('div.overlay-card.up-next', { role: 'dialog', 'aria-label': 'Up next' },
      h('p.overlay-kicker', 'Up next'),
      h('p.overlay-title', next.title),
      h('p.muted', 'Starting in ', counter, ' s'),
      h('div.overlay-actions', cancel, playNow)));
    cancelUpNext();
    upNextTimer = setInterval(() => {
      left -= 1;
      counter.textContent = String(left);
      if (left <= 0) {
        hideOverlay();
        go();
      }
    }, 1000);
  }

  function showMessage(content) {
    showOverlay('message', h('div.overlay-card.message', content));
  }

  // -- Playback commands --
  function toggle() {
    if (!video.getAttribute('src')) return;
    if (video.paused || video.ended) {
      const attempt = video.play();
      if (attempt && attempt.catch) attempt.catch((error) => { if (error && error.name !== 'AbortError') toastError(error); });
    } else {
      video.pause();
    }
  }

  function seek(t, { play = false } = {}) {
    if (converted) {
      // A stream still starting gives way to one that starts at the new moment.
      converted.seek(t, { play });
      return;
    }
    if (!video.getAttribute('src')) return;
    const go = () => {
      const end = Number.isFinite(video.duration) ? video.duration : Infinity;
      video.currentTime = Math.max(0, Math.min(end, t));
      if (play) {
        const attempt = video.play();
        if (attempt && attempt.catch) attempt.catch(() => {});
      }
    };
    if (ready) go();
    else video.addEventListener('loadedmetadata', () => requestAnimationFrame(go), { once: true });
  }

  function nudge(delta) {
    if (!ready) return;
    seek(position() + delta);
  }

  function fullscreen() {
    const active = document.fullscreenElement || document.webkitFullscreenElement;
    if (active) {
      (document.exitFullscreen || document.webkitExitFullscreen).call(document);
      return;
    }
    const enter = el.requestFullscreen || el.webkitRequestFullscreen;
    if (enter) {
      const result = enter.call(el);
      if (result && result.catch) result.catch(() => {});
    }
  }

  function volume(delta) {
    video.muted = false;
    video.volume = Math.min(1, Math.max(0, Math.round((video.volume + delta) * 100) / 100));
  }

  function stepSpeed(direction) {
    const index = SPEEDS.indexOf(speed());
    setSpeed(SPEEDS[Math.min(SPEEDS.length - 1, Math.max(0, index + direction))]);
  }

  // Keys for the player; the course view decides when they apply. Answers true when handled.
  function handleKey(event) {
    if (!lesson) return false;
    const key = event.key;
    const lower = key.length === 1 ? key.toLowerCase() : key;
    if (key === ' ' || lower === 'k') toggle();
    else if (lower === 'j') nudge(-JUMP_STEP);
    else if (lower === 'l') nudge(JUMP_STEP);
    else if (key === 'ArrowLeft') nudge(-SEEK_STEP);
    else if (key === 'ArrowRight') nudge(SEEK_STEP);
    else if (key === 'ArrowUp') volume(0.1);
    else if (key === 'ArrowDown') volume(-0.1);
    else if (lower === 'm') video.muted = !video.muted;
    else if (lower === 'f') fullscreen();
    else if (lower === 'c') toggleCaptions();
    else if (key === '<' || key === ',') stepSpeed(-1);
    else if (key === '>' || key === '.') stepSpeed(1);
    else if (/^[0-9]$/.test(key) && ready && Number.isFinite(length()) && length() > 0) seek((Number(key) / 10) * length());
    else return false;
    return true;
  }

  return {
    el,
    video,
    controls,
    load,
    unload,
    save,
    seek,
    toggle,
    handleKey,
    // Whether the lesson plays through the converted stream.
    get converted() {
      return Boolean(converted);
    },
    showUpNext,
    showMessage,
    hideOverlay,
    get lessonId() {
      return lesson ? lesson.id : null;
    },
    currentTime() {
      return ready && Number.isFinite(position()) ? position() : null;
    },
    destroy() {
      unload();
      window.removeEventListener('pagehide', flushHidden);
      document.removeEventListener('visibilitychange', onVisibility);
      if (window.dravikBeforeClose === beforeClose) delete window.dravikBeforeClose;
    },
  };
}

// A short line of what a time means in a list of notes: "at 1:23".
export const atTime = (t) => `at ${clock(t)}`;
