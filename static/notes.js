// Notes of the open lesson: written at a moment of the video or without a time, listed in the
// service's order, edited and deleted in place. A note's time seeks the player there.
import { api } from './api.js';
import { h, icon, iconButton, clear, clock, shortDate, plural, toastError, busy } from './ui.js';

export function createNotes({ currentTime, seek }) {
  let lessonId = null;
  let isVideo = false;
  let notes = [];
  let frozenAt = null; // the moment the note being written belongs to

  const count = h('span.notes-count');
  const body = h('textarea.text-input.note-input', {
    id: 'note-body', rows: 2, placeholder: 'Write a note…', 'aria-describedby': 'note-hint',
  });
  const pinBox = h('input', { type: 'checkbox', id: 'note-pin', checked: true });
  const pinText = h('span.pin-text', 'at 0:00');
  const pin = h('label.pin', { for: 'note-pin' }, pinBox, icon('clock'), pinText);
  const addButton = h('button.btn.primary', { type: 'submit' }, icon('plus'), 'Add note');
  const error = h('p.form-error', { role: 'alert' });
  const form = h('form.note-form', { novalidate: true },
    h('label.visually-hidden', { for: 'note-body' }, 'New note'),
    body,
    h('div.note-form-row', pin, h('span.hint#note-hint', `${/Mac/.test(navigator.platform) ? '⌘' : 'Ctrl'}+Enter to add`), addButton),
    error);
  const list = h('ol.notes-list', { 'aria-label': 'Notes of this lesson' });
  const empty = h('p.notes-empty.muted', 'No notes yet. Press N while watching to write one at the current moment.');
  const el = h('section.notes-panel', { 'aria-labelledby': 'notes-title' },
    h('header.notes-head', h('h2#notes-title', 'Notes'), count),
    form, empty, list);

  function momentNow() {
    const t = currentTime();
    return t === null ? null : t;
  }

  function refreshPin() {
    const t = frozenAt !== null ? frozenAt : momentNow();
    pin.hidden = !isVideo;
    pinText.textContent = `at ${clock(t || 0)}`;
    pinBox.setAttribute('aria-label', `Pin the note to ${clock(t || 0)}`);
  }

  // The moment is taken when the writing starts, not when the note is sent.
  body.addEventListener('input', () => {
    if (frozenAt === null && isVideo) frozenAt = momentNow();
    refreshPin();
  });
  body.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      form.requestSubmit ? form.requestSubmit() : form.dispatchEvent(new Event('submit', { cancelable: true }));
    } else if (event.key === 'Escape') {
      event.stopPropagation();
      if (!body.value) {
        frozenAt = null;
        refreshPin();
      }
      body.blur();
    }
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = body.value.trim();
    if (!text || !lessonId) {
      error.textContent = text ? '' : 'Write something first.';
      body.focus();
      return;
    }
    const t = isVideo && pinBox.checked ? (frozenAt !== null ? frozenAt : momentNow()) : null;
    const forLesson = lessonId;
    busy(addButton, 'Adding…', async () => {
      error.textContent = '';
      try {
        await api.addNote(forLesson, text, t === null ? null : Math.round(t * 10) / 10);
        if (forLesson !== lessonId) return;
        body.value = '';
        frozenAt = null;
        refreshPin();
        await reload();
      } catch (failure) {
        error.textContent = failure.message;
      }
    });
  });

  async function reload() {
    if (!lessonId) return;
    const forLesson = lessonId;
    try {
      const { lesson } = await api.lesson(forLesson);
      if (forLesson === lessonId) render(lesson.notes || []);
    } catch (failure) {
      toastError(failure);
    }
  }

  function render(next) {
    notes = next;
    count.textContent = notes.length ? String(notes.length) : '';
    count.setAttribute('aria-label', plural(notes.length, 'note'));
    empty.hidden = notes.length > 0;
    empty.textContent = isVideo
      ? 'No notes yet. Press N while watching to write one at the current moment.'
      : 'No notes yet.';
    clear(list).append(...notes.map(noteItem));
  }

  function noteItem(note) {
    const hasTime = note.t !== null && note.t !== undefined;
    const text = h('p.note-body', note.body);
    const actions = h('div.note-actions',
      iconButton('edit', 'Edit note', { onclick: () => edit() }),
      iconButton('trash', 'Delete note', { onclick: () => askDelete() }));
    const main = h('div.note-main', text, h('p.note-meta.muted', shortDate(note.created_at)));
    const item = h('li.note', { dataset: { id: note.id } },
      hasTime
        ? h('button.note-time', { type: 'button', 'aria-label': `Play from ${clock(note.t)}`, title: 'Play from here', onclick: () => seek(note.t) }, clock(note.t))
        : h('span.note-time.none', { title: 'Not pinned to a moment' }, '—'),
      main, actions);

    function edit() {
      const input = h('textarea.text-input.note-input', { rows: Math.min(8, Math.max(2, note.body.split('\n').length)), 'aria-label': 'Edit note' });
      input.value = note.body;
      const save = h('button.btn.primary', { type: 'button' }, 'Save');
      const cancel = h('button.btn', { type: 'button' }, 'Cancel');
      const editError = h('p.form-error', { role: 'alert' });
      const editor = h('div.note-editor', input, h('div.note-edit-actions', cancel, save), editError);
      main.replaceChildren(editor);
      actions.hidden = true;
      const close = () => {
        main.replaceChildren(text, h('p.note-meta.muted', shortDate(note.created_at)));
        actions.hidden = false;
        actions.querySelector('button').focus();
      };
      cancel.addEventListener('click', close);
      const commit = () => busy(save, 'Saving…', async () => {
        const value = input.value.trim();
        if (!value) {
          editError.textContent = 'A note cannot be empty. Delete it instead.';
          return;
        }
        try {
          await api.updateNote(note.id, value);
          await reload();
        } catch (failure) {
          editError.textContent = failure.message;
        }
      });
      save.addEventListener('click', commit);
      input.addEventListener('keydown', (event) => {
        if (event.key === 'Escape') {
          event.stopPropagation();
          close();
        } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          commit();
        }
      });
      input.focus();
      input.setSelectionRange(input.value.length, input.value.length);
    }

    function askDelete() {
      const yes = h('button.btn.danger.small', { type: 'button' }, 'Delete');
      const no = h('button.btn.small', { type: 'button' }, 'Keep');
      const question = h('div.note-confirm', { role: 'group', 'aria-label': 'Delete this note?' }, h('span', 'Delete this note?'), no, yes);
      actions.replaceWith(question);
      no.focus();
      no.addEventListener('click', () => {
        question.replaceWith(actions);
        actions.querySelector('[aria-label="Delete note"]').focus();
      });
      yes.addEventListener('click', () => busy(yes, '…', async () => {
        try {
          await api.deleteNote(note.id);
          await reload();
          body.focus({ preventScroll: true });
        } catch (failure) {
          toastError(failure);
          question.replaceWith(actions);
        }
      }));
    }

    return item;
  }

  return {
    el,
    load(lesson) {
      lessonId = lesson.id;
      isVideo = lesson.kind === 'video' && lesson.online;
      frozenAt = null;
      body.value = '';
      error.textContent = '';
      refreshPin();
      render(lesson.notes || []);
    },
    clear() {
      lessonId = null;
      render([]);
    },
    // The player moved on: the pin follows it until the writing starts.
    tick() {
      if (frozenAt === null) refreshPin();
    },
    // "N": a new note at this very moment.
    startAt(t) {
      if (!lessonId) return;
      frozenAt = isVideo ? t : null;
      pinBox.checked = isVideo;
      refreshPin();
      body.focus();
      body.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    },
  };
}
