// Built by scripts/stamp-ui from web_ui/ and shared_ui/: edit those, not this file.

// ---- shared_ui/bridge.js ----
const { INTERNAL_MESSAGE, CommandFailure, hasBridge, invoke, listen, refuse, messageOf } = (() => {
// The one way the page reaches the program: commands by name, and events. A command's failure always
// arrives here as a CommandFailure, whatever form the bridge gave it.

const bridge = window.__QUILLMERE__;

// What the person reads for an "internal" failure; the detail is in the program's log.
const INTERNAL_MESSAGE = 'Something went wrong. Please check your connection and try again.';

class CommandFailure extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// The bridge answers a {code, message} record, or a plain text when the arguments did not read.
function asFailure(e) {
  if (e instanceof CommandFailure) return e;
  if (e && typeof e === 'object' && typeof e.message === 'string')
    return new CommandFailure(typeof e.code === 'string' ? e.code : 'internal', e.message);
  if (typeof e === 'string') return new CommandFailure('internal', e);
  return new CommandFailure('internal', String(e));
}

function hasBridge() {
  return Boolean(bridge);
}

async function invoke(command, args) {
  if (!bridge) throw new CommandFailure('internal', 'The page is not running inside QuillMere.');
  try {
    return await bridge.invoke(command, args || {});
  } catch (e) {
    throw asFailure(e);
  }
}

async function listen(event, handler) {
  if (!bridge) return;
  await bridge.listen(event, (e) => {
    try {
      const done = handler(e);
      if (done && typeof done.catch === 'function') done.catch((err) => console.error(event, err));
    } catch (err) {
      console.error(event, err);
    }
  });
}

// A check of the page's own (a form the person filled in wrongly) reads like a command's refusal.
function refuse(message) {
  return new CommandFailure('validation', message);
}

// The text a person sees for a failure: the command's message, except for "internal" ones.
function messageOf(e) {
  const failure = asFailure(e);
  if (failure.code === 'internal') {
    console.error('command failed:', failure.message);
    return INTERNAL_MESSAGE;
  }
  return failure.message;
}
return { INTERNAL_MESSAGE, CommandFailure, hasBridge, invoke, listen, refuse, messageOf };
})();

// ---- shared_ui/dom.js ----
const { $, el, field, button, form, show, setMessage, action, report } = (() => {
// Small helpers for building the page's controls. Every control gets a visible label, so that people
// with screen readers and the tests find it by the same words.

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.includes('-') || key === 'role') node.setAttribute(key, value); // aria-label, aria-live …
    else node[key] = value;
  }
  for (const child of children) if (child !== null && child !== undefined && child !== false) node.append(child);
  return node;
}

// A labelled input (or select, or textarea): `field('Email', { id: 'login-email', type: 'email' })`.
function field(label, props, tag) {
  const input = el(tag || 'input', props);
  return el('label', {}, label + ' ', input);
}

function button(text, onClick, props) {
  const b = el('button', Object.assign({ type: 'button', textContent: text }, props || {}));
  if (onClick) b.addEventListener('click', () => action(b, () => onClick(b)));
  return b;
}

// A form whose submission runs `work` as one action; the form never reloads the page.
function form(props, children, work) {
  const f = el('form', props, ...children);
  f.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const submit = ev.submitter || f.querySelector('button[type=submit]');
    action(submit, () => work(f));
  });
  return f;
}

function show(node, visible) {
  (typeof node === 'string' ? $(node) : node).hidden = !visible;
}

// The page's one message line, for outcomes and failures.
function setMessage(text, kind) {
  const box = $('message');
  box.textContent = text || '';
  box.className = kind || '';
  box.hidden = !text;
}

// Runs one thing the person asked for: its button is off while it runs, a failure is shown.
async function action(button, work) {
  setMessage('');
  if (button) button.disabled = true;
  try {
    await work();
  } catch (e) {
    setMessage(messageOf(e), 'error');
  } finally {
    if (button) button.disabled = false;
  }
}

// Shows a failure of work nobody clicked for (an event, a refresh).
function report(e) {
  setMessage(messageOf(e), 'error');
}
return { $, el, field, button, form, show, setMessage, action, report };
})();

