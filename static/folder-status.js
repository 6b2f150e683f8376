// Whether a course's folder can be reached, shown as a banner above the course: a warning
// while it is missing (asked again every few seconds), and a note offering a re-scan once it
// is back.
import { api } from './api.js';
import { h, icon, iconButton } from './ui.js';

const RECHECK_MS = 5000;

// onBack() runs when a missing folder is there again; onRescan() when the user asks for a
// re-scan from the banner.
export function createFolderStatus({ courseId, onBack, onRescan }) {
  let online = true;
  let timer = null;
  const el = h('div.banners');

  async function check() {
    let status;
    try {
      status = await api.folderStatus(courseId);
    } catch {
      return;
    }
    const wasOnline = online;
    online = status.online;
    clearTimeout(timer);
    if (!status.online) {
      showMissing(status.root_path);
      timer = setTimeout(() => {
        if (el.isConnected) check();
      }, RECHECK_MS);
    } else if (!wasOnline) {
      showBack();
    }
  }

  function showMissing(rootPath) {
    if (el.querySelector('[data-banner="offline"]')) return;
    el.replaceChildren(h('div.banner.warn', { role: 'status', dataset: { banner: 'offline' } },
      icon('alert'),
      h('div.banner-text',
        h('strong', "The course folder can't be reached."),
        h('span', ' If it is on an external drive, connect it. '),
        h('code.path', rootPath)),
      h('button.btn.small', { type: 'button', onclick: () => check() }, 'Check again')));
  }

  function showBack() {
    const rescan = h('button.btn.small.primary', { type: 'button' }, icon('refresh'), 'Re-scan');
    const banner = h('div.banner.ok', { role: 'status', dataset: { banner: 'back' } },
      icon('check'),
      h('div.banner-text', h('strong', 'The course folder is back.'), h('span', ' Re-scan to pick up any files that changed while it was away.')),
      rescan,
      iconButton('x', 'Dismiss', { onclick: () => banner.remove() }));
    rescan.addEventListener('click', () => onRescan());
    el.replaceChildren(banner);
    onBack();
  }

  return {
    el,
    check,
    get online() { return online; },
    // A re-scan just read the folder, so it is there: no banner.
    rescanned() {
      el.replaceChildren();
      online = true;
    },
    stop() {
      clearTimeout(timer);
    },
  };
}
