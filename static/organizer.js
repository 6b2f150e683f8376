// The organizer: reorder lessons and sections by dragging (or from the keyboard), move lessons
// between sections and to the top level, rename, remove and restore, add sections and files.
// Every change goes to the service at once and the tree is read back from it.
import { api, pickers } from './api.js';
import { PICTURE_EXTS } from './formats.js';
import { h, icon, iconButton, clear, clock, plural, prefs, toast, toastError, confirmDialog, busy } from './ui.js';

function allSections(sections, out = [], depth = 0) {
  for (const section of sections) {
    out.push({ section, depth });
    allSections(section.children, out, depth + 1);
  }
  return out;
}

export function createOrganizer({ courseId, done }) {
  let tree = { sections: [], root_lessons: [] };
  let showHidden = Boolean(prefs.get('organizerShowHidden', false));
  let drag = null;
  let menu = null;
  let pendingRename = null;

  // ---- Toolbar ----
  const hiddenToggle = h('input#org-show-hidden', { type: 'checkbox', checked: showHidden });
  const hiddenCount = h('span.count');
  const targetSelect = h('select#org-target.select');
  const pickButton = h('button.btn', { type: 'button', hidden: !pickers.available }, icon('plus'), 'Add files…');
  const pathButton = h('button.btn', { type: 'button', 'aria-expanded': 'false' }, 'Add by path…');
  const pathsInput = h('textarea.text-input.mono#org-paths', { rows: 3, spellcheck: false, placeholder: 'One file path per line' });
  const pathsAdd = h('button.btn.primary', { type: 'submit' }, 'Add');
  const pathsError = h('p.form-error', { role: 'alert' });
  const pathsForm = h('form.org-paths', { hidden: true, novalidate: true },
    h('label.field-label', { for: 'org-paths' }, 'Files to add'),
    pathsInput,
    h('p.hint', 'Files are added where they are; nothing is copied or moved. Quotes and ~ are fine.'),
    pathsError,
    h('div.form-actions', h('button.btn', { type: 'button', onclick: () => togglePaths(false) }, 'Cancel'), pathsAdd));
  const addSectionButton = h('button.btn', { type: 'button' }, icon('plus'), 'Add section');
  const doneButton = h('button.btn.primary', { type: 'button', onclick: () => done() }, icon('check'), 'Done');

  const treeEl = h('div.org-tree');
  const el = h('section.organizer', { 'aria-labelledby': 'org-title' },
    h('header.org-head',
      h('div',
        h('h2#org-title', 'Organize this course'),
        h('p.hint', 'Drag lessons and sections to reorder them or move lessons between sections. With the keyboard, focus a handle and use ↑ and ↓, or “Move to…”. Changes are saved as you go; your files are not touched.')),
      doneButton),
    h('div.org-toolbar',
      addSectionButton,
      h('div.org-add',
        h('label.field-label.inline', { for: 'org-target' }, 'Add files to'),
        targetSelect, pickButton, pathButton),
      h('label.check', { for: 'org-show-hidden' }, hiddenToggle, h('span', 'Show hidden '), hiddenCount)),
    pathsForm,
    treeEl);
  el.classList.toggle('show-hidden', showHidden);
  document.addEventListener('dz:pickers-unavailable', () => { pickButton.hidden = true; }, { once: true });

  hiddenToggle.addEventListener('change', () => {
    showHidden = hiddenToggle.checked;
    prefs.set('organizerShowHidden', showHidden);
    el.classList.toggle('show-hidden', showHidden);
  });

  addSectionButton.addEventListener('click', () => busy(addSectionButton, 'Adding…', () => addSection(null)));

  pickButton.addEventListener('click', () => busy(pickButton, 'Choosing…', async () => {
    try {
      const { paths } = await api.pickVideos();
      if (paths && paths.length) await addFiles(paths);
    } catch (error) {
      if (pickers.isUnavailableError(error)) {
        pickers.markUnavailable();
        togglePaths(true);
      } else {
        toastError(error);
      }
    }
  }));

  function togglePaths(open) {
    pathsForm.hidden = !open;
    pathButton.setAttribute('aria-expanded', String(open));
    if (open) pathsInput.focus();
    else pathButton.focus();
  }
  pathButton.addEventListener('click', () => togglePaths(pathsForm.hidden));
  pathsForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const paths = pathsInput.value.split('\n').map((line) => line.trim()).filter(Boolean);
    if (!paths.length) {
      pathsError.textContent = 'Enter at least one file path.';
      pathsInput.focus();
      return;
    }
    busy(pathsAdd, 'Adding…', async () => {
      pathsError.textContent = '';
      const added = await addFiles(paths, (message) => { pathsError.textContent = message; });
      if (added) {
        pathsInput.value = '';
        togglePaths(false);
      }
    });
  });

  async function addFiles(paths, showError = (message) => toast(message, { kind: 'error' })) {
    try {
      const result = await api.addFiles(courseId, paths, targetSelect.value || null);
      adopt(result);
      if (result.added) {
        toast(`Added ${plural(result.added, 'file')}.`);
        return result.added;
      }
      showError('None of those could be added. Only existing video and course files can be added.');
    } catch (error) {
      showError(error.message);
    }
    return 0;
  }

  async function addSection(parentId) {
    try {
      const { section } = await api.addSection(courseId, 'New section', parentId);
      pendingRename = section.id;
      await reload();
    } catch (error) {
      toastError(error);
    }
  }

  // ---- Reading and drawing the tree ----
  async function reload() {
    try {
      adopt(await api.course(courseId, { hidden: true }));
    } catch (error) {
      toastError(error);
    }
  }

  function adopt(data) {
    tree = { sections: data.sections || [], root_lessons: data.root_lessons || [] };
    render();
  }

  function render() {
    const active = document.activeElement;
    const activeRow = active && treeEl.contains(active) ? active.closest('[data-id]') : null;
    const focusId = activeRow ? activeRow.dataset.id : null;
    const focusRole = active && active.dataset ? active.dataset.role : null;
    const scroll = el.parentElement ? el.parentElement.scrollTop : 0;

    const flat = allSections(tree.sections);
    let hidden = tree.root_lessons.filter((lesson) => lesson.hidden).length;
    for (const { section } of flat) hidden += (section.hidden ? 1 : 0) + section.lessons.filter((lesson) => lesson.hidden).length;
    hiddenCount.textContent = hidden ? `(${hidden})` : '';

    const previous = targetSelect.value;
    clear(targetSelect).append(h('option', { value: '' }, 'Top level'),
      flat.filter(({ section }) => !section.hidden).map(({ section, depth }) => h('option', { value: section.id }, `${'\u2003'.repeat(depth)}${section.title || 'Untitled section'}`)));
    targetSelect.value = [...targetSelect.options].some((option) => option.value === previous) ? previous : '';

    treeEl.replaceChildren(
      h('div.org-top',
        h('p.org-top-label', 'Top level of the course'),
        lessonList(tree.root_lessons, null)),
      sectionList(tree.sections, null));

    if (el.parentElement) el.parentElement.scrollTop = scroll;
    if (pendingRename) {
      const row = treeEl.querySelector(`[data-id="${pendingRename}"]`);
      pendingRename = null;
      if (row) startRename(row);
    } else if (focusId) {
      const row = treeEl.querySelector(`[data-id="${focusId}"]`);
      const target = row && (row.querySelector(`:scope > .org-row [data-role="${focusRole}"]`) || row.querySelector(':scope > .org-row [data-role="grip"]'));
      if (target) target.focus({ preventScroll: true });
    }
  }

  function lessonList(lessons, sectionId) {
    return h('ul.org-lessons', { dataset: { section: sectionId || '' }, 'aria-label': sectionId ? 'Lessons' : 'Lessons at the top level' },
      lessons.map((lesson) => lessonItem(lesson)));
  }

  function sectionList(sections, parentId) {
    return h('ul.org-sections', { dataset: { parent: parentId || '' } }, sections.map((section) => sectionItem(section)));
  }

  function kindIcon(lesson) {
    if (lesson.kind === 'video') return icon('film');
    return icon(PICTURE_EXTS.includes(lesson.ext) ? 'image' : 'file');
  }

  function grip(title) {
    return h('span.grip', { tabindex: '0', role: 'button', 'aria-label': `Move ${title}`, title: 'Drag, or use ↑ and ↓', dataset: { role: 'grip' } }, icon('grip'));
  }

  function lessonItem(lesson) {
    const title = lesson.title || 'Untitled lesson';
    const meta = lesson.kind === 'video' ? (lesson.duration > 0 ? clock(lesson.duration) : '') : String(lesson.ext || '').replace('.', '').toUpperCase();
    const item = h('li.org-item.org-lesson', { draggable: 'true', dataset: { id: lesson.id, type: 'lesson', hidden: lesson.hidden ? '1' : '0' } },
      h('div.org-row',
        grip(title),
        kindIcon(lesson),
        h('span.org-title', { dataset: { role: 'title' } }, title),
        lesson.custom_title ? h('span.badge', { title: 'You renamed this lesson' }, 'renamed') : null,
        lesson.manual ? h('span.badge', { title: 'Added by hand from another place' }, 'added') : null,
        lesson.hidden ? h('span.badge.hidden-badge', 'hidden') : null,
        h('span.org-meta', meta),
        h('span.org-actions',
          iconButton('edit', `Rename ${title}`, { dataset: { role: 'rename' }, onclick: () => startRename(item) }),
          h('button.btn.small', { type: 'button', dataset: { role: 'move' }, 'aria-haspopup': 'menu', onclick: (event) => moveMenu(event.currentTarget, lesson) }, 'Move to…'),
          lesson.hidden
            ? iconButton('restore', `Restore ${title}`, { dataset: { role: 'restore' }, onclick: () => restore('lesson', lesson) })
            : iconButton(lesson.manual ? 'trash' : 'eye-off', lesson.manual ? `Remove ${title}` : `Hide ${title}`, { dataset: { role: 'remove' }, onclick: () => remove('lesson', lesson) }))));
    item.entry = lesson;
    return item;
  }

  function sectionItem(section) {
    const title = section.title || 'Untitled section';
    const count = countLessons(section);
    const item = h('li.org-item.org-section', { draggable: 'true', dataset: { id: section.id, type: 'section', hidden: section.hidden ? '1' : '0' } },
      h('div.org-row.org-section-head',
        grip(title),
        icon('folder'),
        h('span.org-title', { dataset: { role: 'title' } }, title),
        section.custom_title ? h('span.badge', 'renamed') : null,
        section.manual ? h('span.badge', { title: 'Added in the organizer' }, 'added') : null,
        section.hidden ? h('span.badge.hidden-badge', 'hidden') : null,
        h('span.org-meta', plural(count, 'lesson')),
        h('span.org-actions',
          iconButton('edit', `Rename ${title}`, { dataset: { role: 'rename' }, onclick: () => startRename(item) }),
          iconButton('plus', `Add a section inside ${title}`, { dataset: { role: 'subsection' }, onclick: () => addSection(section.id) }),
          section.hidden
            ? iconButton('restore', `Restore ${title}`, { dataset: { role: 'restore' }, onclick: () => restore('section', section) })
            : iconButton(section.manual ? 'trash' : 'eye-off', section.manual ? `Remove ${title}` : `Hide ${title}`, { dataset: { role: 'remove' }, onclick: () => remove('section', section) }))),
      lessonList(section.lessons, section.id),
      section.children.length ? sectionList(section.children, section.id) : null);
    item.entry = section;
    return item;
  }

  function countLessons(section) {
    return section.lessons.length + section.children.reduce((sum, child) => sum + countLessons(child), 0);
  }

  // ---- Rename in place ----
  function startRename(item) {
    const entry = item.entry;
    const type = item.dataset.type;
    const titleEl = item.querySelector(':scope > .org-row > .org-title');
    const input = h('input.text-input.rename-input', {
      'aria-label': `New name for ${entry.title}`,
      placeholder: 'Leave empty for the original name',
      dataset: { role: 'title' },
    });
    input.value = entry.custom_title || entry.title || '';
    titleEl.replaceWith(input);
    item.draggable = false;
    input.focus();
    input.select();
    let finished = false;
    const finish = async (save) => {
      if (finished) return;
      finished = true;
      const value = input.value.trim();
      if (!save || value === (entry.custom_title || entry.title || '')) {
        input.replaceWith(titleEl);
        item.draggable = true;
        const renameButton = item.querySelector(':scope > .org-row [data-role="rename"]');
        if (renameButton && save === false) renameButton.focus();
        return;
      }
      try {
        if (type === 'lesson') await api.renameLesson(entry.id, value);
        else await api.renameSection(entry.id, value);
        if (!value) toast('The original name is back.');
      } catch (error) {
        toastError(error);
      }
      await reload();
      const again = treeEl.querySelector(`[data-id="${entry.id}"] [data-role="rename"]`);
      if (again) again.focus();
    };
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        finish(true);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish(false);
      }
    });
    input.addEventListener('blur', () => finish(true));
  }

  // ---- Remove and restore ----
  async function remove(type, entry) {
    const title = entry.title || (type === 'lesson' ? 'this lesson' : 'this section');
    if (type === 'lesson' && entry.manual) {
      const sure = await confirmDialog({
        title: 'Remove this lesson?',
        message: `“${title}” was added by hand; removing it takes it and its notes out of the course.`,
        detail: 'The file itself stays on disk.',
        confirmLabel: 'Remove',
        danger: true,
      });
      if (!sure) return;
    }
    try {
      if (type === 'lesson') await api.removeLesson(entry.id);
      else await api.removeSection(entry.id);
    } catch (error) {
      toastError(error);
      return;
    }
    await reload();
    if (entry.manual) {
      toast(type === 'section' ? `Removed “${title}”. What it held moved up a level.` : `Removed “${title}”.`);
    } else {
      toast(`Hid “${title}”. Turn on Show hidden to restore it.`, { action: { label: 'Undo', run: () => restore(type, entry) } });
    }
  }

  async function restore(type, entry) {
    try {
      if (type === 'lesson') await api.restoreLesson(entry.id);
      else await api.restoreSection(entry.id);
      await reload();
    } catch (error) {
      toastError(error);
    }
  }

  // ---- Saving an order ----
  function lessonIds(list) {
    return [...list.children].filter((child) => child.classList.contains('org-lesson')).map((child) => child.dataset.id);
  }

  async function commit(item) {
    const list = item.parentElement;
    try {
      if (item.dataset.type === 'lesson') await api.orderLessons(courseId, list.dataset.section || null, lessonIds(list));
      else await api.orderSections(courseId, [...list.children].filter((child) => child.classList.contains('org-section')).map((child) => child.dataset.id));
    } catch (error) {
      toastError(error);
    }
    await reload();
  }

  // ---- Drag and drop ----
  // Where the dragged row may go: { list, end } where end means "append" (a lesson held over a
  // section's title goes to the end of that section, as into a folder).
  function dropTarget(event) {
    const target = event.target instanceof Element ? event.target : event.target.parentElement;
    if (!target || !drag) return null;
    if (drag.type === 'lesson') {
      const head = target.closest('.org-section-head');
      if (head) return { list: head.parentElement.querySelector(':scope > ul.org-lessons'), end: true };
      const top = target.closest('.org-top');
      if (top && !target.closest('ul.org-lessons')) return { list: top.querySelector('ul.org-lessons'), end: false };
      const list = target.closest('ul.org-lessons');
      return list ? { list, end: false } : null;
    }
    const list = target.closest('ul.org-sections');
    return list === drag.home ? { list, end: false } : null;
  }

  function placeIn(list, clientY) {
    const kind = drag.type === 'lesson' ? 'org-lesson' : 'org-section';
    const siblings = [...list.children].filter((child) => child.classList.contains(kind) && child !== drag.item && child.offsetParent !== null);
    const before = siblings.find((child) => {
      const box = child.getBoundingClientRect();
      const middle = kind === 'org-section' ? box.top + Math.min(box.height, 40) / 2 : box.top + box.height / 2;
      return clientY < middle;
    });
    if (before) {
      if (drag.item.nextElementSibling !== before || drag.item.parentElement !== list) list.insertBefore(drag.item, before);
    } else if (drag.item.parentElement !== list || list.lastElementChild !== drag.item) {
      list.append(drag.item);
    }
  }

  treeEl.addEventListener('dragstart', (event) => {
    const item = event.target instanceof Element ? event.target.closest('li.org-item') : null;
    if (!item || item.querySelector(':scope > .org-row > .rename-input')) return;
    drag = { item, type: item.dataset.type, home: item.parentElement, next: item.nextElementSibling, dropped: false };
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', item.dataset.id);
    requestAnimationFrame(() => item.classList.add('dragging'));
    el.classList.add('is-dragging', `dragging-${drag.type}`);
  });

  treeEl.addEventListener('dragover', (event) => {
    const found = dropTarget(event);
    if (!found || !found.list || drag.item.contains(found.list)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    if (!found.end) placeIn(found.list, event.clientY);
    else if (found.list.lastElementChild !== drag.item) found.list.append(drag.item);
  });

  treeEl.addEventListener('drop', (event) => {
    if (!drag) return;
    event.preventDefault();
    drag.dropped = true;
  });

  treeEl.addEventListener('dragend', () => {
    if (!drag) return;
    const { item, home, next, dropped } = drag;
    item.classList.remove('dragging');
    el.classList.remove('is-dragging', 'dragging-lesson', 'dragging-section');
    drag = null;
    const moved = item.parentElement !== home || item.nextElementSibling !== next;
    if (!dropped) {
      // Cancelled (Escape or dropped outside): put it back where it was.
      home.insertBefore(item, next && next.parentElement === home ? next : null);
      return;
    }
    if (moved) commit(item);
  });

  // ---- Keyboard moves ----
  treeEl.addEventListener('keydown', (event) => {
    const handle = event.target instanceof Element ? event.target.closest('[data-role="grip"]') : null;
    if (!handle) return;
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown' && event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    const item = handle.closest('li.org-item');
    if (event.key === 'Enter' || event.key === ' ') {
      if (item.dataset.type === 'lesson') moveMenu(handle, item.entry);
      return;
    }
    const kind = item.dataset.type === 'lesson' ? 'org-lesson' : 'org-section';
    const siblings = [...item.parentElement.children].filter((child) => child.classList.contains(kind) && child.offsetParent !== null);
    const index = siblings.indexOf(item);
    const swap = siblings[index + (event.key === 'ArrowUp' ? -1 : 1)];
    if (!swap) return;
    if (event.key === 'ArrowUp') swap.before(item);
    else swap.after(item);
    handle.focus();
    commit(item);
  });

  // ---- "Move to…" menu ----
  function closeMenu() {
    if (!menu) return;
    menu.el.remove();
    document.removeEventListener('mousedown', menu.outside, true);
    const anchor = menu.anchor;
    menu = null;
    if (anchor.isConnected) anchor.focus();
  }

  function moveMenu(anchor, lesson) {
    closeMenu();
    const choices = [{ id: null, label: 'Top level', depth: 0 },
      ...allSections(tree.sections).filter(({ section }) => !section.hidden).map(({ section, depth }) => ({ id: section.id, label: section.title || 'Untitled section', depth }))];
    const buttons = choices.map((choice) => h('button.menu-item', {
      type: 'button', role: 'menuitem',
      disabled: (lesson.section_id || null) === choice.id && treeEl.querySelector(`ul.org-lessons[data-section="${choice.id || ''}"] > [data-id="${lesson.id}"]`) !== null,
      style: { paddingLeft: `${0.75 + choice.depth * 1}rem` },
      onclick: () => {
        closeMenu();
        moveTo(lesson, choice.id);
      },
    }, choice.label));
    const box = h('div.menu', { role: 'menu', 'aria-label': `Move ${lesson.title} to` }, buttons);
    box.addEventListener('keydown', (event) => {
      const enabled = buttons.filter((button) => !button.disabled);
      const index = enabled.indexOf(document.activeElement);
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        closeMenu();
      } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        const next = enabled[(index + (event.key === 'ArrowDown' ? 1 : -1) + enabled.length) % enabled.length];
        if (next) next.focus();
      } else if (event.key === 'Tab') {
        closeMenu();
      }
    });
    const rect = anchor.getBoundingClientRect();
    box.style.top = `${Math.min(rect.bottom + 4, window.innerHeight - 40)}px`;
    box.style.left = `${Math.max(8, rect.right - 260)}px`;
    document.body.append(box);
    const outside = (event) => {
      if (!box.contains(event.target)) closeMenu();
    };
    document.addEventListener('mousedown', outside, true);
    menu = { el: box, anchor, outside };
    const first = buttons.find((button) => !button.disabled);
    if (first) first.focus();
  }

  async function moveTo(lesson, sectionId) {
    const list = treeEl.querySelector(`ul.org-lessons[data-section="${sectionId || ''}"]`);
    const ids = list ? lessonIds(list).filter((id) => id !== lesson.id) : [];
    ids.push(lesson.id);
    try {
      await api.orderLessons(courseId, sectionId, ids);
      await reload();
      const moved = treeEl.querySelector(`[data-id="${lesson.id}"] [data-role="grip"]`);
      if (moved) {
        moved.focus();
        moved.scrollIntoView({ block: 'nearest' });
      }
    } catch (error) {
      toastError(error);
    }
  }

  reload();

  return {
    el,
    destroy() {
      closeMenu();
    },
  };
}
