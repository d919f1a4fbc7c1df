// Built by scripts/stamp-ui from web_ui/ and shared_ui/: edit those, not this file.

// ---- shared_ui/words.js ----
const { plural } = (() => {
// How counts read: "1 file", "2 files".

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many || one + 's'}`;
}
return { plural };
})();

// ---- shared_ui/failures.js ----
const { KNOWN_FAILURES, knownFailure, runFailureText, restoreFileFailureText, restoreFailedText } = (() => {
// Failures a person can put right, known by what failed (a command, or the run an event reports) and that
// command's own text. Most arrive as "internal", which would read as a connection problem; the page says
// what to do instead, and the command's text goes to the log. Anything else keeps the usual rule.

const LOCAL_FOLDER = ['test_local_connection', 'add_local_storage'];
const SFTP = ['test_sftp_connection', 'add_sftp_storage'];
const EXCLUSIONS = ['preview_backup_exclusions', 'update_backup_exclusions', 'create_backup_config', 'backup-progress'];
const RECOVERY_KEY_MISTYPED = 'That recovery key is not right: check the groups you typed.';
const RESTORE_FOLDER = 'That folder cannot take the restored files';

// [what failed, the command's text, the words a person reads (or a function of the match)]; the first
// row that matches wins.
const KNOWN_FAILURES = [
  [['unlock_encryption'], /^Encryption failed$/, 'The encryption password is not right.'],
  [['unlock_with_recovery_key'], /^Recovery key must start with QMRK prefix$/,
    'A recovery key starts with "QMRK": type all of it, as you saved it.'],
  [['unlock_with_recovery_key'],
    /^(Recovery key checksum verification failed$|Invalid Base32 encoding in recovery key: |Invalid recovery key length: )/,
    RECOVERY_KEY_MISTYPED],
  [['unlock_with_recovery_key'], /^Encryption failed$/,
    'That recovery key is not the current one: if you replaced it, type the newer key.'],
  [['change_encryption_password'], /^Current password is incorrect\.$/, 'The current encryption password is not right.'],
  [LOCAL_FOLDER, /^Directory does not exist: /, 'That folder does not exist.'],
  [LOCAL_FOLDER, /^Path is not a directory: /, 'That is a file, not a folder: choose a folder.'],
  [LOCAL_FOLDER, /^Directory is not writable: /,
    'QuillMere may not write into that folder: choose another one, or allow writing into it.'],
  [['signup_and_login', 'create_user'], /already (exists|registered|in use|taken)/i,
    'An account with this email address exists already: sign in, or ask for a new password.'],
  [SFTP, /^Password is required for SFTP password authentication\.$/, 'Enter your password on the SFTP server.'],
  [SFTP, /^SSH private key is required for SFTP private key authentication\.$/,
    'Paste your private key for the SFTP server.'],
  [['open_restored_file'], /^Opening restored files is not supported for this storage provider/,
    'Files restored into an S3 bucket or an SFTP server cannot be opened from here: find them in that storage.'],
  [['enable_auto_backup'], /^Device not registered for scheduler\.$/,
    'Automatic backups need this computer registered: sign in again, then switch them on.'],
  [EXCLUSIONS, /^(?:Internal error: )?Invalid exclusion glob pattern `(.*)`: /s,
    (m) => `"${m[1]}" is not a pattern QuillMere can read: check its brackets and braces.`],
  [['restore-progress'], /^(?:Validation error: )?restore folder must be an absolute path$/,
    'Enter the folder to restore into as a full path, starting with "/".'],
  [['restore-progress'], /^(?:Validation error: )?restore destination is not a folder: (.*)$/s,
    (m) => `${RESTORE_FOLDER}: ${m[1]} is a file, not a folder.`],
  [['restore-progress'], /^(?:Permission denied: )?restore destination folder is not writable: (.*)$/s,
    (m) => `${RESTORE_FOLDER}: QuillMere may not write into ${m[1]}.`],
];

// The page's own words for this failure, or null when it is not one of the known ones.
function knownFailure(what, message) {
  const text = String(message);
  for (const [where, pattern, words] of KNOWN_FAILURES) {
    if (!where.includes(what)) continue;
    const m = pattern.exec(text);
    if (m) return typeof words === 'function' ? words(m) : words;
  }
  return null;
}

// How a backup's or a restore's failure reads ("backup-progress", "restore-progress"): the known ones in
// the page's words, the others without the error kind in front ("Internal error: …").
function runFailureText(what, reason) {
  if (reason === null || reason === undefined || reason === '') return '';
  const known = knownFailure(what, reason);
  if (known !== null) return known;
  return String(reason).replace(/^Internal error: /, '');
}

// A restore whose files failed one by one still restores the others, and ends with "{failed} of {total}
// files could not be restored[; the first]: {why}" and the first such file: the counts and the first
// file's reason, or null when the restore stopped as a whole.
function filesFailed(reason) {
  const m = /^(?:Internal error: )?(\d+) of (\d+) files could not be restored(?:; the first)?: (.*)$/s.exec(String(reason ?? ''));
  return m ? { failed: Number(m[1]), total: Number(m[2]), why: runFailureText('restore-progress', m[3]) } : null;
}

const sentence = (text) => text + (/[.!?]$/.test(text) ? '' : '.');

// Why one file of a restore failed, as its line in the results reads.
function restoreFileFailureText(reason) {
  const some = filesFailed(reason);
  return some ? some.why : runFailureText('restore-progress', reason);
}

// How a restore that did not complete reads. `file` names the failed file as the page shows it (or is
// null), `restored` counts the files restored, `missing` the pieces of the backup the storage lacked.
function restoreFailedText(reason, file, restored, missing) {
  const some = filesFailed(reason);
  if (some) {
    const first = file ? `${some.failed === 1 ? '' : 'The first, '}${file}: ` : '';
    const done = restored ? ` ${plural(restored, 'file')} ${restored === 1 ? 'was' : 'were'} restored.` : '';
    return `${some.failed} of ${plural(some.total, 'file')} could not be restored. ${first}${sentence(some.why)}${done}`;
  }
  const why = runFailureText('restore-progress', reason) || 'it could not finish';
  const lacking = missing ? ` ${plural(missing, 'piece')} of the backup could not be found in the storage, so nothing was written.` : '';
  const before = restored ? ` ${plural(restored, 'file')} had been restored before.` : '';
  return `The restore stopped${file ? ` at ${file}` : ''}: ${sentence(why)}${lacking}${before}`;
}
return { KNOWN_FAILURES, knownFailure, runFailureText, restoreFileFailureText, restoreFailedText };
})();

// ---- shared_ui/bridge.js ----
const { INTERNAL_MESSAGE, SESSION_EXPIRED, whenSessionExpires, CommandFailure, pageSetting, hasBridge, invoke, listen, refuse, messageOf } = (() => {
// The one way the page reaches the program: commands by name, and events. A command's failure always
// arrives here as a CommandFailure, whatever form the bridge gave it, with the command's name.

const bridge = window.__QUILLMERE__;

// What the person reads for an "internal" failure; the detail is in the program's log.
const INTERNAL_MESSAGE = 'Something went wrong. Please check your connection and try again.';

// The service's word for a session it no longer accepts, as it reaches every command.
const SESSION_EXPIRED = 'Your session has expired. Please sign in again.';

let sessionExpired = null;
// `handler` runs (once at a time) when a command fails because the session is no longer accepted.
function whenSessionExpires(handler) {
  sessionExpired = handler;
}

let expiring = false;
function noticeExpiry(failure) {
  if (!sessionExpired || expiring || failure.code !== 'unauthorized' || failure.message !== SESSION_EXPIRED) return;
  expiring = true;
  Promise.resolve()
    .then(() => sessionExpired())
    .catch((e) => console.error('after the session expired:', e))
    .finally(() => {
      expiring = false;
    });
}

class CommandFailure extends Error {
  constructor(code, message, command) {
    super(message);
    this.code = code;
    this.command = command || null; // null for the page's own refusals
  }
}

// The bridge answers a {code, message} record, or a plain text when the arguments did not read.
function asFailure(e, command) {
  if (e instanceof CommandFailure) return e;
  if (e && typeof e === 'object' && typeof e.message === 'string')
    return new CommandFailure(typeof e.code === 'string' ? e.code : 'internal', e.message, command);
  if (typeof e === 'string') return new CommandFailure('internal', e, command);
  return new CommandFailure('internal', String(e), command);
}

// A build setting the program hands the page (e.g. "password_reset_service"), or undefined.
function pageSetting(name) {
  return bridge && bridge.settings ? bridge.settings[name] : undefined;
}

function hasBridge() {
  return Boolean(bridge);
}

async function invoke(command, args) {
  if (!bridge) throw new CommandFailure('internal', 'The page is not running inside QuillMere.');
  try {
    return await bridge.invoke(command, args || {});
  } catch (e) {
    const failure = asFailure(e, command);
    if (command !== 'login') noticeExpiry(failure);
    throw failure;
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

// The text a person sees for a failure: the page's words for a known, fixable one; else the command's
// message, except for "internal" ones.
function messageOf(e) {
  const failure = asFailure(e);
  const known = failure.command ? knownFailure(failure.command, failure.message) : null;
  if (known !== null) {
    console.error(`${failure.command} failed:`, failure.message);
    return known;
  }
  if (failure.code === 'internal') {
    console.error('command failed:', failure.message);
    return INTERNAL_MESSAGE;
  }
  return failure.message;
}
return { INTERNAL_MESSAGE, SESSION_EXPIRED, whenSessionExpires, CommandFailure, pageSetting, hasBridge, invoke, listen, refuse, messageOf };
})();

// ---- shared_ui/dom.js ----
const { $, el, field, button, submitted, form, show, setMessage, action, report } = (() => {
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

// Runs `work` as one action when the form `f` is submitted; the form never reloads the page.
function submitted(f, work) {
  f.addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(ev.submitter || f.querySelector('button[type=submit]'), work);
  });
}

// A new form whose submission runs `work(form)` as one action.
function form(props, children, work) {
  const f = el('form', props, ...children);
  submitted(f, () => work(f));
  return f;
}

function show(node, visible) {
  (typeof node === 'string' ? $(node) : node).hidden = !visible;
}

// The page's one message line, for outcomes and failures. What an action says stands beside its button
// (after its form, or after the part of the view the button is in), so that a long view does not leave it
// out of sight; what nobody clicked for stands in its place above the views.
let acting = null; // the button of the action that runs
let watched = false;
let line = null;
// Kept here: for a moment after a part of the view is drawn anew, the line may be out of the document.
const messageLine = () => line || (line = $('message'));

function visible(node) {
  return Boolean(node) && node.isConnected && node.offsetParent !== null;
}

function placeHome(box) {
  if (box.nextElementSibling !== $('views')) $('views').before(box);
}

function placeMessage(box, near) {
  if (!watched) {
    // A part of the view drawn anew (a tree, a list) must not take the message line with it.
    watched = true;
    new MutationObserver(() => {
      if (!box.isConnected) placeHome(box);
    }).observe($('views'), { childList: true, subtree: true });
  }
  const anchor = visible(near) ? near.closest('form') || near.closest('#views section:not(.view)') : null;
  if (anchor) {
    if (box.previousElementSibling !== anchor) anchor.after(box);
  } else {
    placeHome(box);
  }
}

function setMessage(text, kind) {
  const box = messageLine();
  if (text) placeMessage(box, acting);
  box.textContent = text || '';
  box.className = kind || '';
  box.hidden = !text;
  if (text && box.scrollIntoView) box.scrollIntoView({ block: 'nearest' });
}

// Runs one thing the person asked for: its button is off while it runs, a failure is shown.
async function action(button, work) {
  setMessage('');
  if (button) button.disabled = true;
  acting = button;
  try {
    await work();
  } catch (e) {
    setMessage(messageOf(e), 'error');
  } finally {
    if (button) button.disabled = false;
    if (acting === button) acting = null;
    // The action may have hidden its own form (a step that is over): what it said goes to the top.
    const box = messageLine();
    if (box && !box.hidden && !visible(box)) placeHome(box);
  }
}

// Shows a failure of work nobody clicked for (an event, a refresh).
function report(e) {
  setMessage(messageOf(e), 'error');
}
return { $, el, field, button, submitted, form, show, setMessage, action, report };
})();

// ---- shared_ui/app.js ----
const { session, defineView, currentView, showView, emit, on, leaveMainLayout, enterMainLayout } = (() => {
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

// definition: { title, nav (label in the navigation, or absent), render(root) once, show(root, params) each time }
function defineView(name, definition) {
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

function currentView() {
  return current;
}

async function showView(name, params) {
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

// The session ended: the navigation goes until the sign-in road is walked again.
function leaveMainLayout() {
  session.ready = false;
  $('nav').hidden = true;
}

// The sign-in road is over: the navigation appears and the first main view is shown.
function enterMainLayout(firstView) {
  session.ready = true;
  buildNav();
  emit('ready');
  return showView(firstView);
}
return { session, defineView, currentView, showView, emit, on, leaveMainLayout, enterMainLayout };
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

const WASM_URL = new URL('./quillmere_ui-da4a0c7205f1f299_bg.wasm', import.meta.url);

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
const { refreshConfigs, handToTray } = (() => {
// What more than one view refreshes: this device's backup configurations, also handed to the tray.

async function refreshConfigs() {
  if (!session.device) return [];
  session.configs = await invoke('list_backup_configs', { physical_device_id: session.device.physical_device_id });
  await handToTray();
  emit('configs-changed', session.configs);
  return session.configs;
}

// The tray lists what it can back up, this device's configurations that are on; handing them over also
// rebuilds its menu, whose check mark then follows a change of start at login.
function handToTray() {
  const on = session.configs.filter((c) => c.is_active !== false);
  return invoke('set_tray_configs', { configs: on.map((c) => ({ id: c.config_id, name: c.display_name })) });
}
return { refreshConfigs, handToTray };
})();

// ---- web_ui/recovery.js ----
const { showRecoveryKey } = (() => {
// Showing a new recovery key once and asking the person to confirm they saved it; the time of that
// confirmation is kept with the page's preferences.

// Fills `container` with the key, a "saved it" check and a Continue button that runs `onConfirmed`.
// The key is in the page only until the person confirms.
function showRecoveryKey(container, prefix, key, onConfirmed) {
  const text = el('output', { id: `${prefix}-recovery-key-text`, className: 'recovery-key', 'aria-label': 'Your recovery key' });
  text.textContent = key;
  const copy = el('button', { type: 'button', id: `${prefix}-recovery-copy`, textContent: 'Copy' });
  copy.addEventListener('click', () =>
    action(copy, async () => {
      await navigator.clipboard.writeText(key);
      copy.textContent = 'Copied';
    }));
  const saved = el('input', { type: 'checkbox', id: `${prefix}-recovery-saved` });
  const done = el('button', { type: 'button', id: `${prefix}-recovery-confirm`, textContent: 'Continue', disabled: true, className: 'primary' });
  saved.addEventListener('change', () => {
    done.disabled = !saved.checked;
  });
  done.addEventListener('click', () =>
    action(done, async () => {
      setPref(PREF_RECOVERY_CONFIRMED, new Date().toISOString());
      // Cleared only once the next steps went through: a failure there leaves Continue to try again.
      await onConfirmed();
      container.replaceChildren();
    }));
  container.replaceChildren(
    el('p', { textContent: 'Write this key down or keep it in a password manager. It is shown only now.' }),
    el('p', {}, text, ' ', copy),
    el('label', { className: 'check' }, saved, ' I have saved my recovery key somewhere safe'),
    el('p', {}, done));
  $(`${prefix}-recovery-saved`).focus();
}
return { showRecoveryKey };
})();

// ---- web_ui/account.js ----
const { WRONG_SIGN_IN, newPassword } = (() => {
// The sign-in road: sign up, confirm the address, sign in (or ask for a new password); set up the
// encryption with its recovery key, or unlock it with the password, the recovery key or biometrics;
// then the steps after any unlock: stale jobs, this computer, its configurations, pending policies.

const WRONG_SIGN_IN = 'The email address or the password is not right.';
// The service's word for an account whose address is not confirmed yet.
const NOT_CONFIRMED = "You don't have permission to perform this action.";

// Two passwords typed twice must match; the page says so before anything is sent.
function newPassword(first, again) {
  const password = $(first).value;
  if (password !== $(again).value) throw refuse('The two passwords differ.');
  return password;
}

defineView('sign-in', {
  title: 'Sign in',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="login-form">
      <label>Email <input id="login-email" type="email" autocomplete="username" required></label>
      <label>Password <input id="login-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Sign in</button>
      <button type="button" id="forgot-open">Forgot your password?</button>
    </form>
    <form id="forgot-form" hidden>
      <h3>Choose a new password</h3>
      <p>We send a link to choose a new password to your email address.</p>
      <label>Email <input id="forgot-email" type="email" autocomplete="username" required></label>
      <button type="submit">Send the link</button>
      <button type="button" id="forgot-close">Back to sign in</button>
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
      const answer = await invoke('verify_email', { request: { email: $('login-email').value, code: $('verify-code').value.trim() } });
      // An answer that does not confirm the address is no success, whatever it says besides.
      if (!answer || answer.verified !== true)
        throw refuse((answer && answer.message) || 'The address is not confirmed yet: check the code and try again.');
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
      let answer;
      try {
        answer = await invoke('login', { request });
      } catch (e) {
        // The service refuses a wrong address or password as unauthorised, which reads as an expired
        // session everywhere else.
        if (e.code === 'unauthorized' && e.message === NOT_CONFIRMED) {
          askForCode(request.email, true);
          return;
        }
        if (e.code === 'unauthorized') throw refuse(WRONG_SIGN_IN);
        throw e;
      }
      $('login-password').value = '';
      await afterSignIn(request.email, Boolean(answer && answer.encryption_setup_required));
    });
    $('forgot-open').addEventListener('click', () => {
      $('forgot-email').value = $('login-email').value;
      show('login-form', false);
      show('signup', false);
      show('forgot-form', true);
      $('forgot-email').focus();
    });
    $('forgot-close').addEventListener('click', closeForgot);
    submitted($('forgot-form'), async () => {
      await requestPasswordReset($('forgot-email').value);
      closeForgot();
      setMessage('If an account uses this address, a link to choose a new password is on its way.', 'ok');
    });
  },
});

// A refused session outside the sign-in road leads back to it, the address filled in; what the person
// typed in the other views stays where it is, for after the sign-in.
whenSessionExpires(async () => {
  if (currentView() === 'sign-in') return;
  leaveMainLayout();
  if (session.email) $('login-email').value = session.email;
  await showView('sign-in');
  closeForgot();
  show('verify-form', false);
  setMessage(SESSION_EXPIRED, 'error');
  $('login-password').focus();
});

function closeForgot() {
  show('forgot-form', false);
  show('login-form', true);
  show('signup', true);
}

// The one request the page makes itself, to the service's own address (not the program's).
async function requestPasswordReset(email) {
  const service = pageSetting('password_reset_service');
  if (!service) throw refuse('This version of QuillMere cannot reset passwords.');
  let answer;
  try {
    answer = await fetch(new URL('password-reset/request', service), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email }),
    });
  } catch (e) {
    console.error('password reset request failed:', e);
    throw refuse('The request did not reach QuillMere. Please check your connection and try again.');
  }
  if (answer.status === 400) throw refuse('Please enter a valid email address.');
  if (!answer.ok) {
    console.error('password reset request answered', answer.status);
    throw refuse('Something went wrong. Please check your connection and try again.');
  }
}

// A new account whose address is not confirmed yet is not signed in: the code from the mail confirms it,
// then the person signs in.
function askForCode(email, atSignIn) {
  show('signup', false);
  show('verify-form', true);
  $('verify-note').textContent = atSignIn
    ? `The address ${email} is not confirmed yet. Type the code we sent there, or send a new code.`
    : `We sent a code to ${email}. Type it here to confirm the address.`;
  $('login-email').value = email;
  $('verify-code').focus();
}

async function afterSignIn(email, setupRequired) {
  session.email = email;
  await showView('encryption', { setupRequired });
}

// ---- encryption: set-up wizard and unlock ----

const UNLOCK_PANES = ['setup-form', 'setup-recovery', 'unlock-form', 'recovery-form', 'recovery-password-form'];

function pane(id) {
  for (const other of UNLOCK_PANES) show(other, other === id);
  const first = $(id).querySelector('input, button');
  if (first) first.focus();
}

defineView('encryption', {
  title: 'Encryption',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="setup-form" hidden>
      <h3>Step 1 of 2: the encryption password</h3>
      <p>Choose the encryption password. Your files are sealed with it before they leave this computer.</p>
      <label>Encryption password <input id="setup-password" type="password" autocomplete="new-password" required></label>
      <label>Again <input id="setup-confirm" type="password" autocomplete="new-password" required></label>
      <button type="submit">Set up encryption</button>
    </form>
    <div id="setup-recovery" hidden>
      <h3>Step 2 of 2: your recovery key</h3>
      <p>Without the encryption password or this key nobody, not even QuillMere, can open your backups.</p>
      <div id="setup-recovery-key"></div>
    </div>
    <form id="unlock-form" hidden>
      <label>Encryption password <input id="unlock-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Unlock</button>
      <button type="button" id="unlock-biometric">Unlock with Biometrics</button>
      <button type="button" id="unlock-use-recovery">Use the recovery key</button>
      <p id="biometric-note" class="note"></p>
      <p id="recovery-note" class="note"></p>
    </form>
    <form id="recovery-form" hidden>
      <p>Type the recovery key you saved when you set up the encryption.</p>
      <label>Recovery key <input id="recovery-key-input" autocomplete="off" spellcheck="false" required
        placeholder="QMRK-XXXX-…"></label>
      <button type="submit">Unlock with the recovery key</button>
      <button type="button" id="recovery-back">Use the password</button>
    </form>
    <form id="recovery-password-form" hidden>
      <p>Unlocked. Choose a new encryption password now: the old one may be lost.</p>
      <label>New encryption password <input id="recovery-new-password" type="password" autocomplete="new-password" required></label>
      <label>Again <input id="recovery-new-confirm" type="password" autocomplete="new-password" required></label>
      <button type="submit">Save the new password</button>
    </form>`);
    submitted($('setup-form'), async () => {
      const password = newPassword('setup-password', 'setup-confirm');
      // Setting up also unlocks: the new key is open for this session.
      await invoke('setup_encryption', { request: { password } });
      $('setup-password').value = '';
      $('setup-confirm').value = '';
      const { recovery_key } = await invoke('export_recovery_key', {});
      pane('setup-recovery');
      showRecoveryKey($('setup-recovery-key'), 'setup', recovery_key, afterUnlock);
    });
    submitted($('unlock-form'), async () => {
      await invoke('unlock_encryption', { request: { password: $('unlock-password').value } });
      $('unlock-password').value = '';
      await afterUnlock();
    });
    $('unlock-biometric').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('biometric_unlock', {});
        await afterUnlock();
      }));
    $('unlock-use-recovery').addEventListener('click', () => pane('recovery-form'));
    $('recovery-back').addEventListener('click', () => pane('unlock-form'));
    submitted($('recovery-form'), async () => {
      await invoke('unlock_with_recovery_key', { request: { recovery_key: $('recovery-key-input').value.trim() } });
      $('recovery-key-input').value = '';
      pane('recovery-password-form');
    });
    submitted($('recovery-password-form'), async () => {
      const new_password = newPassword('recovery-new-password', 'recovery-new-confirm');
      await invoke('change_password_after_recovery', { request: { new_password } });
      $('recovery-new-password').value = '';
      $('recovery-new-confirm').value = '';
      setMessage('Your new encryption password is saved.', 'ok');
      await afterUnlock();
    });
  },
  async show(root, { setupRequired }) {
    pane(setupRequired ? 'setup-form' : 'unlock-form');
    if (setupRequired) return;
    $('recovery-note').textContent = (await invoke('has_recovery_key', {}))
      ? 'A recovery key is on file for this account.'
      : 'No recovery key is on file for this account yet.';
    await showBiometric();
  },
});