// ---- shared_ui/app.js ----
const { session, defineView, currentView, showView, emit, on, enterMainLayout } = (() => {
// The page's views and what they share. A view is registered once with a name; the page shows one view
// at a time in <main id="views">. Views with a `nav` label appear in the navigation once the person is
// signed in, unlocked and their device is known (the "ready" page event).

const views = new Map();
let current = null;

// What the page knows of the person's session; views read it, the sign-in road and refreshes fill it.
const session = {
  email: null,
  device: null, // GetOrCreateLocalDeviceResponse of this machine
  configs: [], // this device's DecryptedBackupConfigWithRemoteStorage records
  ready: false,
};

// spec: { title, nav (label in the navigation, or absent), render(root) once, show(root, params) each time }
function defineView(name, spec) {
  if (views.has(name)) throw new Error('view defined twice: ' + name);
  views.set(name, Object.assign({ root: null }, spec));
}

function rootOf(name, spec) {
  if (!spec.root) {
    const title = el('h2', { id: `view-${name}-title`, textContent: spec.title });
    spec.root = el('section', { id: 'view-' + name, className: 'view', hidden: true, 'aria-labelledby': title.id }, title);
    $('views').append(spec.root);
    if (spec.render) spec.render(spec.root);
  }
  return spec.root;
}

function currentView() {
  return current;
}

async function showView(name, params) {
  const spec = views.get(name);
  if (!spec) throw new Error('no such view: ' + name);
  for (const [other, s] of views) if (s.root && other !== name) s.root.hidden = true;
  const root = rootOf(name, spec);
  root.hidden = false;
  current = name;
  for (const link of document.querySelectorAll('#nav button'))
    link.setAttribute('aria-current', link.dataset.view === name ? 'page' : 'false');
  try {
    if (spec.show) await spec.show(root, params || {});
  } catch (e) {
    report(e);
  }
}

function buildNav() {
  const nav = $('nav');
  nav.replaceChildren();
  for (const [name, spec] of views) {
    if (!spec.nav) continue;
    const link = el('button', { type: 'button', textContent: spec.nav, dataset: { view: name } });
    link.addEventListener('click', () => showView(name));
    nav.append(link);
  }
  nav.hidden = false;
}

// Page events: things that happened that more than one view cares about ("ready", "configs-changed").
const bus = new EventTarget();

function emit(name, detail) {
  bus.dispatchEvent(new CustomEvent(name, { detail }));
}

function on(name, handler) {
  bus.addEventListener(name, (e) => {
    try {
      const done = handler(e.detail);
      if (done && typeof done.catch === 'function') done.catch(report);
    } catch (err) {
      report(err);
    }
  });
}

// The sign-in road is over: the navigation appears and the first main view is shown.
function enterMainLayout(firstView) {
  session.ready = true;
  buildNav();
  emit('ready');
  return showView(firstView);
}
return { session, defineView, currentView, showView, emit, on, enterMainLayout };
})();

// ---- shared_ui/prefs.js ----
const { PREF_THEME, PREF_DATE_24H, PREF_DENSITY, PREF_RECOVERY_CONFIRMED, getPref, setPref, applyLook } = (() => {
// The page's own preferences, kept in the web view's local storage across runs.

const PREF_THEME = 'theme'; // "auto", "light", "dark"
const PREF_DATE_24H = 'date_format_24h'; // "true" or "false"
const PREF_DENSITY = 'file_display_density'; // "comfortable" or "compact"
const PREF_RECOVERY_CONFIRMED = 'recovery_key_confirmed_at'; // RFC 3339 time

function getPref(key, fallback) {
  try {
    const value = localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

function setPref(key, value) {
  try {
    if (value === null || value === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, String(value));
  } catch {
    // Without storage the choice lasts until the page reloads.
  }
}

// Applies the look the preferences ask for to the document (the page's first script does the theme
// before first paint too).
function applyLook() {
  const root = document.documentElement;
  let theme = getPref(PREF_THEME, 'auto');
  if (theme !== 'light' && theme !== 'dark')
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  root.dataset.theme = theme;
  root.dataset.density = getPref(PREF_DENSITY, 'comfortable') === 'compact' ? 'compact' : 'comfortable';
}
return { PREF_THEME, PREF_DATE_24H, PREF_DENSITY, PREF_RECOVERY_CONFIRMED, getPref, setPref, applyLook };
})();

// ---- shared_ui/format.js ----
const { loadFormatter, formatBytes, formatSpeed, formatDate } = (() => {
// How sizes, dates and speeds read on the page. Sizes come from the page's WebAssembly module.

const WASM_URL = new URL('./quillmere_ui-7e2d994b09622405_bg.wasm', import.meta.url);

let wasm = null;

async function loadFormatter() {
  try {
    const { instance } = await WebAssembly.instantiateStreaming(fetch(WASM_URL), {});
    wasm = instance.exports;
  } catch (e) {
    // Sizes then show as plain byte counts; the rest of the page does not need the module.
    console.warn('WebAssembly module not loaded: ' + e);
  }
}

function formatBytes(bytes) {
  const n = Number(bytes);
  if (!wasm) return String(n) + ' B';
  const length = wasm.format_bytes(n);
  const view = new Uint8Array(wasm.memory.buffer, wasm.text_buffer(), length);
  return new TextDecoder().decode(view);
}

function formatSpeed(bytesPerSecond) {
  return formatBytes(Math.max(0, Math.round(bytesPerSecond))) + '/s';
}

// A time from the program (RFC 3339) in the person's own time zone, 24-hour when they chose it.
function formatDate(value) {
  if (!value) return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    hour12: getPref(PREF_DATE_24H, 'false') !== 'true',
  });
}
return { loadFormatter, formatBytes, formatSpeed, formatDate };
})();

