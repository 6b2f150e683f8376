// Course settings: title and free-text notes, archive, re-scan with a summary of what changed,
// and removal from the library (the files stay on disk).
import { api } from './api.js';
import { h, icon, clear, plural, modal, confirmDialog, toast, busy, prefs } from './ui.js';
import { SPEEDS } from './player.js';
import { flatten, treeOf } from './course-outline.js';

function collectSections(sections, out = new Map()) {
  for (const section of sections) {
    out.set(section.id, section);
    collectSections(section.children, out);
  }
  return out;
}

// What a re-scan changed, from the tree before and the tree after.
export function rescanSummary(before, after) {
  const oldLessons = new Map(flatten(before).map(({ lesson }) => [lesson.id, lesson]));
  const newLessons = new Map(flatten(after).map(({ lesson }) => [lesson.id, lesson]));
  const oldSections = collectSections(before.sections);
  const newSections = collectSections(after.sections);
  const added = [...newLessons.values()].filter((lesson) => !oldLessons.has(lesson.id));
  const removed = [...oldLessons.values()].filter((lesson) => !newLessons.has(lesson.id));
  const sectionsAdded = [...newSections.values()].filter((section) => !oldSections.has(section.id));
  const sectionsRemoved = [...oldSections.values()].filter((section) => !newSections.has(section.id));
  return { added, removed, sectionsAdded, sectionsRemoved, kept: newLessons.size - added.length };
}

function summaryView(change) {
  const lines = [];
  if (change.added.length) lines.push(`${plural(change.added.length, 'new lesson')}`);
  if (change.removed.length) lines.push(`${plural(change.removed.length, 'lesson')} no longer in the folder`);
  if (change.sectionsAdded.length) lines.push(`${plural(change.sectionsAdded.length, 'new section')}`);
  if (change.sectionsRemoved.length) lines.push(`${plural(change.sectionsRemoved.length, 'section')} no longer in the folder`);
  const names = (list, label) => (list.length
    ? h('div.change-group', h('p.change-label', label), h('ul.change-list',
      list.slice(0, 6).map((item) => h('li', item.title)), list.length > 6 ? h('li.muted', `and ${list.length - 6} more`) : null))
    : null);
  if (!lines.length) {
    return h('div.rescan-result', { role: 'status' }, icon('check'),
      h('div', h('strong', 'Everything is up to date.'), h('p.muted', `No files were added or removed. ${plural(change.kept, 'lesson')} checked.`)));
  }
  return h('div.rescan-result', { role: 'status' }, icon('refresh'),
    h('div',
      h('strong', `Re-scan finished: ${lines.join(', ')}.`),
      h('p.muted', 'Progress, notes and your edits were kept for everything still there.'),
      names(change.added, 'New'),
      names(change.removed, 'Gone')));
}