// Biometric unlock is offered only where this computer has it and the person switched it on.
async function showBiometric() {
  const button = $('unlock-biometric');
  const note = $('biometric-note');
  let status = { is_available: false };
  let enabled = false;
  try {
    status = await invoke('is_biometric_available', {});
    if (status.is_available) enabled = await invoke('is_biometric_enabled', {});
  } catch (e) {
    console.error('biometric status:', e);
  }
  button.disabled = !(status.is_available && enabled);
  note.textContent = !status.is_available
    ? 'Biometric unlock is not available on this computer.'
    : enabled ? '' : 'Biometric unlock is off; switch it on in the encryption settings.';
}

// ---- after any unlock ----

async function afterUnlock() {
  try {
    await invoke('abandon_stale_backup_jobs', {});
  } catch (e) {
    // Jobs left running by an earlier run only clutter the history; the road goes on.
    console.error('abandoning stale jobs:', e);
  }
  await identifyDevice();
}

// The name of a computer whose host name cannot be read.
const DEFAULT_DEVICE_NAME = 'This computer';

// This computer is known to the service by its machine id: the service answers its record, or makes one
// named after the host. Only when that call fails does the person see the device step, to try again.
async function identifyDevice() {
  let name = '';
  try {
    name = String((await invoke('get_hostname', {})) || '').trim();
  } catch (e) {
    console.error('host name:', e);
  }
  if (!name) name = DEFAULT_DEVICE_NAME;
  try {
    session.device = await invoke('get_or_create_device', { display_name: name });
  } catch (e) {
    if (currentView() === 'sign-in') return; // the session ended: sign-in comes first
    await showView('device', { name });
    throw e;
  }
  await finishRoad();
}

async function finishRoad() {
  await refreshConfigs();
  const { list } = await invoke('get_pending_policies', {});
  if (list.length) await showView('policies', { list, then: () => enterMainLayout('dashboard') });
  else await enterMainLayout('dashboard');
}

