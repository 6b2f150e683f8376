// The only place that talks to the service: its JSON routes and the media addresses.

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

const GONE = 'This item no longer exists. It may have been removed in another window.';

function fallbackMessage(status) {
  if (status === 404) return GONE;
  if (status === 403) return 'The request was refused.';
  return `Something went wrong (error ${status}). Please try again.`;
}

const id = (value) => encodeURIComponent(value);

async function request(method, path, body, { keepalive = false } = {}) {
  const init = { method, headers: { Accept: 'application/json' }, keepalive };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let answer;
  try {
    answer = await fetch(path, init);
  } catch {
    throw new ApiError("Can't reach Dravik Zudev. Is the application still running?", 0);
  }
  let data = null;
  if ((answer.headers.get('Content-Type') || '').includes('json')) data = await answer.json().catch(() => null);
  if (!answer.ok) throw new ApiError((data && typeof data.error === 'string' && data.error) || fallbackMessage(answer.status), answer.status);
  return data;
}

const get = (path) => request('GET', path);
const post = (path, body = {}, options) => request('POST', path, body, options);

export const mediaUrl = (lessonId) => `/media/video/${id(lessonId)}`;
// The lesson's video converted on the fly into a form every engine plays, from `start` seconds on.
export const playUrl = (lessonId, start) => `/media/play/${id(lessonId)}?t=${Number(start) || 0}`;
export const thumbUrl = (lessonId) => `/media/thumb/${id(lessonId)}`;
// The course's notes as a Markdown file; the service names the download after the course.
export const notesMarkdownUrl = (courseId) => `/api/course/${id(courseId)}/notes.md`;

// Uploads dropped files as a new course. Resolves with the course; reports the bytes sent.
export function uploadCourse(name, files, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    const form = new FormData();
    form.append('name', name);
    for (const file of files) form.append('files', file, file.name);
    xhr.open('POST', '/api/create-upload');
    xhr.responseType = 'json';
    xhr.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) onProgress(event.loaded, event.total);
    });
    xhr.upload.addEventListener('load', () => onProgress(1, 1, true));
    xhr.addEventListener('load', () => {
      const data = xhr.response;
      if (xhr.status >= 200 && xhr.status < 300 && data && data.course) resolve(data.course);
      else reject(new ApiError((data && data.error) || fallbackMessage(xhr.status), xhr.status));
    });
    xhr.addEventListener('error', () => reject(new ApiError("The upload didn't reach Dravik Zudev. Is the application still running?", 0)));
    xhr.addEventListener('abort', () => reject(new ApiError('Upload cancelled.', -1)));
    xhr.send(form);
  });
  return { promise, abort: () => xhr.abort() };
}

export const api = {
  // Where a converted stream asked for at `t` really begins: { start, duration }.
  playStart: (lessonId, t) => get(`/media/play/${id(lessonId)}/start?t=${Number(t) || 0}`),
  // Library and courses
  courses: (view = 'all') => get(`/api/courses?view=${encodeURIComponent(view)}`),
  addCourse: (path, title) => post('/api/courses', title ? { path, title } : { path }),
  createFromPaths: (name, paths) => post('/api/create-paths', { name, paths }),
  course: (courseId, { hidden = false } = {}) => get(`/api/course/${id(courseId)}${hidden ? '?hidden=1' : ''}`),
  updateCourse: (courseId, fields) => post(`/api/course/${id(courseId)}`, fields),
  rescan: (courseId) => post(`/api/course/${id(courseId)}/rescan`),
  deleteCourse: (courseId) => post(`/api/course/${id(courseId)}/delete`),
  folderStatus: (courseId) => get(`/api/course/${id(courseId)}/folder-status`),

  // Link imports
  startLinks: (urls, name) => post('/api/youtube', { urls, name }),
  linkJob: (jobId) => get(`/api/youtube/${id(jobId)}`),

  // Native pickers of the window
  pickFolder: () => post('/api/pick-folder'),
  pickVideos: () => post('/api/pick-videos'),

  // Organizer
  orderLessons: (courseId, sectionId, ids) => post(`/api/course/${id(courseId)}/order-lessons`, { ids, section_id: sectionId || null }),
  orderSections: (courseId, ids) => post(`/api/course/${id(courseId)}/order-sections`, { ids }),
  addSection: (courseId, title, parentId) => post(`/api/course/${id(courseId)}/section`, { title, parent_id: parentId || null }),
  addFiles: (courseId, paths, sectionId) => post(`/api/course/${id(courseId)}/add-videos?hidden=1`, { paths, section_id: sectionId || null }),
  renameSection: (sectionId, title) => post(`/api/section/${id(sectionId)}/rename`, { title }),
  removeSection: (sectionId) => post(`/api/section/${id(sectionId)}/remove`),
  restoreSection: (sectionId) => post(`/api/section/${id(sectionId)}/restore`),
  renameLesson: (lessonId, title) => post(`/api/lesson/${id(lessonId)}/rename`, { title }),
  removeLesson: (lessonId) => post(`/api/lesson/${id(lessonId)}/remove`),
  restoreLesson: (lessonId) => post(`/api/lesson/${id(lessonId)}/restore`),

  // Lessons, playback and notes
  lesson: (lessonId) => get(`/api/lesson/${id(lessonId)}`),
  transcript: (lessonId) => get(`/api/lesson/${id(lessonId)}/transcript`),
  search: (text, limit) => get(`/api/search?q=${encodeURIComponent(text)}&limit=${limit}`),
  // `watched`: the learning record's reports of time spent watching since the last answered save.
  savePosition: (lessonId, position, { keepalive = false, watched = [] } = {}) =>
    post(`/api/lesson/${id(lessonId)}/position`, watched.length ? { position, watched } : { position }, { keepalive }),
  // `day`: the learner's local date, on which the learning record counts the completion.
  setCompleted: (lessonId, completed, day) => post(`/api/lesson/${id(lessonId)}/complete`, { completed, day }),
  learningRecord: (from) => get(`/api/learning?from=${encodeURIComponent(from)}`),
  reveal: (lessonId) => post(`/api/lesson/${id(lessonId)}/reveal`),
  openExternally: (lessonId) => post(`/api/lesson/${id(lessonId)}/open`),
  addNote: (lessonId, body, t) => post(`/api/lesson/${id(lessonId)}/notes`, { body, t }),
  updateNote: (noteId, body) => post(`/api/note/${id(noteId)}`, { body }),
  deleteNote: (noteId) => post(`/api/note/${id(noteId)}/delete`),

  // Preferences (read once at start; only the keys given change)
  prefs: () => get('/api/prefs'),
  savePrefs: (changes, options) => post('/api/prefs', changes, options),
};

// The pickers exist only in the application's window. Once the service says so, the page stops
// offering them for the rest of the session.
const PICKER_GONE = 'Picker unavailable';
export const pickers = {
  get available() {
    try {
      return sessionStorage.getItem('dz.nopicker') !== '1';
    } catch {
      return true;
    }
  },
  markUnavailable() {
    try {
      sessionStorage.setItem('dz.nopicker', '1');
    } catch {
      // no session storage: the buttons hide on this page only
    }
    document.dispatchEvent(new CustomEvent('dz:pickers-unavailable'));
  },
  isUnavailableError: (error) => error instanceof ApiError && error.message === PICKER_GONE,
};
