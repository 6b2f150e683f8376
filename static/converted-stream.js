// Videos the engine cannot play as they are: which ones (from the codecs the service measured,
// and as a safety net from what the engine decoded once playback began), and playing them
// through the service's converted stream. That stream begins at the moment asked for, so its
// own clock starts at 0 there: the lesson's real position is the stream's start plus its
// clock, and the bar under the picture shows and seeks in the lesson's real length.
import { api, playUrl } from './api.js';
import { h, icon, clock } from './ui.js';

// Containers every engine the page runs in opens whatever its answer to a container type says
// (Chromium answers "" for QuickTime, yet plays it with its MP4 reader).
const OPENED_CONTAINERS = new Set(['mov,mp4,m4a,3gp,3g2,mj2', 'matroska,webm']);
// The media type to ask about for each other container, by ffprobe's first format name.
// Engines name some containers differently, so each has the names to try.
const CONTAINER_TYPES = {
  mpegts: ['video/mp2t', 'video/mpegts', 'video/x-mpegts'], avi: ['video/x-msvideo', 'video/avi'],
  asf: ['video/x-ms-wmv', 'video/x-ms-asf'], flv: ['video/x-flv'],
  mpeg: ['video/mpeg'], mpegvideo: ['video/mpeg'], ogg: ['video/ogg'],
};
// How to ask about each codec (ffprobe's names); a codec not named here counts as unplayable.
const VIDEO_TYPES = {
  h264: 'video/mp4; codecs="avc1.42E01E"', hevc: 'video/mp4; codecs="hvc1.1.6.L93.B0"',
  av1: 'video/mp4; codecs="av01.0.05M.08"', vp9: 'video/webm; codecs="vp9"', vp8: 'video/webm; codecs="vp8"',
  mpeg4: 'video/mp4; codecs="mp4v.20.8"', theora: 'video/ogg; codecs="theora"',
};
const AUDIO_TYPES = {
  aac: 'audio/mp4; codecs="mp4a.40.2"', mp3: 'audio/mpeg', opus: 'audio/webm; codecs="opus"',
  vorbis: 'audio/webm; codecs="vorbis"', flac: 'audio/flac', ac3: 'audio/mp4; codecs="ac-3"',
  eac3: 'audio/mp4; codecs="ec-3"', pcm_s16le: 'audio/wav',
};

// What the engine cannot play of a file with these media facts ({ container, video_codec,
// audio_codec }): { container, picture, sound }, each true when it cannot. Nothing when the file
// was not measured, or measured without ffprobe (no container named). `canPlayType` is the video
// element's.
export function unplayable(media, canPlayType) {
  if (!media || !media.container) return null;
  const plays = (type) => Boolean(type) && canPlayType(type) !== '';
  const container = String(media.container || '');
  const claimed = (CONTAINER_TYPES[container.split(',')[0]] || []).some(plays);
  const opened = OPENED_CONTAINERS.has(container) || claimed;
  // A codec with no question to ask counts as unplayable, except in a container the engine
  // itself claims to open: an engine that claims MPEG-TS or ASF (the window's, whose demuxers
  // and decoders come as sets) plays their usual codecs, and the safety net is there if not.
  const codecPlays = (types, codec) => (types[codec] ? plays(types[codec]) : claimed);
  const videoCodec = String(media.video_codec || '');
  const audioCodec = String(media.audio_codec || '');
  return {
    container: !opened,
    picture: Boolean(videoCodec) && !codecPlays(VIDEO_TYPES, videoCodec),
    sound: Boolean(audioCodec) && !codecPlays(AUDIO_TYPES, audioCodec),
  };
}

export const needsConversion = (verdict) => Boolean(verdict && (verdict.container || verdict.picture || verdict.sound));