defineView('device', {
  title: 'This device',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="device-form">
      <p>Name this computer. Its backups are listed under this name.</p>
      <label>Device name <input id="device-name" required></label>
      <button type="submit">Register this device</button>
    </form>`);
    submitted($('device-form'), async () => {
      const display_name = $('device-name').value.trim();
      if (!display_name) throw refuse('Give this computer a name.');
      // The same call finds this computer's record when it has one: trying again is always safe.
      session.device = await invoke('get_or_create_device', { display_name });
      await finishRoad();
    });
  },
  async show(root, { name }) {
    if (name) $('device-name').value = name;
    root.dataset.named = 'yes'; // the default name is in place
    $('device-name').focus();
  },
});
return { WRONG_SIGN_IN, newPassword };
})();

// ---- web_ui/ops_common.js ----
const { onClick, plainButton, chooseFolderInto, allConfigs, accountConfigChoices, configName, findConfig, relativePath, parentOf, cleanupLabel, jobStateLabel, destinationLabel, folderShortcuts } = (() => {
// What the backup, files, reports and bin views share: small form helpers, the account's configurations by
// id, and how paths, clean-up rules, destinations and job states read for a person.

// A form whose submission runs `work` as one action of its submit button.
function onClick(b, work) {
  b.addEventListener('click', () => action(b, work));
  return b;
}

function plainButton(text, work, props) {
  return onClick(el('button', Object.assign({ type: 'button', textContent: text }, props || {})), work);
}

async function chooseFolderInto(input) {
  const folder = await invoke('pick_directory', {});
  if (folder) {
    input.value = folder;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

// Every configuration of the account (all devices), by id; refreshed when asked, this device's always
// included.
const known = new Map();

async function allConfigs(refresh) {
  if (refresh || known.size === 0) {
    const all = await invoke('list_all_backup_configs', {});
    known.clear();
    for (const c of all || []) known.set(c.config_id, c);
  }
  for (const c of session.configs) known.set(c.config_id, c);
  return [...known.values()];
}

// The configurations a person can browse and restore from: this computer's first, then the other
// devices' named by their device. Without the account's list (the service unreachable) this computer's.
async function accountConfigChoices() {
  const mine = session.configs.map((config) => ({ config, label: config.display_name, here: true }));
  let others;
  try {
    const own = new Set(session.configs.map((c) => c.config_id));
    others = (await allConfigs(true)).filter((c) => !own.has(c.config_id));
  } catch (e) {
    console.error('the account\'s configurations:', e);
    return mine;
  }
  if (others.length === 0) return mine;
  const devices = new Map();
  try {
    for (const d of (await invoke('list_all_devices', {})).devices || []) devices.set(d.id, d.display_name);
  } catch (e) {
    console.error('the account\'s devices:', e);
  }
  return mine.concat(others.map((config) => ({
    config,
    here: false,
    label: `${config.display_name} (from ${devices.get(config.local_device_id) || 'another computer'})`,
  })));
}

function configName(id) {
  const c = session.configs.find((x) => x.config_id === id) || known.get(id);
  return c ? c.display_name : 'A removed configuration';
}

function findConfig(id) {
  return session.configs.find((x) => x.config_id === id) || known.get(id) || null;
}

// A path as a person reads it inside the backed-up folder: relative to it when it lies below it.
function relativePath(root, path) {
  if (!root) return path;
  const base = root.endsWith('/') ? root : root + '/';
  return path.startsWith(base) ? path.slice(base.length) : path;
}

function parentOf(path) {
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

function cleanupLabel(cleanup) {
  if (cleanup && typeof cleanup === 'object' && 'DaysAfterLastBackup' in cleanup)
    return `Files are removed from this computer ${plural(cleanup.DaysAfterLastBackup, 'day')} after their backup`;
  return 'Files stay on this computer';
}

const JOB_STATES = {
  completed: 'Completed',
  completed_with_errors: 'Completed with errors',
  failed: 'Failed',
  in_progress: 'Running',
  running: 'Running',
  abandoned: 'Interrupted',
  pending: 'Waiting',
  skipped: 'Left as it was',
};

function jobStateLabel(status) {
  const s = String(status || '');
  return JOB_STATES[s.toLowerCase()] || (s ? s.charAt(0).toUpperCase() + s.slice(1).replaceAll('_', ' ') : '');
}

const DESTINATIONS = {
  original_path: 'Where it was',
  download_folder: 'Downloads folder',
  custom_path: 'A chosen folder',
  configured_storage: 'A storage',
};

function destinationLabel(type, prefix) {
  const label = DESTINATIONS[type] || type || '';
  return type === 'custom_path' && prefix ? `${label}: ${prefix}` : label;
}

// The standard folders a person picks most, as buttons that fill `input` with the folder's path.
const STANDARD_FOLDERS = ['Home', 'Desktop', 'Documents', 'Pictures', 'Downloads'];

function folderShortcuts(input, label) {
  const group = el('span', { className: 'shortcuts', role: 'group', 'aria-label': label });
  for (const dir of STANDARD_FOLDERS)
    group.append(plainButton(dir, async () => {
      input.value = await invoke('resolve_standard_dir', { dir });
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, { dataset: { dir } }));
  return group;
}
return { onClick, plainButton, chooseFolderInto, allConfigs, accountConfigChoices, configName, findConfig, relativePath, parentOf, cleanupLabel, jobStateLabel, destinationLabel, folderShortcuts };
})();

// ---- web_ui/progress.js ----
const { runOf, nextScheduledRun, startBackupOf, followRunsFromStart, runOutcome, runPanel } = (() => {
// Backup runs as the person follows them: every run of a configuration, whether started here, from the
// tray or by the scheduler, is followed from its "backup-progress" events into one record per
// configuration, and drawn as a bar with files and bytes done of the total, the current file, the speed
// and a plain-language outcome.

const runs = new Map(); // config id → run
const schedule = { next: null }; // the scheduler's announced next run (RFC 3339)
// Records of a run started here carry their configuration's id beside the record; a tray or scheduled
// cycle runs one configuration at a time, so its records belong to the one it named last.
let following = null; // the configuration the cycle's records describe now
let startedHere = null; // the configuration the page asked to back up last, until its run names itself

function newRun(configId) {
  const run = {
    configId,
    state: 'running', // running, done, failed, skipped
    totalFiles: null,
    totalBytes: 0,
    filesDone: 0,
    filesFailed: 0,
    bytesDone: 0, // of finished files
    current: null,
    currentBytes: 0,
    startedAt: Date.now(),
    bytesAt: null,
    failures: [], // {file_path, reason}
    scanFailed: 0,
    completed: null,
    cleanup: null,
    reason: null,
    origin: null,
  };
  runs.set(configId, run);
  return run;
}

function runOf(configId) {
  return runs.get(configId) || null;
}

function nextScheduledRun() {
  return schedule.next;
}

// The page's own "Back up now": the run that follows is this configuration's even before it names itself.
async function startBackupOf(config) {
  const run = newRun(config.config_id);
  run.origin = 'page';
  startedHere = config.config_id;
  changed(run);
  try {
    await invoke('start_backup_command', { request: { config_id: config.config_id } });
  } catch (e) {
    runs.delete(config.config_id);
    changed(run);
    throw e;
  }
}

function changed(run) {
  emit('backup-run-changed', run);
}

function variantOf(payload) {
  if (typeof payload === 'string') return [payload, {}];
  if (!payload || typeof payload !== 'object') return [String(payload), {}];
  const [variant] = Object.keys(payload);
  return [variant, payload[variant] || {}];
}

// The running run of a configuration, or a new one.
function runningRunOf(configId) {
  const run = runs.get(configId);
  return run && run.state === 'running' ? run : newRun(configId);
}

function runFor(variant, fields, taggedId) {
  if (taggedId) {
    const run = runs.get(taggedId);
    // A record after the run's end (the clean-up's) still belongs to it.
    if (variant !== 'ConfigLoaded' && run) return run;
    const fresh = run && run.state === 'running' && run.totalFiles === null ? run : runningRunOf(taggedId);
    fresh.origin = fresh.origin || 'page';
    if (startedHere === taggedId) startedHere = null;
    return fresh;
  }
  if (variant === 'ConfigLoaded') {
    const previous = runs.get(fields.config_id);
    const origin = previous && previous.state === 'running' ? previous.origin : null;
    const run = previous && previous.state === 'running' && previous.totalFiles === null ? previous : newRun(fields.config_id);
    run.origin = origin || run.origin || 'elsewhere';
    following = fields.config_id;
    if (startedHere === fields.config_id) startedHere = null;
    return run;
  }
  const id = following || (variant === 'CleanupCompleted' && lastEnded) || startedHere;
  return id ? runs.get(id) || newRun(id) : null;
}

async function onBackupProgress(event) {
  const [variant, f] = variantOf(event.payload);
  const run = runFor(variant, f, event.config_id || null);
  if (!run) return;
  const ended = run.state !== 'running';
  switch (variant) {
    case 'IndexUpdated':
      run.scanFailed = f.files_failed || 0;
      if (run.scanFailed) nameScanFailures(run);
      break;
    case 'CandidatesFound':
      run.totalFiles = f.total_files;
      run.totalBytes = f.total_bytes;
      run.bytesAt = Date.now();
      break;
    case 'FileStarted':
      run.current = f.file_path;
      run.currentBytes = 0;
      break;
    case 'ChunkUploaded':
      run.current = f.file_path;
      run.currentBytes = f.bytes_uploaded;
      break;
    case 'FileCompleted':
    case 'FileFailed':
      if (variant === 'FileFailed') {
        run.filesFailed += 1;
        run.failures.push({ file_path: f.file_path, reason: f.reason });
      } else {
        run.filesDone += 1;
      }
      run.bytesDone += run.current === f.file_path ? run.currentBytes : 0;
      if (run.current === f.file_path) run.current = null;
      run.currentBytes = 0;
      break;
    case 'Completed':
      run.state = 'done';
      run.completed = f;
      run.current = null;
      run.bytesDone = Math.max(run.bytesDone, f.total_bytes || 0);
      if (run.totalFiles === null) run.totalFiles = 0;
      if (!ended) finish(run);
      await tellTray(run);
      break;
    case 'CleanupCompleted':
      // The clean-up follows the run's end; it adds what it removed to the outcome.
      run.cleanup = f;
      break;
    case 'Failed':
      if (ended) break;
      run.state = 'failed';
      run.reason = f.reason;
      run.current = null;
      await tellTray(run);
      finish(run);
      break;
    default:
      break;
  }
  changed(run);
}

// The tray's status line says how the last run ended, a failed one as plainly as a good one.
function trayLabel(run, when) {
  const at = formatDate(when);
  if (run.state === 'failed') return `Last backup failed: ${at}`;
  if (run.filesFailed && !backedUpAny(run)) return `Last backup failed: ${at}, no file backed up`;
  if (run.filesFailed) return `Last backup: ${at}, ${plural(run.filesFailed, 'file')} failed`;
  return `Last backup: ${at}`;
}

async function tellTray(run) {
  try {
    await invoke('set_tray_status', { label: trayLabel(run, new Date().toISOString()) });
  } catch (e) {
    report(e);
  }
}

function backedUpAny(run) {
  return run.filesDone > 0 || Boolean(run.completed && run.completed.total_files);
}

// A run that ended with failed files, or failed, must not look like a good one.
function troubled(run) {
  return run.state === 'failed' || (run.state === 'done' && run.filesFailed > 0);
}

// The scan counts the entries it could not read; the folder's walk names them.
async function nameScanFailures(run) {
  const config = findConfig(run.configId);
  if (!config || run.scanErrors) return;
  run.scanErrors = [];
  try {
    const answer = await invoke('preview_backup_exclusions', { request: {
      source_directory: config.source_directory,
      exclusions: config.exclusion_config || { entries: [] },
      sample_limit: 1,
    } });
    run.scanErrors = (answer.errors || []).slice(0, 10);
  } catch (e) {
    console.error('naming the unreadable entries:', e);
  }
  changed(run);
}

let lastEnded = null; // the cycle's run that ended last: its clean-up record comes after its end

function finish(run) {
  if (following === run.configId) {
    following = null;
    lastEnded = run.configId;
  }
  if (startedHere === run.configId) startedHere = null;
  run.endedAt = Date.now();
  emit('backup-run-ended', run);
}

// The scheduler's and the tray's cycles announce each configuration before its run and say how it ended.
function onSchedulerEvent(event) {
  const e = event.payload || {};
  if (e.type === 'NextBackupAt') {
    schedule.next = e.timestamp;
    emit('schedule-changed', schedule.next);
    return;
  }
  if (e.type === 'StateChanged') {
    if (!e.enabled) schedule.next = null;
    emit('schedule-changed', schedule.next);
    return;
  }
  if (!e.config_id) return;
  let run = runs.get(e.config_id);
  if (e.type === 'BackupStarting') {
    if (!run || run.state !== 'running') run = newRun(e.config_id);
    run.origin = 'cycle';
    following = e.config_id;
  } else if (e.type === 'BackupSkipped') {
    run = run && run.state === 'running' ? run : newRun(e.config_id);
    if (run.totalFiles !== null) return; // the run already going is what the skip is about
    run.state = 'skipped';
    run.reason = e.reason;
    finish(run);
  } else if (e.type === 'BackupFailed' && run && run.state === 'running') {
    run.state = 'failed';
    run.reason = run.reason || e.reason;
    finish(run);
  } else if (e.type === 'BackupCompleted' && run && run.state === 'running') {
    // The cycle's word that the run ended well, should its own last record not have come.
    run.state = 'done';
    run.current = null;
    if (run.totalFiles === null) run.totalFiles = 0;
    finish(run);
  } else {
    return;
  }
  changed(run);
}

// From the page's start: the scheduler announces its next run as soon as the device is known, before
// any view is ready.
let listening = false;
async function followRunsFromStart() {
  if (listening) return;
  listening = true;
  await listen('backup-progress', onBackupProgress);
  await listen('scheduler-event', onSchedulerEvent);
}
on('ready', followRunsFromStart);

// ---- drawing ----

function percent(run) {
  if (run.state === 'done' && !troubled(run)) return 100;
  if (!run.totalBytes) return run.totalFiles === 0 ? 100 : 0;
  return Math.min(100, Math.floor(((run.bytesDone + run.currentBytes) * 100) / run.totalBytes));
}

function speedOf(run) {
  if (!run.bytesAt) return null;
  const seconds = ((run.endedAt || Date.now()) - run.bytesAt) / 1000;
  if (seconds < 1) return null;
  return (run.bytesDone + run.currentBytes) / seconds;
}

// What the run came to, in a sentence or two.
function runOutcome(run) {
  if (run.state === 'failed') {
    const reason = runFailureText('backup-progress', run.reason) || 'it could not finish';
    return `The backup stopped: ${reason}${/[.!?]$/.test(reason) ? '' : '.'}`;
  }
  if (run.state === 'skipped') return `The backup was skipped: ${run.reason}.`;
  if (run.state !== 'done') return '';
  const c = run.completed || {};
  if (run.totalFiles === 0) return 'Everything was already backed up: nothing had changed since the last backup.';
  if (run.filesFailed && !backedUpAny(run))
    return `No file was backed up: ${plural(run.filesFailed, 'file')} could not be backed up:`;
  const parts = [`Backed up ${plural(c.total_files || 0, 'file')} (${formatBytes(c.total_bytes || 0)}).`];
  if (c.deduplicated_bytes)
    parts.push(`${formatBytes(c.uploaded_bytes || 0)} sent to the storage; ${formatBytes(c.deduplicated_bytes)} was stored already and not sent again.`);
  else if (c.uploaded_bytes) parts.push(`${formatBytes(c.uploaded_bytes)} sent to the storage, compressed.`);
  if (run.filesFailed) parts.push(`${plural(run.filesFailed, 'file')} could not be backed up:`);
  if (run.cleanup && run.cleanup.files_deleted)
    parts.push(`The clean-up removed ${plural(run.cleanup.files_deleted, 'file')} (${formatBytes(run.cleanup.bytes_freed)}) from this computer.`);
  return parts.join(' ');
}

// A finished run's title when files failed: the failure is in the title, not only further down.
function doneTitle(run) {
  if (run.state !== 'done' || !run.filesFailed) return null;
  return backedUpAny(run) ? `Last backup finished with ${plural(run.filesFailed, 'failed file')}` : 'Last backup failed: no file was backed up';
}

// The panel of one configuration's latest run; `null` when it has none in this session.
function runPanel(configId) {
  const run = runs.get(configId);
  if (!run) return null;
  const config = findConfig(configId);
  const root = config ? config.source_directory : null;
  const panel = el('div', { className: 'run run-' + run.state + (troubled(run) ? ' run-troubled' : ''), dataset: { runOf: configId }, role: 'group', 'aria-label': 'Backup of ' + configName(configId) });
  const by = run.origin === 'cycle' ? ' (started from the tray or the schedule)' : '';
  const title = run.state === 'running' ? `Backing up${by}…` : run.state === 'done' ? 'Last backup finished' : run.state === 'failed' ? 'Last backup failed' : 'Last backup skipped';
  panel.append(el('div', { className: 'run-title', textContent: doneTitle(run) || title }));
  const bar = el('progress', { className: 'run-bar', max: 100, value: percent(run), 'aria-label': 'Backup progress' });
  panel.append(bar);
  const counts = [];
  if (run.totalFiles === null) counts.push('Looking for new and changed files…');
  else {
    counts.push(`${run.filesDone + run.filesFailed} of ${plural(run.totalFiles, 'file')}`);
    counts.push(`${formatBytes(Math.min(run.totalBytes, run.bytesDone + run.currentBytes))} of ${formatBytes(run.totalBytes)}`);
    const speed = speedOf(run);
    if (speed !== null && run.state === 'running') counts.push(formatSpeed(speed));
  }
  panel.append(el('div', { className: 'run-counts', textContent: counts.join(' · ') }));
  if (run.current) panel.append(el('div', { className: 'run-current path', textContent: relativePath(root, run.current) }));
  const outcome = runOutcome(run);
  if (outcome) panel.append(el('p', { className: 'run-outcome', textContent: outcome }));
  if (run.failures.length) {
    const list = el('ul', { className: 'run-failures' });
    for (const f of run.failures)
      list.append(el('li', {}, el('span', { className: 'path', textContent: relativePath(root, f.file_path) }), ' — ' + runFailureText('backup-progress', f.reason)));
    panel.append(list);
  }
  if (run.scanFailed) {
    const named = run.scanErrors && run.scanErrors.length ? ': ' + run.scanErrors.join('; ') : '.';
    panel.append(el('p', { className: 'note scan-failures', textContent: `${plural(run.scanFailed, 'entry', 'entries')} of the folder could not be read${named}` }));
  }
  return panel;
}
return { runOf, nextScheduledRun, startBackupOf, followRunsFromStart, runOutcome, runPanel };
})();

// ---- web_ui/dashboard.js ----
const {  } = (() => {
// The first view after signing in: what is protected, the latest backup of each configuration with any
// run going on now, where the backups are stored, and when the schedule backs up next.

defineView('dashboard', {
  title: 'Dashboard',
  nav: 'Dashboard',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <div class="tiles" id="dashboard-stats"></div>
    <section id="dashboard-latest">
      <h3>Latest backups</h3>
      <ul id="dashboard-configs" class="plain"></ul>
    </section>
    <section id="dashboard-storage">
      <h3>Storage</h3>
      <p id="dashboard-storage-use"></p>
      <ul id="dashboard-storages" class="plain"></ul>
    </section>
    <section id="dashboard-schedule">
      <h3>Schedule</h3>
      <p id="dashboard-next"></p>
    </section>`);
  },
  show: refresh,
});

const shown = () => $('view-dashboard') && !$('view-dashboard').hidden;
on('backup-run-ended', () => (shown() ? refresh() : null));
on('schedule-changed', () => (shown() ? showSchedule() : null));
on('backup-run-changed', (run) => {
  const item = $('dash-config-' + run.configId);
  if (!item) return;
  const old = item.querySelector('.run');
  const panel = run.state === 'running' ? runPanel(run.configId) : null;
  if (old) old.remove();
  if (panel) item.append(panel);
});

const STORAGE_KINDS = { Aws: 'Amazon S3 bucket', LocalFilesystem: 'Local folder', Sftp: 'SFTP server', GoogleDrive: 'Google Drive', OneDrive: 'OneDrive' };

function tile(label, value, id) {
  return el('div', { className: 'tile', id }, el('div', { className: 'tile-value', textContent: value }), el('div', { className: 'tile-label', textContent: label }));
}

async function refresh() {
  const [stats, latest, newest, storages] = await Promise.all([
    invoke('get_dashboard_stats', {}),
    invoke('get_latest_backup_job', {}),
    newestJobs(session.configs),
    invoke('list_remote_storages', {}),
  ]);
  $('dashboard-stats').replaceChildren(
    tile('files protected', String(stats.total_files_protected), 'stat-files'),
    tile('backed up', formatBytes(stats.total_original_bytes), 'stat-bytes'),
    tile('active configurations', String(stats.active_backup_configs), 'stat-configs'),
    tile('backups · restores', `${stats.total_backup_jobs} · ${stats.total_restore_jobs}`, 'stat-jobs'));

  if (latest.job && !newest.has(latest.job.backup_config_id)) newest.set(latest.job.backup_config_id, latest.job);
  const list = $('dashboard-configs');
  list.replaceChildren();
  if (session.configs.length === 0) list.append(el('li', { className: 'empty', textContent: 'No backup configurations yet: make one under Backups.' }));
  for (const config of session.configs) {
    const job = newest.get(config.config_id);
    const run = runOf(config.config_id);
    let text = 'Not backed up yet.';
    if (job) text = `${jobStateLabel(job.status)} ${formatDate(job.completed_at || job.started_at)}: ${plural(job.total_files, 'file')}, ${formatBytes(job.original_bytes)}.`;
    else if (run && run.state !== 'running') text = runOutcome(run);
    const item = el('li', { id: 'dash-config-' + config.config_id },
      el('strong', { textContent: config.display_name }), ' ', el('span', { className: 'dash-latest', textContent: text }));
    if (run && run.state === 'running') item.append(runPanel(config.config_id));
    list.append(item);
  }

  const saved = stats.total_original_bytes - stats.total_uploaded_bytes;
  $('dashboard-storage-use').textContent = `${formatBytes(stats.total_uploaded_bytes)} stored for ${formatBytes(stats.total_original_bytes)} of files` +
    (saved > 0 ? ` (${formatBytes(saved)} less, by compression and by storing repeated pieces once).` : '.');
  $('dashboard-storages').replaceChildren(...storages.list.map((s) =>
    el('li', {}, el('strong', { textContent: s.name }), ` ${STORAGE_KINDS[s.storage_type] || s.storage_type}` + storageStatus(s.status))));
  await showSchedule();
}

const PAGE_SIZE = 100;
const MOST_PAGES = 50;

// The newest job of each configuration: the history comes newest first, a page at a time, until every
// configuration has its job or the history ends.
async function newestJobs(configs) {
  const newest = new Map();
  const wanted = new Set(configs.map((c) => c.config_id));
  for (let page = 1; page <= MOST_PAGES && newest.size < wanted.size; page += 1) {
    const { jobs, total_count } = await invoke('list_backup_jobs', { request: { page, page_size: PAGE_SIZE } });
    for (const job of jobs) if (wanted.has(job.backup_config_id) && !newest.has(job.backup_config_id)) newest.set(job.backup_config_id, job);
    if (jobs.length < PAGE_SIZE || page * PAGE_SIZE >= total_count) break;
  }
  return newest;
}

