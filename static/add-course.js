// Adding a course: from a folder on disk, from dropped or chosen files, or from video links.
// The same panel shows inline in the empty library and in the "Add course" dialog.
import { api, uploadCourse, pickers } from './api.js';
import { h, icon, clear, bytes, plural, modal, toastError, busy } from './ui.js';
import { showTask, dropTask, describeJob, rememberLinkJob, followLinkJob, followStoredLinkJobs } from './tasks.js';
import { VIDEO_EXTS, RESOURCE_EXTS } from './formats.js';

function extensionOf(name) {
  const base = String(name).split(/[\\/]/).pop();
  const dot = base.lastIndexOf('.');
  if (dot <= 0 || /^\.+$/.test(base.slice(0, dot))) return '';
  return base.slice(dot).toLowerCase();
}

export const isCourseFile = (name) => {
  const ext = extensionOf(name);
  return VIDEO_EXTS.includes(ext) || RESOURCE_EXTS.includes(ext);
};

const isVideoFile = (name) => VIDEO_EXTS.includes(extensionOf(name));

let panelCount = 0;

// A link job's tray entry opens the links tab of a new "Add course" dialog that shows the job.
const jobFollowing = (onAdded) => ({ onAdded, openJob: (jobId) => openAddCourse({ tab: 'links', jobId, onAdded }) });

// Picks up the imports that were running when the page was last closed or reloaded.
export function resumeLinkJobs(onAdded) {
  followStoredLinkJobs(jobFollowing(onAdded));
}

// ---- The panel ----

