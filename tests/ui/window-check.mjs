// Drives the application's own window (WebKitGTK under Xvfb) from the keyboard like a person:
// the empty library's folder field has the focus, so typing a path and Enter adds the course;
// the new card's Start button has the focus, so Enter plays it. The position that the page
// saves, read back through the service, proves that the video played. The lesson's id and that
// first saved position go to the result file, for checking what closing the window saves.
// Usage: node window-check.mjs <port> <course folder> <screenshot file> <result file>
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { serviceAt, xdotool, waitFor, fail, sleep, addCourseByTyping } from './window-driver.mjs';

const [port, folder, screenshotFile, resultFile] = process.argv.slice(2);
const get = serviceAt(port);

try {
  const course = await addCourseByTyping(get, folder);
  if (!course) fail(screenshotFile, 'typing the folder path into the window did not add the course');

  const first = course.lessons.find((lesson) => lesson.kind === 'video');
  await sleep(800);
  xdotool('key', 'Return'); // "Start" on the new card has the focus

  const position = await waitFor('a saved position past 2 s', async () => {
    const { lesson } = await get(`/api/lesson/${first.id}`);
    return lesson.position >= 2 ? lesson.position : null;
  }, 45000).catch(() => null);
  if (position === null) fail(screenshotFile, 'the page saved no playback position: the video did not play in the window');
  writeFileSync(resultFile, `${first.id} ${position}\n`);
  execFileSync('import', ['-window', 'root', screenshotFile]);
  console.log(`window played "${first.title}" to ${position.toFixed(2)} s; screenshot ${screenshotFile}`);
} catch (error) {
  fail(screenshotFile, error.message);
}