// ---- web_ui/session.js ----
const { refreshConfigs } = (() => {
// What more than one view refreshes: this device's backup configurations, also handed to the tray.

async function refreshConfigs() {
  if (!session.device) return [];
  session.configs = await invoke('list_backup_configs', { physical_device_id: session.device.physical_device_id });
  await invoke('set_tray_configs', { configs: session.configs.map((c) => ({ id: c.config_id, name: c.display_name })) });
  emit('configs-changed', session.configs);
  return session.configs;
}
return { refreshConfigs };
})();

// ---- web_ui/account.js ----
const {  } = (() => {
// The sign-in road: sign up, confirm the address, sign in; set up or unlock the encryption; identify
// this computer. At its end the main layout opens.

function submitted(f, work) {
  f.addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(ev.submitter || f.querySelector('button[type=submit]'), work);
  });
}

defineView('sign-in', {
  title: 'Sign in',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="login-form">
      <label>Email <input id="login-email" type="email" autocomplete="username" required></label>
      <label>Password <input id="login-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Sign in</button>
    </form>
    <div id="signup">
      <h3>Or create an account</h3>
      <form id="signup-form">
        <label>Name <input id="signup-name" autocomplete="name" required></label>
        <label>Email <input id="signup-email" type="email" autocomplete="email" required></label>
        <label>Password <input id="signup-password" type="password" autocomplete="new-password" required></label>
        <button type="submit">Sign up</button>
      </form>
    </div>
    <form id="verify-form" hidden>
      <h3>Confirm your email address</h3>
      <p id="verify-note"></p>
      <label>Code <input id="verify-code" autocomplete="one-time-code" inputmode="numeric" required></label>
      <button type="submit">Confirm</button>
      <button type="button" id="verify-resend">Send a new code</button>
    </form>`);
    submitted($('signup-form'), async () => {
      const request = { name: $('signup-name').value, email: $('signup-email').value, password: $('signup-password').value };
      const answer = await invoke('signup_and_login', { request });
      $('signup-password').value = '';
      if (answer && answer.email_verified) await afterSignIn(request.email, true);
      else askForCode(request.email);
    });
    submitted($('verify-form'), async () => {
      await invoke('verify_email', { request: { email: $('login-email').value, code: $('verify-code').value.trim() } });
      $('verify-code').value = '';
      show('verify-form', false);
      setMessage('Your email address is confirmed. Sign in with your password.', 'ok');
      $('login-password').focus();
    });
    $('verify-resend').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('resend_verification', { request: { email: $('login-email').value } });
        setMessage('A new code is on its way.', 'ok');
      }));
    submitted($('login-form'), async () => {
      const request = { email: $('login-email').value, password: $('login-password').value };
      const answer = await invoke('login', { request });
      $('login-password').value = '';
      await afterSignIn(request.email, Boolean(answer && answer.encryption_setup_required));
    });
  },
});

// A new account whose address is not confirmed yet is not signed in: the code from the mail confirms it,
// then the person signs in.
function askForCode(email) {
  show('signup', false);
  show('verify-form', true);
  $('verify-note').textContent = `We sent a code to ${email}. Type it here to confirm the address.`;
  $('login-email').value = email;
  $('verify-code').focus();
}

async function afterSignIn(email, setupRequired) {
  session.email = email;
  await showView('encryption', { setupRequired });
}

defineView('encryption', {
  title: 'Encryption',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="setup-form" hidden>
      <p>Choose the encryption password. Your files are sealed with it before they leave this computer.</p>
      <label>Encryption password <input id="setup-password" type="password" autocomplete="new-password" required></label>
      <label>Again <input id="setup-confirm" type="password" autocomplete="new-password" required></label>
      <button type="submit">Set up encryption</button>
    </form>
    <form id="unlock-form" hidden>
      <label>Encryption password <input id="unlock-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Unlock</button>
      <p id="recovery-note" class="note"></p>
    </form>`);
    submitted($('setup-form'), async () => {
      const password = $('setup-password').value;
      if (password !== $('setup-confirm').value) throw refuse('The two passwords differ.');
      // Setting up also unlocks: the new key is open for this session.
      await invoke('setup_encryption', { request: { password } });
      $('setup-password').value = '';
      $('setup-confirm').value = '';
      await showView('device');
    });
    submitted($('unlock-form'), async () => {
      await invoke('unlock_encryption', { request: { password: $('unlock-password').value } });
      $('unlock-password').value = '';
      await showView('device');
    });
  },
  async show(root, { setupRequired }) {
    show('setup-form', setupRequired);
    show('unlock-form', !setupRequired);
    const note = $('recovery-note');
    note.textContent = '';
    if (!setupRequired)
      note.textContent = (await invoke('has_recovery_key', {}))
        ? 'A recovery key is on file for this account.'
        : 'No recovery key is on file for this account yet.';
  },
});