export function openSettings({ course, tree, rescanNow = false, onChanged, onRescanned, onRemoved }) {
  let current = course;
  let currentTree = tree;

  // -- Title and notes --
  const titleInput = h('input.text-input#settings-title', { autocomplete: 'off', value: current.title || '' });
  const notesInput = h('textarea.text-input#settings-notes', { rows: 5, placeholder: 'Where it came from, what to focus on, your login for the course site…' });
  notesInput.value = current.notes || '';
  const saveButton = h('button.btn.primary', { type: 'submit' }, 'Save');
  const saveState = h('p.form-error', { role: 'alert' });
  const detailsForm = h('form.settings-form', { novalidate: true },
    h('label.field-label', { for: 'settings-title' }, 'Title'),
    titleInput,
    h('label.field-label', { for: 'settings-notes' }, 'Course notes'),
    notesInput,
    saveState,
    h('div.form-actions', saveButton));
  detailsForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const title = titleInput.value.trim();
    if (!title) {
      saveState.textContent = 'A course needs a title.';
      titleInput.focus();
      return;
    }
    busy(saveButton, 'Saving…', async () => {
      saveState.textContent = '';
      try {
        const { course: next } = await api.updateCourse(current.id, { title, notes: notesInput.value });
        current = next;
        onChanged(next);
        toast('Course details saved.');
      } catch (error) {
        saveState.textContent = error.message;
      }
    });
  });

  // -- Folder and re-scan --
  const rescanButton = h('button.btn', { type: 'button' }, icon('refresh'), 'Re-scan folder');
  const rescanOut = h('div.rescan-out', { 'aria-live': 'polite' });
  const rescan = () => busy(rescanButton, 'Scanning…', async () => {
    clear(rescanOut);
    try {
      const data = await api.rescan(current.id);
      const change = rescanSummary(currentTree, data);
      current = data.course || current;
      currentTree = treeOf(data);
      rescanOut.append(summaryView(change));
      onRescanned(data);
    } catch (error) {
      rescanOut.append(h('p.form-error', { role: 'alert' }, error.message));
    }
  });
  rescanButton.addEventListener('click', rescan);

  // -- Playback speed of this course --
  const speedKey = `courseSpeed.${current.id}`;
  const ownSpeed = prefs.get(speedKey, null);
  const speedSelect = h('select.text-input#settings-speed',
    h('option', { value: '' }, 'Same as every course'),
    SPEEDS.map((speed) => h('option', { value: String(speed) }, `${speed}×`)));
  speedSelect.value = ownSpeed === null ? '' : String(ownSpeed);
  speedSelect.addEventListener('change', () => prefs.set(speedKey, speedSelect.value ? Number(speedSelect.value) : null));

  // -- Archive --
  const archived = Boolean(current.archived);
  const archiveButton = h('button.btn', { type: 'button' }, icon('archive'), archived ? 'Unarchive' : 'Archive');
  archiveButton.addEventListener('click', () => busy(archiveButton, archived ? 'Unarchiving…' : 'Archiving…', async () => {
    try {
      const { course: next } = await api.updateCourse(current.id, { archived: !archived });
      onChanged(next);
      dialog.close();
      toast(next.archived ? `“${next.title}” is archived. Find it under Archived in the library.` : `“${next.title}” is back in your library.`);
    } catch (error) {
      toast(error.message, { kind: 'error' });
    }
  }));

  // -- Remove --
  const removeButton = h('button.btn.danger', { type: 'button' }, icon('trash'), 'Remove from library…');
  removeButton.addEventListener('click', async () => {
    const sure = await confirmDialog({
      title: 'Remove this course?',
      message: `“${current.title}” leaves your library, with its progress, notes and organizer changes.`,
      detail: `The files stay on disk, in ${current.root_path}. You can add the folder again at any time.`,
      confirmLabel: 'Remove from library',
      danger: true,
    });
    if (!sure) return;
    try {
      await api.deleteCourse(current.id);
      dialog.close();
      toast(`“${current.title}” was removed from your library. Its files are still on disk.`);
      onRemoved();
    } catch (error) {
      toast(error.message, { kind: 'error' });
    }
  });

  const dialog = modal({
    title: 'Course settings',
    className: 'settings-dialog',
    body: [
      detailsForm,
      h('section.settings-group',
        h('label.field-label', { for: 'settings-speed' }, 'Playback speed'),
        speedSelect,
        h('p.hint', 'Lessons of this course play at this speed; the player changes it for this course alone.')),
      h('section.settings-group',
        h('h3', 'Folder'),
        h('code.path.block', current.root_path),
        h('p.hint', 'A re-scan picks up files added to or removed from the folder since. Progress, notes, titles and order are kept for everything still there.'),
        h('div.form-actions.start', rescanButton),
        rescanOut),
      h('section.settings-group',
        h('h3', archived ? 'Archived' : 'Archive'),
        h('p.hint', archived
          ? 'This course is archived: it is kept, with its progress, out of the main library.'
          : 'Keep the course, with its progress and notes, out of the main library. It shows under Archived.'),
        h('div.form-actions.start', archiveButton)),
      h('section.settings-group.danger-zone',
        h('h3', 'Remove'),
        h('p.hint', 'Takes the course out of Dravik Zudev. Nothing on your disk is deleted.'),
        h('div.form-actions.start', removeButton)),
    ],
  });
  titleInput.focus();
  if (rescanNow) rescan();
  return dialog;
}