// The safety net, a while after playback began: which stream the file has but the engine did not
// decode. `frames` are decoded pictures, `width` the picture's width, `audioBytes` decoded sound
// (undefined where the engine does not count it) and `hasAudio` an engine's own verdict (Firefox),
// undefined elsewhere.
export function missingStreams({ frames, width, audioBytes, hasAudio }, { hasPicture, hasSound }) {
  return {
    picture: Boolean(hasPicture) && (frames === 0 || width === 0),
    sound: Boolean(hasSound) && (audioBytes === 0 || hasAudio === false),
  };
}

// How to show the real moment `target` of a converted stream that began at `offset`, holds the
// `buffered` ranges and can seek in the `seekable` ones ([[start, end]] on its own clock): where
// it both holds and can seek, the stream seeks itself (`local` is the moment on its clock);
// anywhere else it starts again there. (Chromium seeks in no stream it receives as it is made.)
export function seekPlan({ target, duration, offset, buffered, seekable = buffered }) {
  const end = Number(duration) > 0 ? Number(duration) : Infinity;
  const at = Math.min(end, Math.max(0, Number(target) || 0));
  const local = at - offset;
  const within = (ranges) => ranges.some(([start, stop]) => local >= start && local <= stop);
  return local >= 0 && within(buffered) && within(seekable) ? { restart: false, at, local } : { restart: true, at };
}

// The video element's buffered ranges as [[start, end]].
const rangesOf = (ranges) => Array.from({ length: ranges.length }, (_, i) => [ranges.start(i), ranges.end(i)]);

// A stream that ends this far before the real end was cut short (by a seek in another tab of
// the same lesson, or a connection that broke), not finished.
const EARLY_END = 1.5;
// Restarts after errors or early ends without playback in between, before the page gives up.
const MOST_RETRIES = 2;

