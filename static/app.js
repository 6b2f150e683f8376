const status = document.getElementById('status');

async function loadLibrary() {
  try {
    const answer = await fetch('/api/courses');
    if (!answer.ok) throw new Error(`status ${answer.status}`);
    const { courses } = await answer.json();
    status.textContent = courses.length === 1 ? '1 course in your library' : `${courses.length} courses in your library`;
  } catch (error) {
    status.textContent = 'Your library will appear here.';
  }
  document.body.dataset.ready = '1';
}

loadLibrary();
