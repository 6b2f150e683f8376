// Time actually spent watching, as the learning record counts it: wall-clock time while the
// video plays, never more than the playback itself moved (a stall or a hidden tab adds nothing)
// and never a jump of the position (seeking restarts the count). Time is kept per local date,
// so playback across midnight counts on both days, and handed out as reports that each carry
// an id of their own: a report is sent again until a save is answered, and the service counts
// each id once, so a retried or doubled save never counts twice.

// The learner's local date, YYYY-MM-DD.
export function localDay(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// A gap between two ticks longer than this is a pause of the page (a sleeping computer, a
// frozen tab), not playback.
const LONGEST_TICK = 3;

const newId = () => (crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`).replace(/[^A-Za-z0-9-]/g, '');

export class WatchTally {
  constructor({ now = () => performance.now(), today = () => new Date() } = {}) {
    this.now = now;
    this.today = today;
    this.last = null;     // { wall, media } of the last tick of continuous playback
    this.pending = new Map();  // day -> seconds not yet in a report
    this.unanswered = [];      // reports sent and not yet answered
  }

  // Called as playback moves (timeupdate); `rate` is the playback speed.
  tick(mediaTime, rate = 1) {
    const wall = this.now() / 1000;
    if (this.last) {
      const byClock = wall - this.last.wall;
      const byPlayback = (mediaTime - this.last.media) / (rate > 0 ? rate : 1);
      if (byClock > 0 && byClock <= LONGEST_TICK && byPlayback > 0) this.add(Math.min(byClock, byPlayback + 0.25));
    }
    this.last = { wall, media: mediaTime };
  }

  // Playback stopped or jumped: the next tick starts a new stretch.
  interrupt() {
    this.last = null;
  }

  add(seconds) {
    const day = localDay(this.today());
    this.pending.set(day, (this.pending.get(day) || 0) + seconds);
  }

  // The reports for a save: every one not yet answered, plus the time gathered since.
  reports() {
    for (const [day, seconds] of this.pending) {
      const rounded = Math.round(seconds * 100) / 100;
      if (rounded > 0) this.unanswered.push({ id: newId(), day, seconds: rounded });
    }
    this.pending.clear();
    return this.unanswered.slice(0, 100);
  }

  // The service counted these.
  answered(reports) {
    const done = new Set(reports.map((report) => report.id));
    this.unanswered = this.unanswered.filter((report) => !done.has(report.id));
  }
}