defineView('device', {
  title: 'This device',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="device-form">
      <label>Device name <input id="device-name" value="This computer" required></label>
      <button type="submit">Register this device</button>
    </form>`);
    submitted($('device-form'), async () => {
      session.device = await invoke('get_or_create_device', { display_name: $('device-name').value });
      await refreshConfigs();
      await enterMainLayout('dashboard');
    });
  },
});
return {  };
})();

// ---- web_ui/dashboard.js ----
const {  } = (() => {
// The first view after signing in.

defineView('dashboard', {
  title: 'Dashboard',
  nav: 'Dashboard',
});
return {  };
})();

// ---- web_ui/backups.js ----
const {  } = (() => {
// Storage, backup configurations, backing up, and browsing and restoring backed-up files.

const state = { browsing: null, cursor: null };

function submitted(f, work) {
  f.addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(ev.submitter || f.querySelector('button[type=submit]'), work);
  });
}

async function pickInto(input) {
  const folder = await invoke('pick_directory', {});
  if (folder) input.value = folder;
}

defineView('backups', {
  title: 'Backups',
  nav: 'Backups',
  async show() {
    const { list: storages } = await invoke('list_remote_storages', {});
    const select = $('config-storage');
    const chosen = select.value;
    select.replaceChildren(...storages.map((s) => el('option', { value: s.id, textContent: s.name })));
    if (storages.some((s) => s.id === chosen)) select.value = chosen;
  },
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="new-config">
      <form id="new-config-form">
        <h3>New backup configuration</h3>
        <label>Storage <select id="config-storage" required></select></label>
        <label>Name <input id="config-name" value="Documents" required></label>
        <label>Folder to back up <input id="config-source" placeholder="~/Documents" required></label>
        <button type="button" id="config-pick">Choose…</button>
        <button type="submit">Create</button>
      </form>
    </section>
    <section id="configs">
      <h3>Backup configurations</h3>
      <ul id="config-list"></ul>
    </section>
    <section id="backup" hidden>
      <h3 id="backup-title">Backup</h3>
      <ol id="backup-log" class="log"></ol>
    </section>
    <section id="files" hidden>
      <h3 id="files-title">Files</h3>
      <div class="restore-options">
        <label>Restore to
          <select id="restore-destination">
            <option value="OriginalPath">where it was</option>
            <option value="DownloadFolder">the Downloads folder</option>
            <option value="CustomPath">another folder</option>
          </select>
        </label>
        <span id="restore-folder-row" hidden>
          <input id="restore-folder" placeholder="/home/me/Restored" aria-label="Folder to restore into">
          <button type="button" id="restore-pick">Choose…</button>
        </span>
        <label>If the file exists
          <select id="restore-overwrite">
            <option value="Overwrite">replace it</option>
            <option value="KeepBoth">keep both</option>
            <option value="SkipIfExists">leave it</option>
          </select>
        </label>
      </div>
      <table>
        <thead><tr><th>Path</th><th>Size</th><th>Version</th><th></th></tr></thead>
        <tbody id="file-rows"></tbody>
      </table>
      <button type="button" id="files-more" hidden>More files</button>
    </section>
    <section id="restore" hidden>
      <h3 id="restore-title">Restore</h3>
      <ol id="restore-log" class="log"></ol>
    </section>`);
    wireConfigForm();
    $('files-more').addEventListener('click', (ev) => action(ev.currentTarget, () => browse(state.browsing, true)));
    $('restore-destination').addEventListener('change', () => show('restore-folder-row', $('restore-destination').value === 'CustomPath'));
    $('restore-pick').addEventListener('click', (ev) => action(ev.currentTarget, () => pickInto($('restore-folder'))));
    renderConfigs();
  },
});

