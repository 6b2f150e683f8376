// Plays a course of one short clip per container and codec in the application's own window:
// the first starts from its card, and each that ends hands over to the next. Every lesson must
// end up completed, which the page records only once playback reached the clip's last stretch.
// Usage: node window-formats.mjs <port> <course folder> <screenshot file>
import { execFileSync } from 'node:child_process';
import { serviceAt, xdotool, waitFor, fail, sleep, addCourseByTyping } from './window-driver.mjs';

const [port, folder, screenshotFile] = process.argv.slice(2);
const get = serviceAt(port);

try {
  const course = await addCourseByTyping(get, folder);
  if (!course) fail(screenshotFile, 'typing the folder path into the window did not add the course');
  await sleep(800);
  xdotool('key', 'Return'); // "Start" on the new card has the focus

  for (const lesson of course.lessons) {
    const played = await waitFor(`${lesson.rel_path} to play`, async () => (await get(`/api/lesson/${lesson.id}`)).lesson.completed === 1, 30000)
      .catch(() => false);
    if (!played) fail(screenshotFile, `${lesson.rel_path} did not play to its end in the window`);
    console.log(`played ${lesson.rel_path}`);
  }
  execFileSync('import', ['-window', 'root', screenshotFile]);
} catch (error) {
  fail(screenshotFile, error.message);
}
