// When a video counts as watched: once playback reaches 95% of it or fewer than 20 seconds are
// left, whichever comes first, so closing credits and outros need not be sat through. The
// 20-second rule applies only from 40 seconds on: in a shorter clip it would mark the lesson
// done before half of it was seen (at once, in a clip under 20 seconds).
const SHARE = 0.95;
const SECONDS_LEFT = 20;
const SHORTEST_FOR_SECONDS_LEFT = 2 * SECONDS_LEFT;

// The moment from which the video counts as watched, or null when its length is unknown.
export function finalStretchStart(duration) {
  const length = Number(duration);
  if (!Number.isFinite(length) || length <= 0) return null;
  const byShare = length * SHARE;
  return length >= SHORTEST_FOR_SECONDS_LEFT ? Math.min(byShare, length - SECONDS_LEFT) : byShare;
}

export function inFinalStretch(position, duration) {
  const start = finalStretchStart(duration);
  const at = Number(position);
  return start !== null && Number.isFinite(at) && at >= start;
}