export function createAddPanel({ onAdded, isWindows = false, autofocus = false, tab = 'folder', files = null, jobId = null, onDone = null }) {
  panelCount += 1;
  const uid = `add${panelCount}`;
  const finish = (course, options) => {
    if (onDone) onDone();
    onAdded(course, options);
  };

  const tabs = [
    { key: 'folder', label: 'Folder', icon: 'folder', build: folderTab },
    { key: 'files', label: 'Files', icon: 'upload', build: filesTab },
    { key: 'links', label: 'Links', icon: 'link', build: linksTab },
  ];
  const tabList = h('div.tabs', { role: 'tablist', 'aria-label': 'Add a course from' });
  const panels = h('div.tab-panels');
  const el = h('div.add-panel', tabList, panels);
  const tabButtons = [];

  for (const tabInfo of tabs) {
    const button = h('button.tab', {
      type: 'button', role: 'tab', id: `${uid}-tab-${tabInfo.key}`, 'aria-controls': `${uid}-panel-${tabInfo.key}`,
      'aria-selected': 'false', tabindex: '-1', onclick: () => select(tabInfo.key, true),
    }, icon(tabInfo.icon), tabInfo.label);
    const panel = h('div.tab-panel', { role: 'tabpanel', id: `${uid}-panel-${tabInfo.key}`, 'aria-labelledby': button.id, hidden: true });
    tabInfo.button = button;
    tabInfo.panel = panel;
    tabButtons.push(button);
    tabList.append(button);
    panels.append(panel);
  }
  tabList.addEventListener('keydown', (event) => {
    const index = tabButtons.indexOf(document.activeElement);
    if (index < 0) return;
    let next = null;
    if (event.key === 'ArrowRight') next = (index + 1) % tabs.length;
    if (event.key === 'ArrowLeft') next = (index - 1 + tabs.length) % tabs.length;
    if (event.key === 'Home') next = 0;
    if (event.key === 'End') next = tabs.length - 1;
    if (next === null) return;
    event.preventDefault();
    select(tabs[next].key, true);
  });

  function select(key, focusTab = false) {
    for (const tabInfo of tabs) {
      const on = tabInfo.key === key;
      tabInfo.button.setAttribute('aria-selected', String(on));
      tabInfo.button.tabIndex = on ? 0 : -1;
      tabInfo.panel.hidden = !on;
      if (on && !tabInfo.panel.firstChild) tabInfo.panel.append(tabInfo.build());
    }
    if (focusTab) tabs.find((tabInfo) => tabInfo.key === key).button.focus();
  }

  // -- Folder --
  function folderTab() {
    const pathInput = h('input.text-input.mono', {
      id: `${uid}-path`, name: 'path', autocomplete: 'off', spellcheck: false, required: true,
      placeholder: isWindows ? 'C:\\Users\\you\\Videos\\My course' : (navigator.platform.startsWith('Mac') ? '/Users/you/Movies/My course' : '~/Videos/My course'),
      'aria-describedby': `${uid}-path-hint`,
    });
    const titleInput = h('input.text-input', { id: `${uid}-title`, name: 'title', autocomplete: 'off', placeholder: 'Taken from the folder name' });
    const error = h('p.form-error', { role: 'alert' });
    const submit = h('button.btn.primary', { type: 'submit' }, icon('plus'), 'Add course');
    const browse = h('button.btn', { type: 'button', hidden: !pickers.available }, icon('folder'), 'Browse…');
    document.addEventListener('dz:pickers-unavailable', () => { browse.hidden = true; }, { once: true });

    const form = h('form.add-form', { novalidate: true },
      h('label.field-label', { for: pathInput.id }, 'Course folder'),
      h('div.input-row', pathInput, browse),
      h('p.hint', { id: `${uid}-path-hint` }, 'Paste or type the path of the folder as you downloaded it. Quotes around it and ~ for your home folder are fine.'),
      h('label.field-label', { for: titleInput.id }, 'Title ', h('span.optional', '(optional)')),
      titleInput,
      error,
      h('div.form-actions', submit));

    const add = () => busy(submit, 'Scanning the folder…', async () => {
      error.textContent = '';
      try {
        const { course } = await api.addCourse(pathInput.value, titleInput.value.trim());
        pathInput.value = '';
        titleInput.value = '';
        finish(course);
      } catch (failure) {
        error.textContent = failure.message;
        pathInput.focus();
      }
    });

    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!pathInput.value.trim()) {
        error.textContent = 'Enter the path of a course folder.';
        pathInput.focus();
        return;
      }
      add();
    });

    browse.addEventListener('click', () => busy(browse, 'Choosing…', async () => {
      error.textContent = '';
      try {
        const { path } = await api.pickFolder();
        if (!path) return;
        pathInput.value = path;
        add();
      } catch (failure) {
        if (pickers.isUnavailableError(failure)) {
          pickers.markUnavailable();
          pathInput.focus();
        } else {
          error.textContent = failure.message;
        }
      }
    }));

    if (autofocus) requestAnimationFrame(() => pathInput.focus());
    return form;
  }

  // -- Files --
  function filesTab() {
    let selection = { kind: null, items: [] }; // kind 'upload' (File objects) or 'paths' (picked on disk)
    let upload = null;
    const fileInput = h('input', {
      type: 'file', multiple: true, hidden: true, tabindex: '-1',
      accept: ['video/*', ...VIDEO_EXTS, ...RESOURCE_EXTS].join(','),
      onchange: () => {
        take('upload', [...fileInput.files].map((file) => ({ name: file.name, size: file.size, file })));
        fileInput.value = '';
      },
    });
    const choose = h('button.btn', { type: 'button' }, 'Choose files…');
    const dropzone = h('div.dropzone', { 'aria-describedby': `${uid}-drop-hint` },
      icon('upload', 'dropzone-icon'),
      h('p.dropzone-title', 'Drop video files here'),
      h('p.hint', { id: `${uid}-drop-hint` }, 'They are copied into a new course folder in your Videos folder, in the order you add them.'),
      choose, fileInput);
    const list = h('ul.file-list', { 'aria-label': 'Files for the new course' });
    const summary = h('p.file-summary');
    const clearButton = h('button.btn.link', { type: 'button', onclick: () => take(null, []) }, 'Clear');
    const selectionBox = h('div.selection', { hidden: true }, h('div.selection-head', summary, clearButton), list);
    const nameInput = h('input.text-input', { id: `${uid}-name`, autocomplete: 'off', placeholder: 'New course' });
    const error = h('p.form-error', { role: 'alert' });
    const progressFill = h('span.progress-fill');
    const progressBar = h('div.progress.large', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': 'Upload progress' }, progressFill);
    const progressText = h('p.progress-text', { 'aria-live': 'polite' });
    const cancel = h('button.btn', { type: 'button' }, 'Cancel upload');
    const progressBox = h('div.upload-progress', { hidden: true }, progressText, progressBar, h('div.form-actions', cancel));
    const submit = h('button.btn.primary', { type: 'submit', disabled: true }, icon('plus'), 'Create course');

    const form = h('form.add-form', { novalidate: true },
      dropzone, selectionBox,
      h('label.field-label', { for: nameInput.id }, 'Course name'),
      nameInput, error, progressBox,
      h('div.form-actions', submit));

    function take(kind, items) {
      if (upload) return;
      if (kind && selection.kind === kind) {
        selection.items.push(...items);
      } else {
        selection = { kind, items: [...items] };
      }
      error.textContent = '';
      renderSelection();
    }

    function usable() {
      return selection.items.filter((item) => isCourseFile(item.name));
    }

    function renderSelection() {
      const items = selection.items;
      selectionBox.hidden = items.length === 0;
      clear(list);
      const good = usable();
      const skipped = items.length - good.length;
      const shown = items.slice(0, 8);
      for (const item of shown) {
        const ok = isCourseFile(item.name);
        list.append(h(`li${ok ? '' : '.skipped'}`,
          icon(isVideoFile(item.name) ? 'film' : 'file'),
          h('span.file-name', { title: item.path || item.name }, item.name),
          h('span.file-size', ok ? (item.size !== undefined ? bytes(item.size) : '') : 'skipped')));
      }
      if (items.length > shown.length) list.append(h('li.more', `and ${items.length - shown.length} more`));
      const size = good.reduce((sum, item) => sum + (item.size || 0), 0);
      summary.textContent = `${plural(good.length, 'file')}${size ? ` · ${bytes(size)}` : ''}${skipped ? ` · ${skipped} skipped (not a video or course file)` : ''}`;
      submit.disabled = good.length === 0;
      if (items.length && good.length === 0) error.textContent = 'None of those were video files';
      if (!nameInput.value && selection.kind === 'paths' && good.length) {
        const parts = good[0].path.split(/[\\/]/);
        if (parts.length > 1) nameInput.placeholder = parts[parts.length - 2] || 'New course';
      } else if (!items.length) {
        nameInput.placeholder = 'New course';
      }
    }

    choose.addEventListener('click', async () => {
      if (!pickers.available) {
        fileInput.click();
        return;
      }
      try {
        const { paths } = await api.pickVideos();
        if (paths && paths.length) take('paths', paths.map((path) => ({ name: path.split(/[\\/]/).pop(), path })));
      } catch (failure) {
        if (pickers.isUnavailableError(failure)) {
          pickers.markUnavailable();
          fileInput.click();
        } else {
          error.textContent = failure.message;
        }
      }
    });

    // Drop zone: files dropped here, and Enter/Space on it, like the button.
    dropzone.addEventListener('dragover', (event) => {
      event.preventDefault();
      event.stopPropagation();
      dropzone.classList.add('over');
    });
    dropzone.addEventListener('dragleave', () => dropzone.classList.remove('over'));
    dropzone.addEventListener('drop', (event) => {
      event.preventDefault();
      event.stopPropagation();
      dropzone.classList.remove('over');
      const dropped = [...(event.dataTransfer ? event.dataTransfer.files : [])];
      if (dropped.length) take('upload', dropped.map((file) => ({ name: file.name, size: file.size, file })));
    });

    function setProgress(percent, text) {
      progressBox.hidden = false;
      progressBar.classList.toggle('indeterminate', percent === null);
      progressFill.style.width = percent === null ? '' : `${percent}%`;
      if (percent === null) progressBar.removeAttribute('aria-valuenow');
      else progressBar.setAttribute('aria-valuenow', String(Math.round(percent)));
      progressText.textContent = text;
    }

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const good = usable();
      if (!good.length || upload) return;
      error.textContent = '';
      const name = nameInput.value.trim() || (selection.kind === 'paths' ? nameInput.placeholder : '') || 'New course';
      submit.disabled = true;
      dropzone.classList.add('disabled');
      const taskId = `upload-${uid}`;
      try {
        let course;
        if (selection.kind === 'paths') {
          setProgress(null, `Copying ${plural(good.length, 'file')} into your library…`);
          showTask(taskId, { label: 'Copying files…' });
          ({ course } = await api.createFromPaths(name, good.map((item) => item.path)));
        } else {
          const total = good.reduce((sum, item) => sum + item.size, 0);
          upload = uploadCourse(name, good.map((item) => item.file), (sent, size, finished) => {
            if (finished) {
              setProgress(null, 'Saving the files and building the course…');
              showTask(taskId, { label: 'Building the course…' });
              cancel.hidden = true;
              return;
            }
            const percent = (sent / size) * 100;
            setProgress(percent, `Uploading ${plural(good.length, 'file')} · ${Math.floor(percent)}% (${bytes(Math.min(sent, total))} of ${bytes(total)})`);
            showTask(taskId, { label: `Uploading · ${Math.floor(percent)}%`, percent });
          });
          cancel.hidden = false;
          cancel.onclick = () => upload && upload.abort();
          setProgress(0, `Uploading ${plural(good.length, 'file')}…`);
          course = await upload.promise;
        }
        selection = { kind: null, items: [] };
        nameInput.value = '';
        renderSelection();
        progressBox.hidden = true;
        finish(course);
      } catch (failure) {
        progressBox.hidden = true;
        if (failure.status !== -1 || !form.isConnected) error.textContent = failure.message;
        if (!form.isConnected) toastError(failure);
        submit.disabled = usable().length === 0;
      } finally {
        upload = null;
        dropTask(taskId);
        dropzone.classList.remove('disabled');
      }
    });

    if (files && files.length) take('upload', files.map((file) => ({ name: file.name, size: file.size, file })));
    return form;
  }

  // -- Links --
  function linksTab() {
    const linksInput = h('textarea.text-input.mono', {
      id: `${uid}-links`, rows: 4, spellcheck: false, 'aria-describedby': `${uid}-links-hint`,
      placeholder: 'https://www.youtube.com/watch?v=…\nhttps://www.youtube.com/playlist?list=…',
    });
    const nameInput = h('input.text-input', { id: `${uid}-links-name`, autocomplete: 'off', placeholder: 'Taken from the video or playlist' });
    const error = h('p.form-error', { role: 'alert' });
    const submit = h('button.btn.primary', { type: 'submit' }, icon('link'), 'Import');
    const statusText = h('p.progress-text');
    const currentText = h('p.job-current.muted');
    const fill = h('span.progress-fill');
    const bar = h('div.progress.large', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': 'Import progress' }, fill);
    const jobBox = h('div.job', { hidden: true, 'aria-live': 'polite' }, statusText, currentText, bar,
      h('p.hint', 'You can close this window; the import goes on and the course opens when it is ready.'));
    const form = h('form.add-form', { novalidate: true },
      h('label.field-label', { for: linksInput.id }, 'Video or playlist links'),
      linksInput,
      h('p.hint', { id: `${uid}-links-hint` }, 'One link per line. The videos are downloaded into a new course folder in your Videos folder.'),
      h('label.field-label', { for: nameInput.id }, 'Course name ', h('span.optional', '(optional)')),
      nameInput, error, jobBox,
      h('div.form-actions', submit));

    function watch(id) {
      jobBox.hidden = false;
      submit.disabled = true;
      linksInput.disabled = true;
      nameInput.disabled = true;
      const update = (job) => {
        const { text, percent, current } = describeJob(job);
        statusText.textContent = job.status === 'error' ? '' : text;
        currentText.textContent = current ? `“${current}”` : '';
        bar.classList.toggle('indeterminate', percent === null);
        fill.style.width = percent === null ? '' : `${percent}%`;
        if (percent === null) bar.removeAttribute('aria-valuenow');
        else bar.setAttribute('aria-valuenow', String(Math.round(percent)));
        if (job.status === 'error') {
          error.textContent = job.error || 'The import failed.';
          jobBox.hidden = true;
          submit.disabled = false;
          linksInput.disabled = false;
          nameInput.disabled = false;
        }
      };
      update({ status: 'starting', done: 0, total: 0 });
      followLinkJob(id, jobFollowing(onAdded), { update, active: () => form.isConnected, finish: (course) => finish(course, { open: true }) });
    }

    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const urls = linksInput.value.split(/\s+/).map((line) => line.trim()).filter(Boolean);
      error.textContent = '';
      busy(submit, 'Starting…', async () => {
        try {
          const { job } = await api.startLinks(urls, nameInput.value.trim());
          rememberLinkJob(job);
          watch(job);
        } catch (failure) {
          error.textContent = failure.message;
        }
      }).then(() => {
        if (!jobBox.hidden) submit.disabled = true;
      });
    });

    if (jobId) watch(jobId);
    return form;
  }

  select(tab);
  return el;
}

export function openAddCourse({ tab = 'folder', files = null, jobId = null, onAdded, isWindows = false }) {
  let dialog = null;
  const panel = createAddPanel({ onAdded, isWindows, tab, files, jobId, autofocus: tab === 'folder', onDone: () => dialog && dialog.open && dialog.close() });
  dialog = modal({ title: 'Add a course', body: panel, className: 'add-dialog' });
  if (tab !== 'folder') {
    const selected = panel.querySelector('[role="tab"][aria-selected="true"]');
    if (selected) selected.focus();
  }
  return dialog;
}