// Plays the lesson through the converted stream in `video`. `duration` is the lesson's real
// length; `onFailed` is called when the stream cannot be had (no ffmpeg, a file gone) or keeps
// failing. The returned object's `bar` is the control bar to show in place of the engine's.
export function createConvertedStream({ video, lessonId, duration = 0, onFailed = () => {} }) {
  let offset = 0;
  let length = Number(duration) || 0;
  let token = 0;
  let retries = 0;
  let dragging = false;
  let destroyed = false;
  let starting = 0; // starts under way; their own failures are theirs to report

  const playButton = h('button.btn.icon-only.converted-play', { type: 'button', 'aria-label': 'Play', title: 'Play' }, icon('play'));
  const seekBar = h('input.converted-seek', { type: 'range', min: '0', max: String(length || 0), step: '0.1', value: '0', 'aria-label': 'Position' });
  const timeText = h('span.converted-time', '0:00');
  const bar = h('div.converted-bar', playButton, seekBar, timeText);

  const position = () => offset + (Number.isFinite(video.currentTime) ? video.currentTime : 0);

  // Subtitles are timed on the lesson's clock and shown on the stream's: every cue is moved by
  // the stream's start, from its own times kept aside, so that moving it again is exact.
  const cueTimes = new WeakMap();
  function alignCues(by = offset) {
    for (const track of video.textTracks) {
      if (!track.cues) continue;
      for (const cue of track.cues) {
        if (!cueTimes.has(cue)) cueTimes.set(cue, [cue.startTime, cue.endTime]);
        const [from, to] = cueTimes.get(cue);
        // Cues before the stream's start fall before 0, where they never show.
        cue.startTime = from - by;
        cue.endTime = to - by;
      }
    }
  }
  const realign = () => alignCues();

  function render() {
    if (destroyed) return;
    const paused = video.paused || video.ended;
    playButton.replaceChildren(icon(paused ? 'play' : 'pause'));
    playButton.setAttribute('aria-label', paused ? 'Play' : 'Pause');
    playButton.title = playButton.getAttribute('aria-label');
    seekBar.max = String(length || 0);
    const shown = dragging ? Number(seekBar.value) : position();
    if (!dragging) seekBar.value = String(shown);
    timeText.textContent = length ? `${clock(shown)} / ${clock(length)}` : clock(shown);
  }

  const play = () => {
    const attempt = video.play();
    if (attempt && attempt.catch) attempt.catch(() => {});
  };

  // Starts the stream again at the real moment `at`; resolves once it can play there.
  let latest = Promise.resolve(); // the newest start; an older one that gives way resolves with it

  async function start(at, { autoplay = false } = {}) {
    starting += 1;
    const run = begin(at, { autoplay });
    latest = run;
    try {
      await run;
    } finally {
      starting -= 1;
    }
  }

  async function begin(at, { autoplay }) {
    const mine = ++token;
    const answer = await api.playStart(lessonId, at);
    if (destroyed) return undefined;
    if (mine !== token) return latest;
    offset = Number(answer.start) || 0;
    if (Number(answer.duration) > 0 && !length) length = Number(answer.duration);
    const local = Math.max(0, at - offset);
    video.src = playUrl(lessonId, offset);
    alignCues();
    await new Promise((resolve, reject) => {
      const loaded = () => { video.removeEventListener('error', failed); resolve(); };
      const failed = () => { video.removeEventListener('loadedmetadata', loaded); reject(new Error('stream')); };
      video.addEventListener('loadedmetadata', loaded, { once: true });
      video.addEventListener('error', failed, { once: true });
    });
    if (destroyed) return undefined;
    if (mine !== token) return latest;
    // A copied picture begins at the key frame before the moment (half a second at most); an
    // engine that seeks in the stream goes the rest of the way.
    if (local > 0.05 && rangesOf(video.seekable).some(([from, to]) => local >= from && local <= to)) video.currentTime = local;
    if (autoplay) play();
    render();
  }

  function seek(target, { play: andPlay = false } = {}) {
    const plan = seekPlan({ target, duration: length, offset, buffered: rangesOf(video.buffered), seekable: rangesOf(video.seekable) });
    const keepPlaying = andPlay || !video.paused;
    if (!plan.restart) {
      video.currentTime = plan.local;
      if (andPlay) play();
      return Promise.resolve();
    }
    return start(plan.at, { autoplay: keepPlaying }).catch(() => onFailed());
  }

  // A stream that broke or ended early starts again where it stopped, a few times at most; then
  // a broken one is given up, and one that keeps ending early is taken as ended (a file whose
  // streams are shorter than its stated length). False when nothing was done.
  function recover({ ended = false } = {}) {
    if (destroyed || !video.getAttribute('src')) return false;
    if (retries >= MOST_RETRIES) {
      if (ended) return false;
      onFailed();
      return true;
    }
    retries += 1;
    start(position(), { autoplay: true }).catch(() => onFailed());
    return true;
  }

  playButton.addEventListener('click', () => (video.paused || video.ended ? play() : video.pause()));
  seekBar.addEventListener('input', () => { dragging = true; render(); });
  seekBar.addEventListener('change', () => {
    dragging = false;
    seek(Number(seekBar.value));
  });
  const onPlaying = () => { retries = 0; };
  for (const event of ['timeupdate', 'play', 'pause', 'seeked', 'loadedmetadata']) video.addEventListener(event, render);
  video.addEventListener('playing', onPlaying);
  // Tracks that arrive or are switched on later bring cues on the lesson's clock.
  video.addEventListener('load', realign, true);
  video.textTracks.addEventListener('change', realign);

  return {
    bar,
    start,
    seek,
    recover,
    position,
    get duration() { return length; },
    get offset() { return offset; },
    get starting() { return starting > 0; },
    // Whether an end of the stream is the end of the lesson.
    endedEarly() { return length > 0 && position() < length - EARLY_END; },
    destroy() {
      destroyed = true;
      token += 1;
      for (const event of ['timeupdate', 'play', 'pause', 'seeked', 'loadedmetadata']) video.removeEventListener(event, render);
      video.removeEventListener('playing', onPlaying);
      video.removeEventListener('load', realign, true);
      video.textTracks.removeEventListener('change', realign);
      alignCues(0);
      bar.remove();
    },
  };
}
