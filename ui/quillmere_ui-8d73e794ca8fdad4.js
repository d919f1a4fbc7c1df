// Built by scripts/stamp-ui from web_ui/ and shared_ui/: edit those, not this file.

// ---- shared_ui/bridge.js ----
const { INTERNAL_MESSAGE, CommandFailure, pageSetting, hasBridge, invoke, listen, refuse, messageOf } = (() => {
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
return { INTERNAL_MESSAGE, CommandFailure, pageSetting, hasBridge, invoke, listen, refuse, messageOf };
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
return { $, el, field, button, submitted, form, show, setMessage, action, report };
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

const WASM_URL = new URL('./quillmere_ui-8d73e794ca8fdad4_bg.wasm', import.meta.url);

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
      container.replaceChildren();
      await onConfirmed();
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
      let answer;
      try {
        answer = await invoke('login', { request });
      } catch (e) {
        // The service refuses a wrong address or password as unauthorised, which reads as an expired
        // session everywhere else.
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
  const machineId = await invoke('get_machine_id', {});
  const known = await invoke('get_local_device', { physical_device_id: machineId });
  if (known) {
    // This computer is registered already: make it this session's device without asking again.
    session.device = await invoke('get_or_create_device', { display_name: known.display_name });
    await finishRoad();
  } else {
    await showView('device', { machineId });
  }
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
      <label>Device name <input id="device-name" value="This computer" required></label>
      <button type="submit">Register this device</button>
    </form>`);
    submitted($('device-form'), async () => {
      const request = {
        physical_device_id: root.dataset.machineId,
        display_name: $('device-name').value.trim(),
        platform: await invoke('get_platform', {}),
      };
      if (!request.display_name) throw refuse('Give this computer a name.');
      const created = await invoke('register_local_device', { request });
      session.device = created;
      await finishRoad();
    });
  },
  async show(root, { machineId }) {
    root.dataset.machineId = machineId;
    delete root.dataset.named;
    try {
      $('device-name').value = await invoke('get_hostname', {});
    } catch (e) {
      console.error('host name:', e);
    }
    root.dataset.named = 'yes'; // the default name is in place
    $('device-name').focus();
  },
});
return { WRONG_SIGN_IN, newPassword };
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
  for (const id of ['sftp-host', 'sftp-port']) $(id).addEventListener('input', sftpChanged);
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
          await REAUTH[s.storage_type](s.id);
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
    $('recovery-rotate').addEventListener('click', (ev) => action(ev.currentTarget, fresh(() => invoke('rotate_recovery_key', {}))));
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

const schedule = { next: null };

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
        setMessage(login.checked ? 'QuillMere starts when you log in.' : 'QuillMere no longer starts when you log in.', 'ok');
      }));
    wireLook();
    $('update-check').addEventListener('click', (ev) => action(ev.currentTarget, checkForUpdates));
    $('update-install').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        $('update-status').textContent = 'Downloading and installing the update…';
        await invoke('install_update', {});
      }));
  },
  async show() {
    const settings = await invoke('get_auto_backup_settings', {});
    $('auto-backup-enabled').checked = settings.enabled;
    chooseInterval(settings.interval_minutes);
    showNext(settings.enabled);
    $('start-at-login').checked = await invoke('is_start_at_login_enabled', {});
    $('pref-theme').value = getPref(PREF_THEME, 'auto');
    $('pref-24h').checked = getPref(PREF_DATE_24H, 'false') === 'true';
    $('pref-density').value = getPref(PREF_DENSITY, 'comfortable');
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
  if (!enabled) schedule.next = null;
  showNext(enabled);
  setMessage(enabled ? 'Automatic backups are on.' : 'Automatic backups are off.', 'ok');
}

function showNext(enabled) {
  const note = $('auto-backup-next');
  if (!note) return;
  note.textContent = !enabled
    ? 'Automatic backups are off.'
    : schedule.next ? `Next backup: ${formatDate(schedule.next)}` : 'The next backup time follows shortly.';
}

// The scheduler says when it runs next; the settings show it whenever they are open.
on('ready', async () => {
  await listen('scheduler-event', (event) => {
    const e = event.payload || {};
    if (e.type === 'NextBackupAt') schedule.next = e.timestamp;
    if (e.type === 'StateChanged' && !e.enabled) schedule.next = null;
    if ($('auto-backup-enabled')) showNext($('auto-backup-enabled').checked);
  });
});

function wireLook() {
  $('pref-theme').addEventListener('change', () => {
    setPref(PREF_THEME, $('pref-theme').value);
    applyLook();
  });
  $('pref-24h').addEventListener('change', () => {
    setPref(PREF_DATE_24H, $('pref-24h').checked ? 'true' : 'false');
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
  await showView('sign-in');
}
return { start };
})();

export default start;