on('configs-changed', () => {
  if ($('config-list')) renderConfigs();
});

on('ready', async () => {
  await listen('backup-progress', onBackupProgress);
  await listen('restore-progress', (event) => logProgress('restore-log', event.payload));
  await listen('navigate-to-config', onNavigate);
});

function wireConfigForm() {
  const source = $('config-source');
  $('config-pick').addEventListener('click', (ev) => action(ev.currentTarget, () => pickInto(source)));
  submitted($('new-config-form'), async () => {
    const request = {
      storage_id: $('config-storage').value,
      display_name: $('config-name').value,
      local_device_id: session.device.id,
      source_directory: source.value,
    };
    await invoke('create_backup_config', { request });
    await refreshConfigs();
    setMessage(`Backup configuration "${request.display_name}" created.`, 'ok');
  });
}

function renderConfigs() {
  const list = $('config-list');
  list.replaceChildren();
  if (session.configs.length === 0) list.append(el('li', { className: 'empty', textContent: 'No backup configurations yet.' }));
  for (const config of session.configs) {
    const backup = el('button', { type: 'button', textContent: 'Back up now' });
    backup.addEventListener('click', () => action(backup, () => startBackup(config)));
    const files = el('button', { type: 'button', textContent: 'Files' });
    files.addEventListener('click', () => action(files, () => browse(config)));
    list.append(el('li', { id: 'config-' + config.config_id },
      el('strong', { textContent: config.display_name }), ' ',
      el('span', { className: 'path', textContent: config.source_directory }), ' ', backup, ' ', files));
  }
}

// ---- progress ----

// A progress record is a variant name, alone or with its fields: "Started" or {"Completed": {...}}.
function describeProgress(payload) {
  if (typeof payload === 'string') return payload;
  if (!payload || typeof payload !== 'object') return String(payload);
  const [variant] = Object.keys(payload);
  const fields = payload[variant];
  if (!fields || typeof fields !== 'object') return variant;
  const parts = Object.entries(fields).map(([key, value]) => {
    if (value === null || key === 'id' || key.endsWith('_id')) return null;
    const shown = typeof value === 'number' && /(^|_)(bytes|size)(_|$)/.test(key) ? formatBytes(value) : value;
    return `${key.replaceAll('_', ' ')}: ${typeof shown === 'object' ? JSON.stringify(shown) : shown}`;
  });
  const shown = parts.filter((p) => p !== null);
  return shown.length ? `${variant} — ${shown.join(', ')}` : variant;
}

function logProgress(listId, payload) {
  const variant = typeof payload === 'object' && payload ? Object.keys(payload)[0] : String(payload);
  const line = el('li', { textContent: describeProgress(payload) });
  if (variant === 'Failed') line.className = 'error';
  $(listId).append(line);
  line.scrollIntoView({ block: 'nearest' });
  return variant;
}

async function startBackup(config) {
  $('backup-log').replaceChildren();
  show('backup', true);
  $('backup-title').textContent = `Backing up "${config.display_name}"`;
  await invoke('start_backup_command', { request: { config_id: config.config_id } });
}

async function onBackupProgress(event) {
  const variant = logProgress('backup-log', event.payload);
  if (variant === 'Completed') {
    try {
      await invoke('set_tray_status', { label: 'Last backup ' + new Date().toLocaleString() });
    } catch (e) {
      report(e);
    }
  }
  if (variant === 'CleanupCompleted' && state.browsing) {
    try {
      await browse(state.browsing);
    } catch (e) {
      report(e);
    }
  }
}

// ---- files and restore ----