// A storage's state in a person's words; an active one needs none.
function storageStatus(status) {
  if (!status || status === 'Active') return '';
  if (status === 'AuthTokenExpired') return ' · its sign-in expired: reconnect it under Storages';
  return ` · ${String(status).replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase()}`;
}

async function showSchedule() {
  const settings = await invoke('get_auto_backup_settings', {});
  const next = nextScheduledRun();
  let text = 'Automatic backups are off.';
  if (settings.enabled)
    text = `Automatic backups every ${plural(settings.interval_minutes, 'minute')}` + (next ? `; the next one ${formatDate(next)}.` : '.');
  $('dashboard-next').textContent = text;
}
return {  };
})();

// ---- shared_ui/confirm.js ----
const { confirmFirst } = (() => {
// Asking before an action that cannot be undone: a modal dialog that names the consequence, with the
// action's own words on the button that goes ahead and "Cancel" beside it (Escape cancels too).

let dialog = null;

function theDialog() {
  if (dialog) return dialog;
  dialog = el('dialog', { id: 'confirm', 'aria-labelledby': 'confirm-title', 'aria-describedby': 'confirm-text' },
    el('h2', { id: 'confirm-title' }),
    el('p', { id: 'confirm-text' }),
    el('div', { className: 'confirm-actions' },
      el('button', { type: 'button', id: 'confirm-yes', className: 'danger' }),
      el('button', { type: 'button', id: 'confirm-no', textContent: 'Cancel' })));
  document.body.append(dialog);
  return dialog;
}

// Resolves true when the person goes ahead, false when they cancel.
function confirmFirst({ title, consequence, yes }) {
  const box = theDialog();
  box.querySelector('#confirm-title').textContent = title;
  box.querySelector('#confirm-text').textContent = consequence;
  box.querySelector('#confirm-yes').textContent = yes;
  return new Promise((resolve) => {
    const answer = (value) => {
      box.onclose = null;
      if (box.open) box.close();
      resolve(value);
    };
    box.querySelector('#confirm-yes').onclick = () => answer(true);
    box.querySelector('#confirm-no').onclick = () => answer(false);
    box.onclose = () => answer(false);
    box.showModal();
    box.querySelector('#confirm-no').focus(); // the safe choice is the one Enter takes
  });
}
return { confirmFirst };
})();

