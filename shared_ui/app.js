// The page's views and what they share. A view is registered once with a name; the page shows one view
// at a time in <main id="views">. Views with a `nav` label appear in the navigation once the person is
// signed in, unlocked and their device is known (the "ready" page event).
import { $, el, report, setMessage } from './dom.js';

const views = new Map();
let current = null;

// What the page knows of the person's session; views read it, the sign-in road and refreshes fill it.
export const session = {
  email: null,
  device: null, // GetOrCreateLocalDeviceResponse of this machine
  configs: [], // this device's DecryptedBackupConfigWithRemoteStorage records
  ready: false,
};

// definition: { title, nav (label in the navigation, or absent), render(root) once, show(root, params) each time }
export function defineView(name, definition) {
  if (views.has(name)) throw new Error('view defined twice: ' + name);
  views.set(name, Object.assign({ root: null }, definition));
}

function rootOf(name, definition) {
  if (!definition.root) {
    const title = el('h2', { id: `view-${name}-title`, textContent: definition.title });
    // Shown while the view asks the program for what it shows.
    const loading = el('p', { id: `view-${name}-loading`, className: 'loading-sign note', role: 'status', textContent: 'Loading…' });
    definition.root = el('section', { id: 'view-' + name, className: 'view', hidden: true, 'aria-labelledby': title.id }, title, loading);
    $('views').append(definition.root);
    if (definition.render) definition.render(definition.root);
  }
  return definition.root;
}

export function currentView() {
  return current;
}

export async function showView(name, params) {
  const definition = views.get(name);
  if (!definition) throw new Error('no such view: ' + name);
  for (const [other, s] of views) if (s.root && other !== name) s.root.hidden = true;
  const root = rootOf(name, definition);
  root.hidden = false;
  current = name;
  for (const link of document.querySelectorAll('#nav button'))
    link.setAttribute('aria-current', link.dataset.view === name ? 'page' : 'false');
  // A slow service leaves a view's tables empty for a while: the view says that it is loading.
  definition.loading = (definition.loading || 0) + 1;
  root.classList.add('loading');
  root.setAttribute('aria-busy', 'true');
  try {
    if (definition.show) await definition.show(root, params || {});
  } catch (e) {
    report(e);
  } finally {
    definition.loading -= 1;
    if (definition.loading === 0) {
      root.classList.remove('loading');
      root.removeAttribute('aria-busy');
    }
  }
}

function buildNav() {
  const nav = $('nav');
  nav.replaceChildren();
  for (const [name, definition] of views) {
    if (!definition.nav) continue;
    const link = el('button', { type: 'button', textContent: definition.nav, dataset: { view: name } });
    link.addEventListener('click', () => {
      setMessage(''); // what the last view said is not about the next one
      showView(name);
    });
    nav.append(link);
  }
  nav.hidden = false;
}

// Page events: things that happened that more than one view cares about ("ready", "configs-changed").
const bus = new EventTarget();

export function emit(name, detail) {
  bus.dispatchEvent(new CustomEvent(name, { detail }));
}

export function on(name, handler) {
  bus.addEventListener(name, (e) => {
    try {
      const done = handler(e.detail);
      if (done && typeof done.catch === 'function') done.catch(report);
    } catch (err) {
      report(err);
    }
  });
}

// The session ended: the navigation goes until the sign-in road is walked again.
export function leaveMainLayout() {
  session.ready = false;
  $('nav').hidden = true;
}

// The sign-in road is over: the navigation appears and the first main view is shown.
export function enterMainLayout(firstView) {
  session.ready = true;
  buildNav();
  emit('ready');
  return showView(firstView);
}