async function browse(config, more) {
  if (!more) {
    state.browsing = config;
    state.cursor = null;
    $('file-rows').replaceChildren();
  }
  show('files', true);
  $('files-title').textContent = `Files of "${config.display_name}"`;
  const args = { backup_config_id: config.config_id, limit: 100 };
  if (more && state.cursor) args.cursor = state.cursor;
  const page = await invoke('list_backed_up_files', args);
  state.cursor = page.has_more ? page.next_cursor : null;
  show('files-more', Boolean(state.cursor));
  const rows = $('file-rows');
  for (const file of page.files) rows.append(fileRow(config, file));
  if (rows.children.length === 0)
    rows.append(el('tr', {}, el('td', { colSpan: 4, className: 'empty', textContent: 'Nothing backed up yet.' })));
  $('files').scrollIntoView({ block: 'nearest' });
}

function fileRow(config, file) {
  const versions = el('select', { 'aria-label': 'Version of ' + file.path });
  for (const v of file.versions)
    versions.append(el('option', { value: v.version_id, textContent: `v${v.version} · ${formatBytes(v.size)} · ${new Date(v.created_at).toLocaleString()}` }));
  const restore = el('button', { type: 'button', textContent: 'Restore' });
  restore.addEventListener('click', () =>
    action(restore, async () => {
      const version = file.versions.find((v) => v.version_id === versions.value);
      if (!version) throw refuse('This file has no version to restore.');
      await startRestore(config, file, version);
    }));
  return el('tr', {},
    el('td', { className: 'path', textContent: file.path }),
    el('td', { textContent: formatBytes(file.size) }),
    el('td', {}, versions),
    el('td', {}, restore));
}

function restoreDestination() {
  const kind = $('restore-destination').value;
  if (kind !== 'CustomPath') return kind;
  const folder = $('restore-folder').value;
  if (!folder) throw refuse('Choose the folder to restore into.');
  return { CustomPath: folder };
}

async function startRestore(config, file, version) {
  const request = {
    config_id: config.config_id,
    file_selections: [{ version_id: version.version_id, file_path: file.path, size: version.size, version: version.version }],
    destination: restoreDestination(),
    overwrite_behavior: $('restore-overwrite').value,
  };
  $('restore-log').replaceChildren();
  show('restore', true);
  $('restore-title').textContent = `Restoring ${file.path}`;
  await invoke('start_restore_command', { request });
}

// The tray's entry for a configuration brings the window up with that configuration's files.
async function onNavigate(event) {
  const id = event.payload && event.payload.config_id;
  const config = session.configs.find((c) => c.config_id === id);
  if (!config) {
    setMessage('That backup configuration is not open on this page yet: unlock and register the device first.', 'error');
    return;
  }
  await showView('backups');
  await browse(config);
  $('config-' + id).scrollIntoView({ block: 'nearest' });
}
return {  };
})();

// ---- web_ui/storages.js ----
const {  } = (() => {
// The person's storages, and adding one.

defineView('storages', {
  title: 'Storages',
  nav: 'Storages',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <ul id="storage-list"></ul>
    <form id="storage-form">
      <h3>Add a local folder</h3>
      <label>Name <input id="storage-name" value="Local folder" required></label>
      <label>Folder <input id="storage-root" placeholder="/media/backup" required></label>
      <button type="button" id="storage-pick">Choose…</button>
      <button type="submit">Add local storage</button>
    </form>`);
    const storageRoot = $('storage-root');
    $('storage-pick').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        const folder = await invoke('pick_directory', {});
        if (folder) storageRoot.value = folder;
      }));
    $('storage-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      action(ev.submitter, async () => {
        const request = { storage_name: $('storage-name').value, root_path: storageRoot.value };
        await invoke('add_local_storage', { request });
        setMessage(`Storage "${request.storage_name}" at ${request.root_path} added.`, 'ok');
        await listStorages();
      });
    });
  },
  show: listStorages,
});

async function listStorages() {
  const { list } = await invoke('list_remote_storages', {});
  $('storage-list').replaceChildren(...list.map((s) =>
    el('li', { dataset: { storageId: s.id } }, el('strong', { textContent: s.name }), ` ${s.storage_type} · ${s.status}`)));
}
return {  };
})();

// ---- web_ui/main.js ----
const { start } = (() => {
// The page's loader: starts the size formatter, the look the person chose, and the sign-in road.
// Views appear in the navigation in this order.

async function start() {
  applyLook();
  await loadFormatter();
  if (!hasBridge()) {
    setMessage('The page is not running inside QuillMere: no bridge to the program.', 'error');
    return;
  }
  await showView('sign-in');
}
return { start };
})();

export default start;
