// Watched time as the learning record counts it: playback only, per local day, each report
// counted once however often it is sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'America/New_York';
const { WatchTally, localDay } = await import('../../static/watch-time.js');

function clockedTally(start) {
  let wall = 0;
  let date = new Date(start);
  const tally = new WatchTally({ now: () => wall * 1000, today: () => date });
  const play = (seconds, { rate = 1, from = null } = {}) => {
    // Ticks every quarter second of wall time, the media moving rate times as fast.
    let media = from ?? (tally.last ? tally.last.media : 0);
    for (let i = 0; i < seconds * 4; i += 1) {
      tally.tick(media, rate);
      wall += 0.25;
      media += 0.25 * rate;
      date = new Date(date.getTime() + 250);
    }
    tally.tick(media, rate);
  };
  return { tally, play, wait: (seconds) => { wall += seconds; date = new Date(date.getTime() + seconds * 1000); } };
}

const total = (reports) => Math.round(reports.reduce((sum, report) => sum + report.seconds, 0) * 10) / 10;

test('play, pause, seek and replay count only the time played', () => {
  const { tally, play, wait } = clockedTally('2026-05-04T10:00:00-04:00');
  play(3);
  tally.interrupt();  // pause
  wait(60);
  play(2, { from: 40 });  // after a seek forward: the jump itself adds nothing
  tally.interrupt();
  play(2, { from: 0 });   // replay from the start counts again
  play(4, { rate: 2 });   // at double speed, four seconds of the learner's time
  const reports = tally.reports();
  assert.equal(total(reports), 11);
  assert.deepEqual(reports.map((report) => report.day), ['2026-05-04']);
});

test('a stall or a frozen page adds nothing', () => {
  const { tally, play, wait } = clockedTally('2026-05-04T10:00:00-04:00');
  play(2);
  wait(30);  // the page slept; the media did not move in between
  play(2);
  assert.equal(total(tally.reports()), 4);
});

test('playback across local midnight counts on both days', () => {
  assert.equal(localDay(new Date('2026-05-05T03:59:00Z')), '2026-05-04');
  const { tally, play } = clockedTally('2026-05-04T23:59:58-04:00');
  play(5);
  const reports = tally.reports();
  assert.deepEqual(reports.map((report) => report.day), ['2026-05-04', '2026-05-05']);
  assert.equal(total(reports), 5);
});

test('a report is sent again until answered, and not after', () => {
  const { tally, play } = clockedTally('2026-05-04T10:00:00-04:00');
  play(2);
  const first = tally.reports();
  play(3);
  const second = tally.reports();  // the first save has not been answered yet
  assert.equal(second[0].id, first[0].id);
  assert.equal(second.length, 2);
  tally.answered(first);
  const third = tally.reports();
  assert.deepEqual(third.map((report) => report.id), [second[1].id]);
  tally.answered(third);
  assert.deepEqual(tally.reports(), []);
});