// ---- web_ui/backups.js ----
const {  } = (() => {
// Backup configurations: making one on a storage, the list of this device's (or the whole account's),
// backing up now with the run drawn as it goes, and each configuration's settings: its name, on or off,
// what is left out (with a live preview of what that leaves out of the folder) and the local clean-up.

const view = { scope: 'device', editing: null, resumable: new Map() };

defineView('backups', {
  title: 'Backups',
  nav: 'Backups',
  async show() {
    const { list: storages } = await invoke('list_remote_storages', {});
    const select = $('config-storage');
    const chosen = select.value;
    select.replaceChildren(...storages.map((s) => el('option', { value: s.id, textContent: s.name })));
    if (storages.some((s) => s.id === chosen)) select.value = chosen;
    await renderConfigs();
  },
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="configs">
      <div class="row-between">
        <h3>Backup configurations</h3>
        <label>Show
          <select id="config-scope">
            <option value="device">this computer's</option>
            <option value="all">all devices'</option>
          </select>
        </label>
      </div>
      <ul id="config-list"></ul>
    </section>
    <section id="config-editor" hidden aria-labelledby="config-editor-title">
      <h3 id="config-editor-title">Settings</h3>
      <form id="rename-form">
        <label>Name <input id="edit-name" required></label>
        <button type="submit">Rename</button>
        <label class="inline"><input type="checkbox" id="edit-active"> Back up on schedule and from the tray</label>
      </form>
      <form id="cleanup-form">
        <label>After a backup
          <select id="edit-cleanup">
            <option value="none">keep the files on this computer</option>
            <option value="days">remove them from this computer after some days</option>
          </select>
        </label>
        <label id="edit-days-row" hidden>Days <input id="edit-days" type="number" min="1" max="65535" value="30"></label>
        <button type="submit">Save clean-up</button>
      </form>
      <form id="exclusions-form">
        <h3>Leave out of the backup</h3>
        <fieldset id="edit-presets" class="presets">
          <label class="inline"><input type="checkbox" value="TemporaryAndCache"> Temporary and cache files</label>
          <label class="inline"><input type="checkbox" value="InstallersAndArchives"> Installers and archives</label>
          <label class="inline"><input type="checkbox" value="DeveloperDependencies"> Developer dependencies</label>
          <label class="inline"><input type="checkbox" value="OsMetadata"> System metadata files</label>
        </fieldset>
        <label class="wide">Patterns, one a line (for example *.log or build/**)
          <textarea id="edit-globs" rows="3"></textarea>
        </label>
        <button type="submit">Save exclusions</button>
        <div id="exclusion-preview" class="preview" aria-live="polite"></div>
      </form>
      <button type="button" id="editor-close">Close</button>
    </section>
    <section id="new-config">
      <form id="new-config-form">
        <h3>New backup configuration</h3>
        <label>Storage <select id="config-storage" required></select></label>
        <label>Name <input id="config-name" value="Documents" required></label>
        <label>Folder to back up <input id="config-source" placeholder="~/Documents" required></label>
        <button type="button" id="config-pick">Choose…</button>
        <label>After a backup
          <select id="config-cleanup">
            <option value="none">keep the files on this computer</option>
            <option value="30">remove them from this computer after 30 days</option>
          </select>
        </label>
        <button type="submit">Create</button>
      </form>
    </section>`);
    wireNewConfig();
    wireEditor();
    $('config-scope').addEventListener('change', () => {
      view.scope = $('config-scope').value;
      renderConfigs().catch(report);
    });
  },
});

on('configs-changed', () => {
  if ($('config-list')) return renderConfigs();
  return null;
});

on('backup-run-changed', (run) => {
  const item = $('config-' + run.configId);
  if (!item) return;
  const old = item.querySelector('.run');
  const panel = runPanel(run.configId);
  if (old && panel) old.replaceWith(panel);
  else if (panel) item.append(panel);
  else if (old) old.remove();
  followRun(item, run.configId);
});

// A button that starts a run of the configuration; once started, it stays off until the run ends.
function backupButton(text, config, className) {
  const b = el('button', { type: 'button', textContent: text, className });
  b.addEventListener('click', async () => {
    setMessage('');
    b.disabled = true;
    try {
      await startBackupOf(config);
    } catch (e) {
      report(e);
    }
    const item = $('config-' + config.config_id);
    if (item) followRun(item, config.config_id);
    else b.disabled = false;
  });
  return b;
}

// While a configuration's run goes on, neither "Back up now" nor "Resume backup" can start another.
function followRun(item, configId) {
  const run = runOf(configId);
  const running = Boolean(run && run.state === 'running');
  for (const b of item.querySelectorAll('button.backup-now, .resume button')) b.disabled = running;
}

on('backup-run-ended', (run) => {
  view.resumable.delete(run.configId);
  const item = $('config-' + run.configId);
  if (item) {
    const note = item.querySelector('.resume');
    if (note) note.remove();
  }
});

function wireNewConfig() {
  const source = $('config-source');
  onClick($('config-pick'), () => chooseFolderInto(source));
  $('config-pick').after(folderShortcuts(source, 'Standard folders to back up'));
  submitted($('new-config-form'), async () => {
    const days = $('config-cleanup').value;
    const request = {
      storage_id: $('config-storage').value,
      display_name: $('config-name').value.trim(),
      local_device_id: session.device.id,
      source_directory: source.value.trim(),
      cleanup_type: days === 'none' ? 'NoCleanup' : { DaysAfterLastBackup: Number(days) },
    };
    if (!request.storage_id) throw refuse('Add a storage first: the backups go there.');
    await checkSourceFolder(request.source_directory);
    if (days !== 'none' && !(await confirmCleanup(Number(days)))) return;
    await invoke('create_backup_config', { request });
    // The next configuration starts from an empty form, not from the one just made.
    $('config-name').value = '';
    source.value = '';
    $('config-cleanup').value = 'none';
    await refreshConfigs();
    setMessage(`Backup configuration "${request.display_name}" created.`, 'ok');
  });
}

// The folder to back up is kept as typed (a leading "~" stands for the home folder): it must be a full
// path, and it must be there.
async function checkSourceFolder(typed) {
  if (!(typed.startsWith('/') || typed === '~' || typed.startsWith('~/')))
    throw refuse('Enter the folder to back up as a full path, starting with "/" (or with "~/" for a folder in your home folder).');
  let path = typed;
  if (typed.startsWith('~')) path = String(await invoke('resolve_standard_dir', { dir: 'Home' })).replace(/\/+$/, '') + typed.slice(1);
  const answer = await invoke('preview_backup_exclusions', { request: { source_directory: path, exclusions: { entries: [] }, sample_limit: 1 } });
  if (answer.included_files + answer.excluded_files === 0 && (answer.errors || []).length)
    throw refuse(`The folder ${typed} does not exist, or QuillMere may not read it.`);
}

// Removing files after their backup deletes the originals from this computer.
function confirmCleanup(days) {
  return confirmFirst({
    title: 'Remove files from this computer?',
    consequence: `${plural(days, 'day')} after a file's backup, QuillMere deletes the file from this computer: it is then only in the backup.`,
    yes: `Remove them after ${plural(days, 'day')}`,
  });
}

async function listed() {
  if (view.scope === 'all') return allConfigs(true);
  await allConfigs(false).catch(() => null);
  return session.configs;
}

async function renderConfigs() {
  const list = $('config-list');
  const configs = await listed();
  list.replaceChildren();
  if (configs.length === 0) list.append(el('li', { className: 'empty', textContent: 'No backup configurations yet.' }));
  const mine = new Set(session.configs.map((c) => c.config_id));
  for (const config of configs) list.append(configItem(config, mine.has(config.config_id)));
  await Promise.all(configs.filter((c) => mine.has(c.config_id)).map(checkResumable));
}

function configItem(config, here) {
  const item = el('li', { id: 'config-' + config.config_id, className: config.is_active === false ? 'off' : '' });
  const head = el('div', { className: 'config-head' },
    el('strong', { className: 'config-name', textContent: config.display_name }), ' ',
    el('span', { className: 'path', textContent: config.source_directory }));
  const facts = [config.is_active === false ? 'Turned off' : 'On', cleanupLabel(config.cleanup_type)];
  if (!here) facts.unshift('Another device');
  const buttons = el('div', { className: 'config-actions' });
  if (here) {
    buttons.append(backupButton('Back up now', config, 'backup-now'));
    buttons.append(plainButton('Files', () => showView('files', { config })));
    buttons.append(plainButton('Settings', () => openEditor(config)));
  } else {
    // Another computer's backups can be browsed and restored here, as after that computer is gone.
    buttons.append(plainButton('Files', () => showView('files', { config })));
  }
  item.append(head, el('div', { className: 'note', textContent: facts.join(' · ') }), buttons);
  const panel = runPanel(config.config_id);
  if (panel) item.append(panel);
  followRun(item, config.config_id);
  return item;
}

// A backup that was interrupted can be started again; the files it finished are not sent again.
async function checkResumable(config) {
  let answer;
  try {
    answer = await invoke('get_resumable_job_for_config', { request: { backup_config_id: config.config_id } });
  } catch {
    return;
  }
  const resumable = answer && answer.job;
  const item = $('config-' + config.config_id);
  if (!item || !resumable || item.querySelector('.run-running')) return;
  view.resumable.set(config.config_id, resumable);
  const job = resumable.job;
  const done = (resumable.completed_blind_indexes || []).length;
  const note = el('p', { className: 'resume' },
    `A backup started ${formatDate(job.started_at)} did not finish (${plural(done, 'file')} of ${job.total_files} done). `,
    backupButton('Resume backup', config, 'resume-now'));
  item.querySelector('.config-actions').after(note);
  followRun(item, config.config_id);
}

// ---- one configuration's settings ----

function wireEditor() {
  $('edit-cleanup').addEventListener('change', () => show('edit-days-row', $('edit-cleanup').value === 'days'));
  onClick($('editor-close'), async () => {
    view.editing = null;
    show('config-editor', false);
  });
  submitted($('rename-form'), async () => {
    const config = view.editing;
    const display_name = $('edit-name').value.trim();
    if (!display_name) throw refuse('Give the configuration a name.');
    await invoke('rename_backup_config', { request: { id: config.config_id, display_name } });
    await refreshConfigs();
    keepEditing(config.config_id);
    setMessage(`Renamed to "${display_name}".`, 'ok');
  });
  $('edit-active').addEventListener('change', (ev) => {
    const box = ev.currentTarget;
    const config = view.editing;
    box.disabled = true;
    invoke('toggle_backup_config', { request: { id: config.config_id, is_active: box.checked } })
      .then(() => refreshConfigs())
      .then(() => setMessage(box.checked ? `"${config.display_name}" is on.` : `"${config.display_name}" is turned off: the schedule and the tray leave it out.`, 'ok'))
      .catch((e) => {
        box.checked = !box.checked;
        report(e);
      })
      .finally(() => {
        box.disabled = false;
      });
  });
  submitted($('cleanup-form'), async () => {
    const config = view.editing;
    let cleanup_type = 'NoCleanup';
    if ($('edit-cleanup').value === 'days') {
      const days = Number($('edit-days').value);
      if (!Number.isInteger(days) || days < 1 || days > 65535) throw refuse('The days are a whole number from 1 to 65535.');
      cleanup_type = { DaysAfterLastBackup: days };
      const before = config.cleanup_type && typeof config.cleanup_type === 'object' ? config.cleanup_type.DaysAfterLastBackup : null;
      if (before !== days && !(await confirmCleanup(days))) return;
    }
    await invoke('update_cleanup_type', { request: { id: config.config_id, cleanup_type } });
    await refreshConfigs();
    keepEditing(config.config_id);
    setMessage(cleanupLabel(cleanup_type) + '.', 'ok');
  });
  submitted($('exclusions-form'), async () => {
    const config = view.editing;
    const failure = await exclusionsFailure(config);
    if (failure) throw refuse(`Not saved: ${failure}`);
    await invoke('update_backup_exclusions', { id: config.config_id, exclusion_config: editedExclusions() });
    await refreshConfigs();
    keepEditing(config.config_id);
    setMessage(`What "${config.display_name}" leaves out is saved.`, 'ok');
  });
  let timer = null;
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(() => previewExclusions().catch(() => null), 250);
  };
  $('edit-presets').addEventListener('change', later);
  $('edit-globs').addEventListener('input', later);
}

function editedExclusions() {
  const entries = [];
  for (const box of document.querySelectorAll('#edit-presets input:checked')) entries.push({ kind: 'Preset', data: box.value });
  for (const line of $('edit-globs').value.split('\n')) if (line.trim()) entries.push({ kind: 'Glob', data: line.trim() });
  // Rules made elsewhere that this form does not show are kept as they were.
  const kept = ((view.editing && view.editing.exclusion_config && view.editing.exclusion_config.entries) || []).filter((e) => e.kind === 'Custom');
  return { entries: entries.concat(kept) };
}

// After a change the configuration is read anew: the editor works on the new record, under its new name.
function keepEditing(id) {
  const fresh = session.configs.find((c) => c.config_id === id);
  if (!fresh || !view.editing || view.editing.config_id !== id) return;
  view.editing = fresh;
  $('config-editor-title').textContent = `Settings of "${fresh.display_name}"`;
}

async function openEditor(config) {
  view.editing = config;
  show('config-editor', true);
  $('config-editor-title').textContent = `Settings of "${config.display_name}"`;
  $('edit-name').value = config.display_name;
  $('edit-active').checked = config.is_active !== false;
  const days = config.cleanup_type && typeof config.cleanup_type === 'object' ? config.cleanup_type.DaysAfterLastBackup : null;
  $('edit-cleanup').value = days ? 'days' : 'none';
  if (days) $('edit-days').value = days;
  show('edit-days-row', Boolean(days));
  const entries = (config.exclusion_config && config.exclusion_config.entries) || [];
  const presets = new Set(entries.filter((e) => e.kind === 'Preset').map((e) => e.data));
  for (const box of document.querySelectorAll('#edit-presets input')) box.checked = presets.has(box.value);
  $('edit-globs').value = entries.filter((e) => e.kind === 'Glob').map((e) => e.data).join('\n');
  $('config-editor').scrollIntoView({ block: 'nearest' });
  await previewExclusions();
}

// The previews asked for: only the answer to the latest is shown; `failure` is why the rules of `rules`
// (as JSON) do not compile, null when they do.
const preview = { asked: 0, answered: 0, rules: null, failure: null };

// Why the rules in the form cannot be saved, or null: the latest preview's answer when it is of these
// rules, else the program's answer now.
async function exclusionsFailure(config) {
  const exclusions = editedExclusions();
  if (preview.answered === preview.asked && preview.rules === JSON.stringify(exclusions)) return preview.failure;
  try {
    await invoke('preview_backup_exclusions', { request: { source_directory: config.source_directory, exclusions, sample_limit: 1 } });
    return null;
  } catch (e) {
    return messageOf(e);
  }
}

async function previewExclusions() {
  const config = view.editing;
  if (!config) return;
  const box = $('exclusion-preview');
  const exclusions = editedExclusions();
  const request = { source_directory: config.source_directory, exclusions, sample_limit: 20 };
  const asked = ++preview.asked;
  let answer = null;
  let failure = null;
  try {
    answer = await invoke('preview_backup_exclusions', { request });
  } catch (e) {
    failure = messageOf(e);
  }
  if (asked !== preview.asked || view.editing !== config) return;
  preview.answered = asked;
  preview.rules = JSON.stringify(exclusions);
  preview.failure = failure;
  $('edit-globs').setAttribute('aria-invalid', failure ? 'true' : 'false');
  if (failure) {
    box.replaceChildren(el('p', { className: 'preview-error', role: 'alert', textContent: failure }));
    return;
  }
  box.replaceChildren(el('p', { className: 'preview-totals', textContent:
    `${plural(answer.included_files, 'file')} (${formatBytes(answer.included_bytes)}) will be backed up; ` +
    `${plural(answer.excluded_files, 'file')} (${formatBytes(answer.excluded_bytes)}) left out.` }));
  if (answer.sample_excluded_files.length) {
    const list = el('ul', { className: 'preview-sample' });
    for (const f of answer.sample_excluded_files)
      list.append(el('li', {}, el('span', { className: 'path', textContent: relativePath(config.source_directory, f.path) }),
        ` ${formatBytes(f.size)}` + (f.matched_rule ? ` — ${f.matched_rule}` : '')));
    box.append(list);
  }
  for (const error of answer.errors || []) box.append(el('p', { className: 'note', textContent: error }));
}
return {  };
})();

// ---- web_ui/files.js ----
const { browseConfig, learnRestoreStorages, restoredItem } = (() => {
// The backed-up files of a configuration as a folder tree, each file's versions newest first; restoring
// one file, several or whole folders to where they were, to Downloads, to a chosen folder or into a
// storage, with what to do about files already there; the restore drawn as it goes, its outcome, and
// opening what it wrote. A version, or all of a file's, can be moved to the bin from here.

// `choices`: every configuration of the account, this computer's first ({config, label, here}).
const view = { config: null, files: [], restore: null, choices: [] };
const PAGE = 500;
const MOST_PAGES = 200;

defineView('files', {
  title: 'Files',
  nav: 'Files',
  async show(root, params) {
    view.choices = await accountConfigChoices();
    fillConfigChoice();
    const first = view.choices[0] ? view.choices[0].config : null;
    const wanted = (params && params.config) || view.config || first;
    if (wanted) await browseConfig(wanted);
    else $('file-tree').replaceChildren(el('li', { className: 'empty', textContent: 'Make a backup configuration first.' }));
    await fillStorages();
  },
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <div class="row-between">
      <label>Configuration <select id="files-config"></select></label>
      <button type="button" id="files-reload">Refresh</button>
    </div>
    <section id="files">
      <h3 id="files-title">Files</h3>
      <p id="files-incomplete" class="note" hidden></p>
      <ul id="file-tree" class="tree" role="tree" aria-labelledby="files-title"></ul>
    </section>
    <section id="restore-options-section">
      <h3>Restore</h3>
      <p id="restore-selection" class="note">Choose files or folders in the tree.</p>
      <div class="restore-options">
        <label>Restore to
          <select id="restore-destination">
            <option value="OriginalPath">where it was</option>
            <option value="DownloadFolder">the Downloads folder</option>
            <option value="CustomPath">another folder</option>
            <option value="RemoteStorage">another storage</option>
          </select>
        </label>
        <span id="restore-folder-row" hidden>
          <input id="restore-folder" placeholder="/home/me/Restored" aria-label="Folder to restore into">
          <button type="button" id="restore-pick">Choose…</button>
        </span>
        <label id="restore-storage-row" hidden>Storage <select id="restore-storage"></select></label>
        <p id="restore-storage-note" class="note" hidden>The files are written into that storage as plain, unencrypted copies, under the folder "quillmere-restored".</p>
        <label>If a file is already there
          <select id="restore-overwrite">
            <option value="KeepBoth">keep both</option>
            <option value="Overwrite">replace it</option>
            <option value="SkipIfExists">leave it as it is</option>
          </select>
        </label>
        <button type="button" id="restore-selected" disabled>Restore selected</button>
      </div>
    </section>
    <section id="restore" hidden aria-live="polite">
      <h3 id="restore-title">Restore</h3>
      <p id="restore-check" class="note"></p>
      <progress id="restore-bar" class="run-bar" max="100" value="0" aria-label="Restore progress"></progress>
      <div id="restore-counts" class="run-counts"></div>
      <div id="restore-current" class="run-current path"></div>
      <p id="restore-outcome" class="run-outcome"></p>
      <ul id="restore-results" class="results"></ul>
    </section>`);
    $('files-config').addEventListener('change', () => {
      const choice = view.choices.find((c) => c.config.config_id === $('files-config').value);
      if (choice) browseConfig(choice.config).catch(report);
    });
    onClick($('files-reload'), () => (view.config ? browseConfig(view.config) : null));
    const destination = $('restore-destination');
    destination.addEventListener('change', () => {
      destination.dataset.chosen = 'yes'; // the person's choice outlives a change of configuration
      show('restore-folder-row', destination.value === 'CustomPath');
      show('restore-storage-row', destination.value === 'RemoteStorage');
      show('restore-storage-note', destination.value === 'RemoteStorage');
    });
    onClick($('restore-pick'), () => chooseFolderInto($('restore-folder')));
    $('restore-pick').after(folderShortcuts($('restore-folder'), 'Standard folders to restore into'));
    onClick($('restore-selected'), () => startRestore(chosenFiles()));
    $('file-tree').addEventListener('change', onTreeChange);
  },
});

function fillConfigChoice() {
  const select = $('files-config');
  const chosen = view.config ? view.config.config_id : select.value;
  const choices = view.choices.length ? view.choices : session.configs.map((config) => ({ config, label: config.display_name, here: true }));
  select.replaceChildren(...choices.map((c) => el('option', { value: c.config.config_id, textContent: c.label })));
  if (chosen) select.value = chosen;
}

// Another computer's folder may not exist here: its files go to Downloads or a chosen folder, and "where
// it was" is offered only when that folder lies in this computer's home folder.
let home;
async function offerDestinations(config) {
  const here = session.configs.some((c) => c.config_id === config.config_id);
  if (home === undefined) home = await invoke('resolve_standard_dir', { dir: 'Home' }).catch(() => null);
  const inHome = Boolean(home) && config.source_directory.startsWith(home.replace(/\/$/, '') + '/');
  const select = $('restore-destination');
  const original = select.querySelector('option[value=OriginalPath]');
  original.disabled = !here && !inHome;
  original.hidden = original.disabled;
  if ((original.disabled && select.value === 'OriginalPath') || (!here && select.dataset.chosen !== 'yes')) select.value = 'DownloadFolder';
  else if (here && select.dataset.chosen !== 'yes') select.value = 'OriginalPath';
  show('restore-folder-row', select.value === 'CustomPath');
  show('restore-storage-row', select.value === 'RemoteStorage');
}

async function fillStorages() {
  const { list } = await invoke('list_remote_storages', {});
  const select = $('restore-storage');
  for (const s of list) restoreStorages.set(s.id, s.storage_type);
  select.replaceChildren(...list.map((s) => el('option', { value: s.id, textContent: s.name })));
}

on('configs-changed', () => {
  // The configuration shown is read anew, so that a new name shows in the title at once.
  const fresh = view.config && session.configs.find((c) => c.config_id === view.config.config_id);
  if (fresh) {
    view.config = fresh;
    if ($('files-title')) $('files-title').textContent = `Files of "${fresh.display_name}"`;
  }
  if (!$('files-config')) return null;
  return accountConfigChoices().then((choices) => {
    view.choices = choices;
    fillConfigChoice();
  });
});

// A finished backup may have added versions to the tree on show.
on('backup-run-ended', (run) => {
  if (view.config && view.config.config_id === run.configId && !$('view-files').hidden) return browseConfig(view.config);
  return null;
});

let listening = false;
on('ready', async () => {
  if (listening) return;
  listening = true;
  await listen('restore-progress', onRestoreProgress);
  await listen('navigate-to-config', onNavigate);
});

// The tray's entry of a configuration brings the window up with that configuration's files.
async function onNavigate(event) {
  const id = event.payload && event.payload.config_id;
  const config = session.configs.find((c) => c.config_id === id);
  if (!config) {
    setMessage('That backup configuration is not open on this page yet: unlock and register the device first.', 'error');
    return;
  }
  await showView('files', { config });
}

// ---- the tree ----

// Versions whose upload never finished have nothing to restore; they are not offered.
const UNFINISHED = new Set(['MovedToBin', 'Deleted', 'Uploading', 'UploadFailed']);

function liveVersions(file) {
  return (file.versions || [])
    .filter((v) => !UNFINISHED.has(v.status && typeof v.status === 'object' ? Object.keys(v.status)[0] : v.status))
    .sort((a, b) => b.version - a.version || String(b.created_at).localeCompare(String(a.created_at)));
}

async function browseConfig(config) {
  view.config = config;
  const root = $('view-files');
  if (!root || root.hidden) {
    await showView('files', { config });
    return;
  }
  fillConfigChoice();
  const choice = view.choices.find((c) => c.config.config_id === config.config_id);
  $('files-title').textContent = `Files of "${choice ? choice.label : config.display_name}"`;
  await offerDestinations(config);
  const files = [];
  let cursor = null;
  for (let page = 0; page < MOST_PAGES && (page === 0 || cursor); page += 1) {
    const args = { backup_config_id: config.config_id, limit: PAGE };
    if (cursor) args.cursor = cursor;
    const answer = await invoke('list_backed_up_files', args);
    files.push(...answer.files);
    cursor = answer.has_more ? answer.next_cursor : null;
  }
  if (view.config !== config) return;
  view.files = files.filter((f) => liveVersions(f).length > 0);
  // The list stops at MOST_PAGES pages; the person is told rather than shown a tree that looks whole.
  const incomplete = $('files-incomplete');
  incomplete.textContent = cursor ? `Only the first ${files.length.toLocaleString('en')} backed-up files are listed here.` : '';
  incomplete.hidden = !cursor;
  drawTree();
}

// Folders first, then files, each by name; a folder's path is the full path below the configuration's
// folder, as the files' own paths are.
function buildTree(files, root) {
  const top = { name: '', path: root || '', folders: new Map(), files: [] };
  for (const file of files) {
    const rel = relativePath(root, file.path);
    const parts = rel.split('/').filter(Boolean);
    let node = top;
    let at = rel === file.path ? '' : root.replace(/\/$/, '');
    for (const part of parts.slice(0, -1)) {
      at = at + '/' + part;
      if (!node.folders.has(part)) node.folders.set(part, { name: part, path: at, folders: new Map(), files: [] });
      node = node.folders.get(part);
    }
    node.files.push({ name: parts[parts.length - 1] || file.path, file });
  }
  return top;
}

function sizeOf(node) {
  let files = node.files.length;
  let bytes = node.files.reduce((n, f) => n + Number(liveVersions(f.file)[0].size), 0);
  for (const sub of node.folders.values()) {
    const [f, b] = sizeOf(sub);
    files += f;
    bytes += b;
  }
  return [files, bytes];
}

function drawTree() {
  const tree = $('file-tree');
  tree.replaceChildren();
  if (view.files.length === 0) {
    tree.append(el('li', { className: 'empty', textContent: 'Nothing backed up yet.' }));
    selectionChanged();
    return;
  }
  const top = buildTree(view.files, view.config.source_directory);
  for (const li of nodeItems(top)) tree.append(li);
  selectionChanged();
}

const byName = (a, b) => a.name.localeCompare(b.name);

function nodeItems(node) {
  const items = [];
  for (const sub of [...node.folders.values()].sort(byName)) items.push(folderItem(sub));
  for (const leaf of [...node.files].sort(byName)) items.push(fileItem(leaf.name, leaf.file));
  return items;
}

function folderItem(node) {
  const [files, bytes] = sizeOf(node);
  const box = el('input', { type: 'checkbox', className: 'pick', 'aria-label': 'Choose the folder ' + node.name });
  const summary = el('summary', {}, box, ' ', el('span', { className: 'name folder-name', textContent: node.name + '/' }), ' ',
    el('span', { className: 'note', textContent: `${plural(files, 'file')}, ${formatBytes(bytes)}` }));
  const children = el('ul', { role: 'group' }, ...nodeItems(node));
  return el('li', { className: 'folder', role: 'treeitem', dataset: { path: node.path } }, el('details', { open: true }, summary, children));
}

function fileItem(name, file) {
  const versions = liveVersions(file);
  const choice = el('select', { className: 'version', 'aria-label': 'Version of ' + name });
  for (const v of versions)
    choice.append(el('option', { value: v.version_id, textContent: `Version ${v.version} · ${formatDate(v.created_at)} · ${formatBytes(v.size)}` }));
  const box = el('input', { type: 'checkbox', className: 'pick', 'aria-label': 'Choose ' + name });
  const chosen = () => versions.find((v) => v.version_id === choice.value);
  const size = el('span', { className: 'size', textContent: formatBytes(versions[0].size) });
  choice.addEventListener('change', () => {
    size.textContent = formatBytes(chosen().size);
    selectionChanged();
  });
  const restore = plainButton('Restore', () => startRestore([{ file, version: chosen() }]));
  const bin = plainButton('Move to bin', async () => {
    const v = chosen();
    await invoke('move_version_to_bin', { version_id: v.version_id });
    setMessage(`Version ${v.version} of ${name} is in the bin. It can be put back from the Bin until the bin is emptied.`, 'ok');
    await browseConfig(view.config);
    emit('bin-changed', view.config);
  });
  const binAll = plainButton('All versions to bin', async () => {
    await invoke('move_all_versions_to_bin', { backup_config_id: view.config.config_id, name_blind_index: file.blind_index });
    setMessage(`All versions of ${name} are in the bin.`, 'ok');
    await browseConfig(view.config);
    emit('bin-changed', view.config);
  });
  const li = el('li', { className: 'file', role: 'treeitem', dataset: { path: file.path } },
    box, ' ', el('span', { className: 'name', textContent: name }), ' ', size, ' ', choice, ' ',
    el('span', { className: 'file-actions' }, restore, bin, binAll));
  li.chosenVersion = chosen;
  li.file = file;
  return li;
}

function onTreeChange(ev) {
  const box = ev.target;
  if (!box.classList || !box.classList.contains('pick')) return;
  const folder = box.closest('li.folder');
  if (folder && box.parentElement.tagName === 'SUMMARY') {
    for (const inner of folder.querySelectorAll('input.pick')) {
      inner.checked = box.checked;
      inner.indeterminate = false;
    }
  }
  // A folder reads as chosen when all its files are.
  for (const f of [...document.querySelectorAll('#file-tree li.folder')].reverse()) {
    const own = f.querySelector('summary input.pick');
    const leaves = [...f.querySelectorAll('li.file input.pick')];
    const on = leaves.filter((b) => b.checked).length;
    own.checked = on === leaves.length && on > 0;
    own.indeterminate = on > 0 && on < leaves.length;
  }
  selectionChanged();
}

function chosenFiles() {
  return [...document.querySelectorAll('#file-tree li.file')]
    .filter((li) => li.querySelector('input.pick').checked)
    .map((li) => ({ file: li.file, version: li.chosenVersion() }));
}

function selectionChanged() {
  const chosen = chosenFiles();
  const bytes = chosen.reduce((n, c) => n + Number(c.version.size), 0);
  $('restore-selection').textContent = chosen.length
    ? `${plural(chosen.length, 'file')} chosen (${formatBytes(bytes)}).`
    : 'Choose files or folders in the tree, or restore one file with its own button.';
  $('restore-selected').disabled = chosen.length === 0;
}

// ---- restoring ----

function destination() {
  const kind = $('restore-destination').value;
  if (kind === 'CustomPath') {
    const folder = $('restore-folder').value.trim();
    if (!folder) throw refuse('Choose the folder to restore into.');
    return [{ CustomPath: folder }, folder];
  }
  if (kind === 'RemoteStorage') {
    const storage = $('restore-storage');
    if (!storage.value) throw refuse('Choose the storage to restore into.');
    return [{ RemoteStorage: { storage_id: storage.value } }, 'the storage ' + storage.selectedOptions[0].textContent];
  }
  return [kind, kind === 'OriginalPath' ? 'where they were' : 'the Downloads folder'];
}

// Restoring where the files were and replacing what is there puts older versions over current files.
function confirmReplacing(chosen) {
  const which = chosen.length === 1 ? `"${chosen[0].file.path}"` : plural(chosen.length, 'chosen file');
  return confirmFirst({
    title: 'Replace the files on this computer?',
    consequence: `Where ${which} ${chosen.length === 1 ? 'is' : 'are'} now, the backed-up version you chose replaces what is there: changes made since that version are lost.`,
    yes: 'Replace the files',
  });
}

async function startRestore(chosen) {
  if (chosen.length === 0) throw refuse('Choose the files to restore.');
  if (view.restore && view.restore.state === 'running') throw refuse('A restore is running; wait for it to end.');
  const [target, where] = destination();
  if (target === 'OriginalPath' && $('restore-overwrite').value === 'Overwrite' && !(await confirmReplacing(chosen))) return;
  const config = view.config;
  const request = {
    config_id: config.config_id,
    file_selections: chosen.map(({ file, version }) => ({ version_id: version.version_id, file_path: file.path, size: Number(version.size), version: version.version })),
    destination: target,
    overwrite_behavior: $('restore-overwrite').value,
  };
  view.restore = {
    config, where, state: 'running', totalFiles: chosen.length, totalBytes: request.file_selections.reduce((n, s) => n + s.size, 0),
    filesDone: 0, bytesDone: 0, current: null, currentBytes: 0, failures: [], skipped: [], startedAt: Date.now(), missing: 0,
  };
  show('restore', true);
  $('restore-results').replaceChildren();
  drawRestore();
  $('restore').scrollIntoView({ block: 'nearest' });
  try {
    await invoke('start_restore_command', { request });
  } catch (e) {
    view.restore = null;
    show('restore', false);
    throw e;
  }
}

async function onRestoreProgress(event) {
  const run = view.restore;
  if (!run || run.state !== 'running') return; // what follows a run's end is not about it
  const payload = event.payload;
  const [variant] = typeof payload === 'string' ? [payload] : Object.keys(payload || {});
  const f = (payload && payload[variant]) || {};
  switch (variant) {
    case 'VerifyingChunks':
      run.check = { total: f.total_chunks || 0, done: 0 };
      break;
    case 'ChunkVerified':
      if (run.check) run.check.done += 1;
      break;
    case 'IntegrityCheckComplete':
      run.missing = f.missing || 0;
      run.check = null;
      break;
    case 'FileStarted':
      run.current = f.file_path;
      run.currentBytes = 0;
      break;
    case 'ChunkDownloaded':
      run.currentBytes = Math.min(f.bytes_restored, f.file_size || f.bytes_restored);
      break;
    case 'FileCompleted':
      run.filesDone += 1;
      run.bytesDone += f.restored_bytes;
      run.current = null;
      run.currentBytes = 0;
      break;
    case 'FileSkipped':
      run.skipped.push(f.file_path);
      run.current = null;
      break;
    case 'Failed':
      // A restore's failure is its last record, whether a file or the whole run failed.
      if (f.file_path) run.failures.push({ file_path: f.file_path, reason: f.reason });
      run.state = 'failed';
      run.reason = f.reason;
      run.failedFile = f.file_path || null;
      run.current = null;
      run.check = null;
      break;
    case 'Completed':
      run.state = 'done';
      run.completed = f;
      break;
    default:
      break;
  }
  drawRestore();
  if (run.state !== 'running') {
    run.endedAt = Date.now();
    emit('restore-ended', run);
    await listRestored(run);
  }
}

function drawRestore() {
  const run = view.restore;
  if (!run) return;
  const root = run.config.source_directory;
  // The title says what is under way only while it is; the outcome below says how it ended.
  const what = `${plural(run.totalFiles, 'file')} of "${run.config.display_name}" to ${run.where}`;
  $('restore-title').textContent = run.state === 'running' ? `Restoring ${what}` : `Restore of ${what}`;
  const done = run.bytesDone + run.currentBytes;
  $('restore-bar').value = run.state === 'done' && !run.failures.length ? 100 : run.totalBytes ? Math.floor((done * 100) / run.totalBytes) : 0;
  const counts = [`${run.filesDone + run.skipped.length + run.failures.length} of ${plural(run.totalFiles, 'file')}`, `${formatBytes(Math.min(done, run.totalBytes))} of ${formatBytes(run.totalBytes)}`];
  const seconds = ((run.endedAt || Date.now()) - run.startedAt) / 1000;
  if (run.state === 'running' && seconds >= 1) counts.push(formatSpeed(done / seconds));
  $('restore-counts').textContent = counts.join(' · ');
  $('restore-current').textContent = run.current ? relativePath(root, run.current) : '';
  $('restore-check').textContent = run.check ? `Checking that the backup is complete in the storage: ${run.check.done} of ${plural(run.check.total, 'piece')}…` : '';
  $('restore-outcome').textContent = restoreOutcome(run);
  $('restore').className = 'run run-' + run.state + (run.state === 'failed' || run.failures.length ? ' run-troubled' : '');
}

function restoreOutcome(run) {
  if (run.state === 'running') return '';
  if (run.state === 'failed')
    return restoreFailedText(run.reason, run.failedFile && relativePath(run.config.source_directory, run.failedFile), run.filesDone, run.missing);
  // Files left as they were are not restored ones: a restore that only skipped says so first.
  const parts = [run.filesDone || !run.skipped.length
    ? `Restored ${plural(run.filesDone, 'file')} (${formatBytes(run.bytesDone)}) to ${run.where}.`
    : `Nothing was restored to ${run.where}.`];
  if (run.skipped.length) parts.push(`${plural(run.skipped.length, 'file')} already there ${run.skipped.length === 1 ? 'was' : 'were'} left as ${run.skipped.length === 1 ? 'it was' : 'they were'}.`);
  if (run.failures.length) parts.push(`${plural(run.failures.length, 'file')} could not be restored.`);
  return parts.join(' ');
}

// Files restored into S3 or SFTP cannot be opened from here; on this computer and in the cloud drives
// they can.
const OPENABLE_STORAGES = new Set(['LocalFilesystem', 'GoogleDrive', 'OneDrive']);
const restoreStorages = new Map(); // storage id → storage type, of the storages the page has listed

// Learns the storages' types, so that a restore into one of them offers "Open" only where it works.
async function learnRestoreStorages() {
  const { list } = await invoke('list_remote_storages', {});
  for (const s of list) restoreStorages.set(s.id, s.storage_type);
}

function canOpenRestored(job) {
  if (job.destination_type !== 'configured_storage') return true;
  return OPENABLE_STORAGES.has(restoreStorages.get(job.destination_storage_id));
}

// Where each file went, from the restore's own record, with a way to open it or the folder it is in.
async function listRestored(run) {
  const list = $('restore-results');
  const root = run.config.source_directory;
  for (const f of run.failures)
    list.append(el('li', { className: 'error' }, el('span', { className: 'path', textContent: relativePath(root, f.file_path) }), ' — ' + restoreFileFailureText(f.reason)));
  let detail = null;
  try {
    const latest = await invoke('get_latest_restore_job', {});
    if (latest && latest.job && latest.job.backup_config_id === run.config.config_id)
      detail = (await invoke('get_restore_job_detail', { request: { id: latest.job.id } })).job;
  } catch (e) {
    report(e);
  }
  if (!detail) return;
  for (const file of detail.files) {
    if (String(file.status).toLowerCase() !== 'completed' || !file.destination_path) continue;
    list.append(restoredItem(detail, file));
  }
}

function restoredItem(job, file) {
  const item = el('li', { className: 'restored' }, el('span', { className: 'path', textContent: file.destination_path }));
  if (canOpenRestored(job))
    item.append(' ', plainButton('Open', () =>
      invoke('open_restored_file', { destination_type: job.destination_type, destination_storage_id: job.destination_storage_id || null, destination_path: file.destination_path })));
  // The program shows the folder that holds a file: it is given the file itself.
  if (job.destination_type !== 'configured_storage')
    item.append(' ', plainButton('Show in folder', () => invoke('open_path_in_explorer', { path: file.destination_path })));
  item.title = destinationLabel(job.destination_type, job.destination_prefix);
  return item;
}
return { browseConfig, learnRestoreStorages, restoredItem };
})();

// ---- web_ui/reports.js ----
const {  } = (() => {
// The history of backups and restores as the service keeps it, newest first, and the detail of one job
// with its files: which failed, and why.

const PAGE_SIZE = 20;
const pages = { backup: 1, restore: 1 };

defineView('reports', {
  title: 'Reports',
  nav: 'Reports',
  async show() {
    await allConfigs(true).catch(() => null);
    await Promise.all([listJobs('backup'), listJobs('restore')]);
  },
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="backup-jobs-section">
      <h3>Backups</h3>
      <table>
        <thead><tr><th>Started</th><th>Configuration</th><th>Result</th><th>Files</th><th>Size</th><th>Sent</th><th></th></tr></thead>
        <tbody id="backup-jobs"></tbody>
      </table>
      <div class="pager" id="backup-jobs-pager"></div>
    </section>
    <section id="restore-jobs-section">
      <h3>Restores</h3>
      <table>
        <thead><tr><th>Started</th><th>Configuration</th><th>To</th><th>Result</th><th>Files</th><th>Size</th><th></th></tr></thead>
        <tbody id="restore-jobs"></tbody>
      </table>
      <div class="pager" id="restore-jobs-pager"></div>
    </section>
    <section id="job-detail" hidden aria-live="polite">
      <h3 id="job-detail-title">Details</h3>
      <p id="job-detail-summary"></p>
      <table>
        <thead><tr><th>File</th><th>Size</th><th>Result</th><th>Reason</th></tr></thead>
        <tbody id="job-detail-files"></tbody>
      </table>
      <ul id="job-detail-restored" class="results"></ul>
    </section>`);
  },
});

// A finished run is in the history at once when the view is open.
for (const event of ['backup-run-ended', 'restore-ended'])
  on(event, () => ($('view-reports') && !$('view-reports').hidden ? Promise.all([listJobs('backup'), listJobs('restore')]) : null));

async function listJobs(kind) {
  const request = { page: pages[kind], page_size: PAGE_SIZE };
  const answer = kind === 'backup'
    ? await invoke('list_backup_jobs', { request })
    : await invoke('list_restore_jobs', { request });
  const rows = $(`${kind}-jobs`);
  rows.replaceChildren();
  if (answer.jobs.length === 0)
    rows.append(el('tr', {}, el('td', { colSpan: 7, className: 'empty', textContent: kind === 'backup' ? 'No backups yet.' : 'No restores yet.' })));
  for (const job of answer.jobs) rows.append(kind === 'backup' ? backupRow(job) : restoreRow(job));
  const pager = $(`${kind}-jobs-pager`);
  pager.replaceChildren();
  const last = Math.max(1, Math.ceil(answer.total_count / PAGE_SIZE));
  if (last > 1) {
    const move = (to) => plainButton(to < pages[kind] ? 'Newer' : 'Older', async () => {
      pages[kind] = to;
      await listJobs(kind);
    }, { disabled: to < 1 || to > last });
    pager.append(move(pages[kind] - 1), ` Page ${pages[kind]} of ${last} `, move(pages[kind] + 1));
  }
}

function stateCell(status) {
  return el('td', { className: 'state state-' + String(status).toLowerCase(), textContent: jobStateLabel(status) });
}

function backupRow(job) {
  return el('tr', { dataset: { jobId: job.id } },
    el('td', { textContent: formatDate(job.started_at) }),
    el('td', { textContent: configName(job.backup_config_id) }),
    stateCell(job.status),
    el('td', { textContent: String(job.total_files) }),
    el('td', { textContent: formatBytes(job.original_bytes) }),
    el('td', { textContent: formatBytes(job.uploaded_bytes) }),
    el('td', {}, plainButton('Details', () => backupDetail(job.id))));
}

function restoreRow(job) {
  return el('tr', { dataset: { jobId: job.id } },
    el('td', { textContent: formatDate(job.started_at) }),
    el('td', { textContent: configName(job.backup_config_id) }),
    el('td', { textContent: destinationLabel(job.destination_type, job.destination_prefix) }),
    stateCell(job.status),
    el('td', { textContent: String(job.total_files) }),
    el('td', { textContent: formatBytes(job.original_bytes) }),
    el('td', {}, plainButton('Details', () => restoreDetail(job.id))));
}

function fileRows(job, sizeOf) {
  const config = findConfig(job.backup_config_id);
  const root = config ? config.source_directory : null;
  // The files that failed come first.
  const files = [...job.files].sort((a, b) => (a.status === 'failed' ? 0 : 1) - (b.status === 'failed' ? 0 : 1) || a.file_path.localeCompare(b.file_path));
  return files.map((f) => el('tr', { className: String(f.status).toLowerCase() === 'failed' ? 'failed' : '' },
    el('td', { className: 'path', textContent: relativePath(root, f.file_path) }),
    el('td', { textContent: formatBytes(sizeOf(f)) }),
    stateCell(f.status),
    el('td', { textContent: f.error_message || '' })));
}

function showDetail(title, summary, rows) {
  $('job-detail-title').textContent = title;
  $('job-detail-summary').textContent = summary;
  $('job-detail-files').replaceChildren(...rows);
  $('job-detail-restored').replaceChildren();
  show('job-detail', true);
  $('job-detail').scrollIntoView({ block: 'nearest' });
}

async function backupDetail(id) {
  const { job } = await invoke('get_backup_job_detail', { request: { id } });
  const parts = [`${jobStateLabel(job.status)}: ${plural(job.total_files_succeeded, 'file')} backed up`];
  if (job.total_files_failed) parts.push(`${plural(job.total_files_failed, 'file')} failed`);
  parts.push(`${formatBytes(job.original_bytes)} in all, ${formatBytes(job.uploaded_bytes)} sent, ${formatBytes(job.deduplicated_bytes)} already in the storage`);
  let summary = parts.join(', ') + '.';
  if (job.error_message) summary += ' ' + job.error_message;
  if (job.completed_at) summary += ` Ended ${formatDate(job.completed_at)}.`;
  showDetail(`Backup of "${configName(job.backup_config_id)}", ${formatDate(job.started_at)}`, summary, fileRows(job, (f) => f.original_size));
}

const lowerFirst = (text) => text.charAt(0).toLowerCase() + text.slice(1);

async function restoreDetail(id) {
  const { job } = await invoke('get_restore_job_detail', { request: { id } });
  // Files left as they were count among the succeeded ones at the service; they were not restored.
  const skipped = job.files.filter((f) => String(f.status).toLowerCase() === 'skipped').length;
  const restored = Math.max(0, job.total_files_succeeded - skipped);
  const to = lowerFirst(destinationLabel(job.destination_type, job.destination_prefix));
  const parts = [restored || !skipped ? `${jobStateLabel(job.status)}: ${plural(restored, 'file')} restored to ${to}` : `${jobStateLabel(job.status)}: nothing restored to ${to}`];
  if (skipped) parts.push(`${plural(skipped, 'file')} already there left as ${skipped === 1 ? 'it was' : 'they were'}`);
  if (job.total_files_failed) parts.push(`${plural(job.total_files_failed, 'file')} failed`);
  parts.push(formatBytes(job.restored_bytes));
  let summary = parts.join(', ') + '.';
  if (job.error_message) summary += ' ' + job.error_message;
  showDetail(`Restore from "${configName(job.backup_config_id)}", ${formatDate(job.started_at)}`, summary, fileRows(job, (f) => f.original_size));
  if (job.destination_type === 'configured_storage') await learnRestoreStorages().catch(() => null);
  for (const f of job.files)
    if (String(f.status).toLowerCase() === 'completed' && f.destination_path) $('job-detail-restored').append(restoredItem(job, f));
}
return {  };
})();

// ---- web_ui/bin.js ----
const {  } = (() => {
// The bin: the versions moved there, taken back one by one; how long the bin keeps them; and the
// garbage collection that deletes what has been in the bin past that time and the stored pieces no
// version uses any more, with its history.

const view = { config: null, choices: [], retention: null }; // retention: the saved days, once known

defineView('bin', {
  title: 'Bin and clean-up',
  nav: 'Bin',
  async show() {
    view.choices = await accountConfigChoices();
    fillChoice();
    const config = view.config || (view.choices[0] ? view.choices[0].config : null);
    await Promise.all([config ? listBin(config) : null, showRetention(), listRuns()]);
  },
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="bin-section">
      <div class="row-between">
        <h3>In the bin</h3>
        <label>Configuration <select id="bin-config"></select></label>
      </div>
      <table>
        <thead><tr><th>File</th><th>Version</th><th>Backed up</th><th>Size</th><th></th></tr></thead>
        <tbody id="bin-rows"></tbody>
      </table>
    </section>
    <section id="retention-section">
      <form id="retention-form">
        <h3>How long the bin keeps versions</h3>
        <label>Days <input id="retention-days" type="number" min="0" max="36500" required></label>
        <button type="submit">Save</button>
        <p class="note">After this many days a garbage collection deletes a version in the bin for good.</p>
      </form>
    </section>
    <section id="gc-section">
      <h3>Garbage collection</h3>
      <p class="note">Deletes the versions whose time in the bin is up, and the stored pieces that no version uses any more.</p>
      <button type="button" id="gc-run">Run garbage collection now</button>
      <p id="gc-outcome" aria-live="polite"></p>
      <table>
        <thead><tr><th>Started</th><th>Result</th><th>Versions deleted</th><th>Pieces deleted</th><th>Freed</th><th></th></tr></thead>
        <tbody id="gc-runs"></tbody>
      </table>
      <div id="gc-detail" hidden>
        <h3 id="gc-detail-title">Run</h3>
        <ul id="gc-detail-list"></ul>
      </div>
    </section>`);
    $('bin-config').addEventListener('change', () => {
      const choice = view.choices.find((c) => c.config.config_id === $('bin-config').value);
      if (choice) listBin(choice.config).catch((e) => report(e));
    });
    submitted($('retention-form'), async () => {
      const days = Number($('retention-days').value);
      if (!Number.isInteger(days) || days < 0) throw refuse('The days are a whole number, 0 or more.');
      await invoke('update_retention_settings', { bin_retention_days: days });
      view.retention = days;
      $('retention-days').dataset.edited = 'false';
      setMessage(days === 0 ? 'The next garbage collection deletes everything in the bin.' : `The bin keeps versions for ${plural(days, 'day')}.`, 'ok');
    });
    $('retention-days').addEventListener('input', () => {
      $('retention-days').dataset.edited = 'true';
    });
    onClick($('gc-run'), runGc);
  },
});

on('bin-changed', (config) => {
  if ($('bin-rows') && view.config && config && view.config.config_id === config.config_id) return listBin(config);
  return null;
});

on('configs-changed', () => {
  if (!$('bin-config')) return null;
  return accountConfigChoices().then((choices) => {
    view.choices = choices;
    fillChoice();
  });
});

function fillChoice() {
  const select = $('bin-config');
  const choices = view.choices.length ? view.choices : session.configs.map((config) => ({ config, label: config.display_name }));
  select.replaceChildren(...choices.map((c) => el('option', { value: c.config.config_id, textContent: c.label })));
  if (view.config) select.value = view.config.config_id;
}

async function listBin(config) {
  view.config = config;
  $('bin-config').value = config.config_id;
  const { files } = await invoke('list_bin_versions', { backup_config_id: config.config_id });
  const rows = $('bin-rows');
  rows.replaceChildren();
  const entries = [];
  for (const file of files)
    for (const v of file.versions || []) if (v.status === 'MovedToBin' || v.status === undefined) entries.push([file, v]);
  entries.sort(([a, va], [b, vb]) => a.path.localeCompare(b.path) || vb.version - va.version);
  if (entries.length === 0) rows.append(el('tr', {}, el('td', { colSpan: 5, className: 'empty', textContent: 'The bin is empty.' })));
  for (const [file, v] of entries) {
    const name = relativePath(config.source_directory, file.path);
    rows.append(el('tr', { dataset: { path: file.path, versionId: v.version_id } },
      el('td', { className: 'path', textContent: name }),
      el('td', { textContent: String(v.version) }),
      el('td', { textContent: formatDate(v.created_at) }),
      el('td', { textContent: formatBytes(v.size) }),
      el('td', {}, plainButton('Put back', async () => {
        await invoke('restore_version_from_bin', { version_id: v.version_id });
        setMessage(`Version ${v.version} of ${name} is back among the files.`, 'ok');
        await listBin(config);
      }))));
  }
}

async function showRetention() {
  const { bin_retention_days } = await invoke('get_retention_settings', {});
  view.retention = bin_retention_days;
  // An answer that arrives late must not undo what the person is typing.
  if ($('retention-days').dataset.edited !== 'true') $('retention-days').value = bin_retention_days;
}

// What a garbage collection deletes, said before it runs: nothing it deletes can be had back.
function gcConsequence(days) {
  const pieces = 'with the stored pieces that no version uses any more. This cannot be undone.';
  if (days === 0) return `The bin keeps versions 0 days: every version in the bin, of every configuration, is deleted for good, ${pieces}`;
  if (days === null) return `Versions whose time in the bin is up are deleted for good, ${pieces}`;
  return `Versions that have been in the bin for more than ${plural(days, 'day')} are deleted for good, ${pieces}`;
}

async function runGc() {
  const go = await confirmFirst({ title: 'Delete for good?', consequence: gcConsequence(view.retention), yes: 'Delete for good' });
  if (!go) return;
  const outcome = $('gc-outcome');
  outcome.textContent = 'Running garbage collection…';
  try {
    const s = await invoke('run_garbage_collection', {});
    outcome.textContent = s.versions_deleted || s.chunks_deleted
      ? `Deleted ${plural(s.versions_deleted, 'version')} and ${plural(s.chunks_deleted, 'stored piece')}; ${formatBytes(s.storage_freed_bytes)} freed.`
      : 'Nothing to delete: every version in the bin is still within its time, and every stored piece is in use.';
  } catch (e) {
    outcome.textContent = '';
    throw e;
  }
  await listRuns();
  if (view.config) await listBin(view.config);
}

async function listRuns() {
  const { runs } = await invoke('list_gc_runs', { limit: 20 });
  const rows = $('gc-runs');
  rows.replaceChildren();
  if (runs.length === 0) rows.append(el('tr', {}, el('td', { colSpan: 6, className: 'empty', textContent: 'No garbage collection has run yet.' })));
  for (const run of runs)
    rows.append(el('tr', { dataset: { runId: run.id } },
      el('td', { textContent: formatDate(run.started_at) }),
      el('td', { textContent: jobStateLabel(run.status) + (run.error_message ? ': ' + run.error_message : '') }),
      el('td', { textContent: String(run.versions_deleted) }),
      el('td', { textContent: String(run.chunks_deleted) }),
      el('td', { textContent: formatBytes(run.storage_freed_bytes) }),
      el('td', {}, plainButton('Details', () => runDetail(run.id)))));
}

async function runDetail(id) {
  const detail = await invoke('get_gc_run_detail', { gc_run_id: id });
  $('gc-detail-title').textContent = `Garbage collection of ${formatDate(detail.run.started_at)}`;
  const list = $('gc-detail-list');
  list.replaceChildren();
  for (const v of detail.versions) list.append(el('li', { textContent: `A version ${v.version} of ${formatBytes(v.size)} deleted` }));
  const gone = detail.chunks.filter((c) => c.deleted_from_storage);
  list.append(el('li', { textContent: `${plural(gone.length, 'stored piece')} of ${detail.chunks.length} deleted from the storage (${formatBytes(gone.reduce((n, c) => n + Number(c.size), 0))})` }));
  show('gc-detail', true);
}
return {  };
})();

// ---- web_ui/storages.js ----
const { STORAGE_KINDS, listStorages } = (() => {
// The person's storages with their status, reconnecting a cloud drive whose sign-in expired, and adding
// a local folder, an S3 bucket, an SFTP server, Google Drive or OneDrive. Every form tests its
// connection before the storage is added.

const STORAGE_KINDS = {
  LocalFilesystem: 'Local folder',
  Aws: 'Amazon S3',
  Sftp: 'SFTP server',
  GoogleDrive: 'Google Drive',
  OneDrive: 'OneDrive',
};

const REAUTH = {
  GoogleDrive: (storage_id) => invoke('reauth_google_drive_storage', { storage_id }),
  OneDrive: (storage_id) => invoke('reauth_onedrive_storage', { storage_id }),
};

function clicked(id, work) {
  $(id).addEventListener('click', (ev) => action(ev.currentTarget, work));
}

defineView('storages', {
  title: 'Storages',
  nav: 'Storages',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <table id="storage-table">
      <thead><tr><th>Name</th><th>Kind</th><th>Status</th><th>Added</th><th></th></tr></thead>
      <tbody id="storage-list"></tbody>
    </table>
    <h3>Add a storage</h3>
    <label>Kind of storage
      <select id="storage-kind">
        <option value="local">Local folder</option>
        <option value="s3">Amazon S3</option>
        <option value="sftp">SFTP server</option>
        <option value="google">Google Drive</option>
        <option value="onedrive">OneDrive</option>
      </select>
    </label>
    <form id="storage-form" class="storage-form" data-kind="local">
      <label>Name <input id="storage-name" value="Local folder" required></label>
      <label>Folder <input id="storage-root" placeholder="/media/backup" required></label>
      <button type="button" id="storage-pick">Choose…</button>
      <button type="button" id="storage-test">Test connection</button>
      <button type="submit">Add local storage</button>
    </form>
    <form id="s3-form" class="storage-form" data-kind="s3" hidden>
      <label>Name <input id="s3-name" value="S3 bucket" required></label>
      <label>Bucket <input id="s3-bucket" required spellcheck="false"></label>
      <label>Region <input id="s3-region" value="us-east-1" required spellcheck="false"></label>
      <label>Access key ID <input id="s3-access-key" required autocomplete="off" spellcheck="false"></label>
      <label>Secret access key <input id="s3-secret" type="password" required autocomplete="off"></label>
      <button type="button" id="s3-test">Test connection</button>
      <button type="submit">Add S3 storage</button>
    </form>
    <form id="sftp-form" class="storage-form" data-kind="sftp" hidden>
      <label>Name <input id="sftp-name" value="SFTP server" required></label>
      <label>Server <input id="sftp-host" required spellcheck="false"></label>
      <label>Port <input id="sftp-port" type="number" min="1" max="65535" value="22" required></label>
      <label>User name <input id="sftp-user" required autocomplete="off" spellcheck="false"></label>
      <label>Remote folder <input id="sftp-root" value="/backups" required spellcheck="false"></label>
      <label>Sign in with
        <select id="sftp-auth">
          <option value="password">a password</option>
          <option value="private_key">a private key</option>
        </select>
      </label>
      <label data-auth="password">Password <input id="sftp-password" type="password" autocomplete="off"></label>
      <label data-auth="private_key" hidden>Private key (PEM)
        <textarea id="sftp-key" rows="4" spellcheck="false"></textarea></label>
      <label data-auth="private_key" hidden>Key passphrase <input id="sftp-passphrase" type="password" autocomplete="off"></label>
      <div id="sftp-fingerprint-box" class="fingerprint" hidden role="group" aria-labelledby="sftp-fingerprint-title">
        <p id="sftp-fingerprint-title">The server presented this key. Compare it with the fingerprint your server's
        administrator gives you before you send it your password or key.</p>
        <p><code id="sftp-fingerprint"></code></p>
        <button type="button" id="sftp-trust">This is my server: connect</button>
      </div>
      <button type="button" id="sftp-test">Test connection</button>
      <button type="submit" id="sftp-add" disabled>Add SFTP storage</button>
    </form>
    <form id="google-form" class="storage-form" data-kind="google" hidden>
      <p>Your browser opens for you to sign in to Google and allow QuillMere to keep its files in your Drive.</p>
      <label>Name <input id="google-name" value="Google Drive" required></label>
      <button type="submit">Sign in and add Google Drive</button>
    </form>
    <form id="onedrive-form" class="storage-form" data-kind="onedrive" hidden>
      <p>Your browser opens for you to sign in to Microsoft and allow QuillMere to keep its files in OneDrive.</p>
      <label>Name <input id="onedrive-name" value="OneDrive" required></label>
      <button type="submit">Sign in and add OneDrive</button>
    </form>`);
    $('storage-kind').addEventListener('change', () => {
      for (const f of root.querySelectorAll('form.storage-form')) f.hidden = f.dataset.kind !== $('storage-kind').value;
    });
    wireLocal();
    wireS3();
    wireSftp(root);
    submitted($('google-form'), () =>
      addDrive($('google-name').value, (storage_name) => invoke('add_google_drive_storage', { storage_name })));
    submitted($('onedrive-form'), () =>
      addDrive($('onedrive-name').value, (storage_name) => invoke('add_onedrive_storage', { storage_name })));
  },
  show: listStorages,
});

async function added(name) {
  setMessage(`Storage "${name}" added.`, 'ok');
  await listStorages();
}

// ---- local folder ----

function localRequest() {
  const root_path = $('storage-root').value.trim();
  // A relative path would be kept relative to wherever the program happens to run.
  if (!root_path.startsWith('/')) throw refuse('Enter the folder as a full path, starting with "/".');
  return { storage_name: $('storage-name').value.trim(), root_path };
}

function wireLocal() {
  clicked('storage-pick', async () => {
    const folder = await invoke('pick_directory', {});
    if (folder) $('storage-root').value = folder;
  });
  clicked('storage-test', async () => {
    await invoke('test_local_connection', { request: { root_path: localRequest().root_path } });
    setMessage('The folder can be written to.', 'ok');
  });
  submitted($('storage-form'), async () => {
    const request = localRequest();
    await invoke('test_local_connection', { request: { root_path: request.root_path } });
    await invoke('add_local_storage', { request });
    await added(request.storage_name);
  });
}

// ---- S3 ----

function s3Settings() {
  return {
    s3_access_key: $('s3-access-key').value.trim(),
    s3_secret: $('s3-secret').value,
    s3_region: $('s3-region').value.trim(),
    s3_bucket: $('s3-bucket').value.trim(),
  };
}

function wireS3() {
  clicked('s3-test', async () => {
    await invoke('test_s3_connection', { request: s3Settings() });
    setMessage('The bucket can be reached with these keys.', 'ok');
  });
  submitted($('s3-form'), async () => {
    const settings = s3Settings();
    await invoke('test_s3_connection', { request: settings });
    const storage_name = $('s3-name').value.trim();
    await invoke('add_remote_storage', { request: Object.assign({ storage_name }, settings) });
    $('s3-secret').value = '';
    await added(storage_name);
  });
}

// ---- SFTP: the server's key is shown and confirmed before any password or key is sent ----

const sftp = { offered: null, trusted: null };

function sftpSettings(knownHostKey) {
  const method = $('sftp-auth').value;
  return {
    host: $('sftp-host').value.trim(),
    port: Number($('sftp-port').value),
    username: $('sftp-user').value.trim(),
    auth_method: method,
    password: method === 'password' ? $('sftp-password').value : null,
    private_key_pem: method === 'private_key' ? $('sftp-key').value : null,
    private_key_passphrase: method === 'private_key' ? $('sftp-passphrase').value : null,
    remote_root_path: $('sftp-root').value.trim(),
    known_host_key: knownHostKey,
  };
}

function sftpChanged() {
  sftp.offered = null;
  sftp.trusted = null;
  show('sftp-fingerprint-box', false);
  $('sftp-add').disabled = true;
}

function wireSftp(root) {
  $('sftp-auth').addEventListener('change', () => {
    for (const label of root.querySelectorAll('#sftp-form [data-auth]')) label.hidden = label.dataset.auth !== $('sftp-auth').value;
  });
  // Whatever the confirmed test used, changed, asks for a new test before the storage is added.
  for (const id of ['sftp-host', 'sftp-port', 'sftp-user', 'sftp-root', 'sftp-password', 'sftp-key', 'sftp-passphrase'])
    $(id).addEventListener('input', sftpChanged);
  $('sftp-auth').addEventListener('change', sftpChanged);
  clicked('sftp-test', async () => {
    sftpChanged();
    const settings = sftpSettings(null);
    if (!Number.isInteger(settings.port) || settings.port < 1 || settings.port > 65535)
      throw refuse('The port is a number from 1 to 65535.');
    // Without a known key the program only reads the server's key; nothing else is sent.
    const answer = await invoke('test_sftp_connection', { request: settings });
    sftp.offered = answer.host_key_fingerprint;
    $('sftp-fingerprint').textContent = sftp.offered;
    show('sftp-fingerprint-box', true);
    $('sftp-trust').focus();
  });
  clicked('sftp-trust', async () => {
    if (!sftp.offered) throw refuse('Test the connection first.');
    const answer = await invoke('test_sftp_connection', { request: sftpSettings(sftp.offered) });
    sftp.trusted = answer.host_key_fingerprint;
    show('sftp-fingerprint-box', false);
    $('sftp-add').disabled = false;
    setMessage(`Connected to ${$('sftp-host').value.trim()}: the remote folder can be written to.`, 'ok');
    $('sftp-add').focus();
  });
  submitted($('sftp-form'), async () => {
    if (!sftp.trusted) throw refuse('Test the connection and confirm the server first.');
    const storage_name = $('sftp-name').value.trim();
    await invoke('add_sftp_storage', { request: Object.assign({ storage_name }, sftpSettings(sftp.trusted)) });
    $('sftp-password').value = '';
    $('sftp-passphrase').value = '';
    sftpChanged();
    await added(storage_name);
  });
}

// ---- cloud drives ----

// The drive's sign-in runs in the browser; the command answers once it is done.
async function addDrive(name, add) {
  const storage_name = name.trim();
  if (!storage_name) throw refuse('Give the storage a name.');
  setMessage('Finish signing in in your browser…', 'ok');
  await add(storage_name);
  await added(storage_name);
}

// ---- the list ----

async function listStorages() {
  const { list } = await invoke('list_remote_storages', {});
  const rows = list.map((s) => {
    const expired = s.status === 'AuthTokenExpired';
    const cells = [
      el('td', { className: 'storage-name', textContent: s.name }),
      el('td', { textContent: STORAGE_KINDS[s.storage_type] || s.storage_type }),
      el('td', { className: expired ? 'status-bad' : 'status-ok', textContent: expired ? 'Sign-in expired' : 'Active' }),
      el('td', { textContent: formatDate(s.created_at) }),
      el('td'),
    ];
    if (expired && REAUTH[s.storage_type]) {
      const reconnect = el('button', { type: 'button', textContent: 'Reconnect', 'aria-label': `Reconnect ${s.name}` });
      reconnect.addEventListener('click', () =>
        action(reconnect, async () => {
          setMessage('Finish signing in in your browser…', 'ok');
          const answer = await REAUTH[s.storage_type](s.id);
          if (answer && answer.success === false) throw refuse(`Storage "${s.name}" is not connected again: the service did not take the new sign-in. Try once more.`);
          setMessage(`Storage "${s.name}" is connected again.`, 'ok');
          await listStorages();
        }));
      cells[4].append(reconnect);
    }
    return el('tr', { dataset: { storageId: s.id } }, ...cells);
  });
  if (rows.length === 0)
    rows.push(el('tr', {}, el('td', { colSpan: 5, className: 'empty', textContent: 'No storages yet: add one below.' })));
  $('storage-list').replaceChildren(...rows);
}
return { STORAGE_KINDS, listStorages };
})();

// ---- web_ui/devices.js ----
const {  } = (() => {
// This computer and every device of the account.

defineView('devices', {
  title: 'Devices',
  nav: 'Devices',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <h3>This device</h3>
    <dl id="this-device" class="facts"></dl>
    <h3>All devices</h3>
    <table>
      <thead><tr><th>Name</th><th>Platform</th><th>Added</th><th></th></tr></thead>
      <tbody id="device-list"></tbody>
    </table>`);
  },
  async show() {
    const me = session.device;
    $('this-device').replaceChildren(
      el('dt', { textContent: 'Name' }), el('dd', { id: 'this-device-name', textContent: me ? me.display_name : '' }),
      el('dt', { textContent: 'Platform' }), el('dd', { textContent: me ? me.platform : '' }),
      el('dt', { textContent: 'Added' }), el('dd', { textContent: me ? formatDate(me.created_at) : '' }));
    const { devices } = await invoke('list_all_devices', {});
    const rows = devices.map((d) =>
      el('tr', { dataset: { deviceId: d.id } },
        el('td', { className: 'device-name', textContent: d.display_name }),
        el('td', { textContent: d.platform }),
        el('td', { textContent: formatDate(d.created_at) }),
        el('td', { className: 'note', textContent: me && d.id === me.id ? 'this device' : '' })));
    if (rows.length === 0) rows.push(el('tr', {}, el('td', { colSpan: 4, className: 'empty', textContent: 'No devices yet.' })));
    $('device-list').replaceChildren(...rows);
  },
});
return {  };
})();

// ---- web_ui/security.js ----
const {  } = (() => {
// Encryption settings: the recovery key (create or replace, shown once), the encryption password and
// biometric unlock.

defineView('security', {
  title: 'Encryption',
  nav: 'Encryption',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="security-recovery" aria-labelledby="security-recovery-title">
      <h3 id="security-recovery-title">Recovery key</h3>
      <p id="recovery-status" class="note"></p>
      <button type="button" id="recovery-export">Create a recovery key</button>
      <button type="button" id="recovery-rotate">Replace the recovery key</button>
      <div id="settings-recovery-key"></div>
    </section>
    <section id="security-password" aria-labelledby="security-password-title">
      <h3 id="security-password-title">Encryption password</h3>
      <form id="password-change-form">
        <label>Current password <input id="password-current" type="password" autocomplete="current-password" required></label>
        <label>New password <input id="password-new" type="password" autocomplete="new-password" required></label>
        <label>Again <input id="password-again" type="password" autocomplete="new-password" required></label>
        <button type="submit">Change the password</button>
      </form>
    </section>
    <section id="security-biometric" aria-labelledby="security-biometric-title">
      <h3 id="security-biometric-title">Biometric unlock</h3>
      <p id="biometric-status" class="note"></p>
      <button type="button" id="biometric-enable">Enable Biometric Unlock</button>
      <button type="button" id="biometric-disable">Disable Biometric Unlock</button>
    </section>`);
    const fresh = (make) => async () => {
      const { recovery_key } = await make();
      show('recovery-export', false);
      show('recovery-rotate', false);
      showRecoveryKey($('settings-recovery-key'), 'settings', recovery_key, async () => {
        setMessage('Your recovery key is saved. Any older recovery key no longer works.', 'ok');
        await showRecovery();
      });
    };
    $('recovery-export').addEventListener('click', (ev) => action(ev.currentTarget, fresh(() => invoke('export_recovery_key', {}))));
    const rotate = fresh(() => invoke('rotate_recovery_key', {}));
    $('recovery-rotate').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        const go = await confirmFirst({
          title: 'Replace the recovery key?',
          consequence: 'The recovery key you saved stops working at once. Only the new key, shown next, opens your backups if you forget the encryption password: save it before you go on.',
          yes: 'Replace the recovery key',
        });
        if (go) await rotate();
      }));
    submitted($('password-change-form'), async () => {
      const new_password = newPassword('password-new', 'password-again');
      await invoke('change_encryption_password', { request: { current_password: $('password-current').value, new_password } });
      for (const id of ['password-current', 'password-new', 'password-again']) $(id).value = '';
      setMessage('Your encryption password is changed.', 'ok');
    });
    for (const [id, change, text] of [
      ['biometric-enable', () => invoke('enable_biometric_unlock', {}), 'Biometric unlock is on.'],
      ['biometric-disable', () => invoke('disable_biometric_unlock', {}), 'Biometric unlock is off.'],
    ])
      $(id).addEventListener('click', (ev) =>
        action(ev.currentTarget, async () => {
          await change();
          setMessage(text, 'ok');
          await showBiometricSetting();
        }));
  },
  async show() {
    await showRecovery();
    await showBiometricSetting();
  },
});

async function showRecovery() {
  const has = await invoke('has_recovery_key', {});
  const confirmed = getPref(PREF_RECOVERY_CONFIRMED, null);
  $('recovery-status').textContent = has
    ? 'A recovery key is on file.' + (confirmed ? ` You confirmed saving it on ${formatDate(confirmed)}.` : '')
    : 'There is no recovery key yet: create one, in case you forget the encryption password.';
  show('recovery-export', !has);
  show('recovery-rotate', has);
}

async function showBiometricSetting() {
  let status = { is_available: false };
  try {
    status = await invoke('is_biometric_available', {});
  } catch (e) {
    // No keychain to ask: biometry is as good as absent.
    console.error('biometric status:', e);
  }
  const enabled = status.is_available ? await invoke('is_biometric_enabled', {}) : false;
  $('biometric-status').textContent = !status.is_available
    ? 'Biometric unlock is not available on this computer.'
    : enabled ? `Unlocking with ${status.biometry_type || 'biometrics'} is on.` : 'Biometric unlock is off.';
  $('biometric-enable').disabled = !status.is_available || enabled;
  $('biometric-disable').disabled = !status.is_available || !enabled;
}
return {  };
})();

// ---- web_ui/settings.js ----
const {  } = (() => {
// Settings: automatic backups and their interval, starting at login, updates, and the page's own look
// (theme, 24-hour times, file list density), kept in the page's local storage.

// The scheduler's announcements are followed from the page's start (progress.js); this view reads them.
let cleared = false; // turned off here: an earlier announcement no longer holds

defineView('settings', {
  title: 'Settings',
  nav: 'Settings',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="settings-backup" aria-labelledby="settings-backup-title">
      <h3 id="settings-backup-title">Automatic backups</h3>
      <form id="auto-backup-form">
        <label class="check"><input type="checkbox" id="auto-backup-enabled"> Back up automatically</label>
        <label>Every
          <select id="auto-backup-interval">
            <option value="15">15 minutes</option>
            <option value="30">30 minutes</option>
            <option value="60">hour</option>
            <option value="180">3 hours</option>
            <option value="360">6 hours</option>
            <option value="720">12 hours</option>
            <option value="1440">day</option>
          </select>
        </label>
        <button type="submit">Save</button>
        <p id="auto-backup-next" class="note"></p>
      </form>
      <label class="check"><input type="checkbox" id="start-at-login"> Start QuillMere when I log in</label>
    </section>
    <section id="settings-look" aria-labelledby="settings-look-title">
      <h3 id="settings-look-title">Appearance</h3>
      <form id="look-form">
        <label>Theme
          <select id="pref-theme">
            <option value="auto">Same as the system</option>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
          </select>
        </label>
        <label class="check"><input type="checkbox" id="pref-24h"> 24-hour times</label>
        <label>File lists
          <select id="pref-density">
            <option value="comfortable">Comfortable</option>
            <option value="compact">Compact</option>
          </select>
        </label>
      </form>
    </section>
    <section id="settings-updates" aria-labelledby="settings-updates-title">
      <h3 id="settings-updates-title">Updates</h3>
      <p id="update-status" class="note"></p>
      <button type="button" id="update-check">Check for updates</button>
      <button type="button" id="update-install" hidden>Install and restart</button>
    </section>`);
    submitted($('auto-backup-form'), saveAutoBackup);
    const login = $('start-at-login');
    login.addEventListener('change', () =>
      action(login, async () => {
        try {
          if (login.checked) await invoke('enable_start_at_login', {});
          else await invoke('disable_start_at_login', {});
        } catch (e) {
          login.checked = !login.checked;
          throw e;
        }
        await handToTray().catch((e) => console.error('the tray after start at login:', e));
        setMessage(login.checked ? 'QuillMere starts when you log in.' : 'QuillMere no longer starts when you log in.', 'ok');
      }));
    wireLook();
    $('update-check').addEventListener('click', (ev) => action(ev.currentTarget, checkForUpdates));
    $('update-install').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        $('update-status').textContent = 'Downloading and installing the update…';
        try {
          await invoke('install_update', {});
        } catch (e) {
          $('update-status').textContent = 'The update was not installed.';
          throw e;
        }
      }));
  },
  async show() {
    const settings = await invoke('get_auto_backup_settings', {});
    $('auto-backup-enabled').checked = settings.enabled;
    chooseInterval(settings.interval_minutes);
    showNext(settings.enabled);
    // The look is the page's own: it shows even when the program cannot say whether it starts at login.
    $('pref-theme').value = getPref(PREF_THEME, 'auto');
    $('pref-24h').checked = getPref(PREF_DATE_24H, 'false') === 'true';
    $('pref-density').value = getPref(PREF_DENSITY, 'comfortable');
    $('start-at-login').checked = await invoke('is_start_at_login_enabled', {});
  },
});

function chooseInterval(minutes) {
  const select = $('auto-backup-interval');
  const value = String(minutes);
  if (![...select.options].some((o) => o.value === value)) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = `${value} minutes`;
    select.append(option);
  }
  select.value = value;
}

async function saveAutoBackup() {
  const enabled = $('auto-backup-enabled').checked;
  if (enabled) await invoke('enable_auto_backup', { interval_minutes: Number($('auto-backup-interval').value) });
  else await invoke('disable_auto_backup', {});
  if (!enabled) cleared = true;
  showNext(enabled);
  setMessage(enabled ? 'Automatic backups are on.' : 'Automatic backups are off.', 'ok');
}

function showNext(enabled) {
  const note = $('auto-backup-next');
  if (!note) return;
  note.textContent = !enabled
    ? 'Automatic backups are off.'
    : nextScheduledRun() && !cleared ? `Next backup: ${formatDate(nextScheduledRun())}` : 'The next backup time follows shortly.';
}

// The scheduler says when it runs next; the settings show it whenever they are open.
on('schedule-changed', () => {
  cleared = false;
  if ($('auto-backup-enabled')) showNext($('auto-backup-enabled').checked);
});

function wireLook() {
  $('pref-theme').addEventListener('change', () => {
    setPref(PREF_THEME, $('pref-theme').value);
    applyLook();
  });
  $('pref-24h').addEventListener('change', () => {
    setPref(PREF_DATE_24H, $('pref-24h').checked ? 'true' : 'false');
    // The one time this view shows follows the choice at once; other views format on their next showing.
    showNext($('auto-backup-enabled').checked);
  });
  $('pref-density').addEventListener('change', () => {
    setPref(PREF_DENSITY, $('pref-density').value);
    applyLook();
  });
}

async function checkForUpdates() {
  $('update-install').hidden = true;
  const update = await invoke('check_for_updates', {});
  if (!update) {
    $('update-status').textContent = 'QuillMere is up to date.';
    return;
  }
  $('update-status').textContent = `Version ${update.version} is available (you have ${update.current_version}).` +
    (update.body ? ` ${update.body}` : '');
  $('update-install').hidden = false;
}
return {  };
})();

// ---- web_ui/policies.js ----
const {  } = (() => {
// The policies the person has still to decide on, one at a time, before the main layout opens.

const pending = { list: [], then: null };

function decision(policy) {
  return {
    request: {
      policy_version_id: policy.policy_version_id,
      ip_address: null,
      user_agent: navigator.userAgent,
      physical_device_id: session.device ? session.device.physical_device_id : null,
    },
  };
}

defineView('policies', {
  title: 'Before you go on',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <p id="policy-progress" class="note"></p>
    <h3 id="policy-title"></h3>
    <div id="policy-content" class="policy-content" tabindex="0" role="document" aria-labelledby="policy-title"></div>
    <p>
      <button type="button" id="policy-accept" class="primary">Accept</button>
      <button type="button" id="policy-skip">Not now</button>
      <span id="policy-skips" class="note"></span>
    </p>`);
    $('policy-accept').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('accept_policy', decision(pending.list[0]));
        await next();
      }));
    $('policy-skip').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('skip_policy', decision(pending.list[0]));
        await next();
      }));
  },
  show(root, { list, then }) {
    pending.list = list.slice();
    pending.then = then;
    present();
  },
});

function present() {
  const policy = pending.list[0];
  $('policy-progress').textContent = pending.list.length > 1 ? `${pending.list.length} policies to read` : '';
  $('policy-title').textContent = `${policy.policy_title} (version ${policy.version})`;
  $('policy-content').textContent = policy.content;
  const left = policy.max_skips - policy.times_skipped;
  $('policy-skip').hidden = left <= 0;
  $('policy-skips').textContent = left > 0 ? `You can put this off ${left} more time${left === 1 ? '' : 's'}.` : '';
  $('policy-accept').focus();
}

async function next() {
  pending.list.shift();
  setMessage('');
  if (pending.list.length) present();
  else await pending.then();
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
  await followRunsFromStart();
  await showView('sign-in');
}
return { start };
})();

export default start;
