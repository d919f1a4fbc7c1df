// The page's loader: starts the WebAssembly module (which formats byte counts) and runs the page over the
// shell's bridge, one step at a time: account, encryption, device, storage, backup configurations,
// backing up, and browsing and restoring backed-up files.

const WASM_URL = new URL('./quillmere_ui-02d818a8a6edd095_bg.wasm', import.meta.url);

let wasm = null;

async function loadWasm() {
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

// ---- the bridge ----

const bridge = window.__QUILLMERE__;

// A command's failure is a {code, message} record or, when the arguments did not read, a plain text.
function errorText(e) {
  if (e && typeof e === 'object' && 'message' in e) return e.code ? `${e.message} (${e.code})` : String(e.message);
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

function invoke(cmd, args) {
  if (!bridge) return Promise.reject('The page is not running inside QuillMere: no bridge to the program.');
  return bridge.invoke(cmd, args);
}

// ---- small page helpers ----

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) node.append(child);
  return node;
}

function show(id, visible) {
  $(id).hidden = !visible;
}

function setMessage(text, kind) {
  const box = $('message');
  box.textContent = text;
  box.className = kind || '';
  box.hidden = !text;
}

function submitButton(ev) {
  return ev.submitter || ev.currentTarget.querySelector('button[type=submit]');
}

// Runs one user action: disables its button while the command runs and shows the outcome.
async function action(button, work) {
  setMessage('');
  button.disabled = true;
  try {
    await work();
  } catch (e) {
    setMessage(errorText(e), 'error');
  } finally {
    button.disabled = false;
  }
}

// ---- what the page knows ----

const session = {
  device: null, // GetOrCreateLocalDeviceResponse
  storageId: null,
  configs: [], // DecryptedBackupConfigWithRemoteStorage
  browsing: null, // the configuration whose files are listed
  cursor: null,
};

// ---- account ----

async function afterSignIn(setupRequired) {
  show('account', false);
  show('encryption', true);
  show('setup-form', setupRequired);
  show('unlock-form', !setupRequired);
  const note = $('recovery-note');
  note.textContent = '';
  if (!setupRequired) {
    try {
      note.textContent = (await invoke('has_recovery_key', {}))
        ? 'A recovery key is on file for this account.'
        : 'No recovery key is on file for this account yet.';
    } catch (e) {
      note.textContent = errorText(e);
    }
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

function wireAccount() {
  $('signup-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      const request = { name: $('signup-name').value, email: $('signup-email').value, password: $('signup-password').value };
      const answer = await invoke('signup_and_login', { request });
      $('signup-password').value = '';
      if (answer && answer.email_verified) await afterSignIn(true);
      else askForCode(request.email);
    });
  });
  $('verify-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      await invoke('verify_email', { request: { email: $('login-email').value, code: $('verify-code').value.trim() } });
      $('verify-code').value = '';
      show('verify-form', false);
      setMessage('Your email address is confirmed. Sign in with your password.', 'ok');
      $('login-password').focus();
    });
  });
  $('verify-resend').addEventListener('click', (ev) =>
    action(ev.currentTarget, async () => {
      await invoke('resend_verification', { request: { email: $('login-email').value } });
      setMessage('A new code is on its way.', 'ok');
    }));
  $('login-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      const request = { email: $('login-email').value, password: $('login-password').value };
      const answer = await invoke('login', { request });
      $('login-password').value = '';
      await afterSignIn(Boolean(answer && answer.encryption_setup_required));
    });
  });
}

// ---- encryption ----

function afterUnlock() {
  show('encryption', false);
  show('device', true);
}

function wireEncryption() {
  $('setup-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      const password = $('setup-password').value;
      if (password !== $('setup-confirm').value) throw 'The two passwords differ.';
      // Setting up also unlocks: the new key is open for this session.
      await invoke('setup_encryption', { request: { password } });
      $('setup-password').value = '';
      $('setup-confirm').value = '';
      afterUnlock();
    });
  });
  $('unlock-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      await invoke('unlock_encryption', { request: { password: $('unlock-password').value } });
      $('unlock-password').value = '';
      afterUnlock();
    });
  });
}

// ---- device, storage, configurations ----

async function refreshConfigs() {
  session.configs = await invoke('list_backup_configs', { physical_device_id: session.device.physical_device_id });
  renderConfigs();
  await invoke('set_tray_configs', { configs: session.configs.map((c) => ({ id: c.config_id, name: c.display_name })) });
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
    const item = el('li', { id: 'config-' + config.config_id },
      el('strong', { textContent: config.display_name }), ' ',
      el('span', { className: 'path', textContent: config.source_directory }), ' ', backup, ' ', files);
    list.append(item);
  }
}

async function pickInto(input) {
  const folder = await invoke('pick_directory', {});
  if (folder) input.value = folder;
}

function wireSetup() {
  $('device-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      session.device = await invoke('get_or_create_device', { display_name: $('device-name').value });
      $('device-summary').textContent =
        `${session.device.display_name || session.device.physical_device_id} (${session.device.platform})` +
        (session.device.was_created ? ', registered now' : ', already registered');
      show('device-form', false);
      show('storage', true);
      show('configs', true);
      await refreshConfigs();
    });
  });

  const storageRoot = $('storage-root');
  $('storage-pick').addEventListener('click', (ev) => action(ev.currentTarget, () => pickInto(storageRoot)));
  $('storage-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      const request = { storage_name: $('storage-name').value, root_path: storageRoot.value };
      const created = await invoke('add_local_storage', { request });
      session.storageId = created.id;
      $('storage-summary').textContent = `Storage "${request.storage_name}" at ${request.root_path} added.`;
      show('new-config-form', true);
    });
  });

  const source = $('config-source');
  $('config-pick').addEventListener('click', (ev) => action(ev.currentTarget, () => pickInto(source)));
  $('new-config-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(submitButton(ev), async () => {
      const request = {
        storage_id: session.storageId,
        display_name: $('config-name').value,
        local_device_id: session.device.id,
        source_directory: source.value,
      };
      await invoke('create_backup_config', { request });
      await refreshConfigs();
      setMessage(`Backup configuration "${request.display_name}" created.`, 'ok');
    });
  });
}

// ---- progress ----

// A progress record is a variant name, alone or with its fields: "Started" or {"Completed": {...}}.
function describeProgress(payload) {
  if (typeof payload === 'string') return payload;
  if (!payload || typeof payload !== 'object') return String(payload);
  const [variant] = Object.keys(payload);
  const fields = payload[variant];
  if (!fields || typeof fields !== 'object') return variant;
  // Ids mean nothing to a person; byte counts read better in units.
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
  const list = $(listId);
  list.append(line);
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
    const label = 'Last backup ' + new Date().toLocaleString();
    try {
      await invoke('set_tray_status', { label });
    } catch (e) {
      setMessage(errorText(e), 'error');
    }
  }
  if (variant === 'CleanupCompleted' && session.browsing) {
    try {
      await browse(session.browsing);
    } catch (e) {
      setMessage(errorText(e), 'error');
    }
  }
}

// ---- files and restore ----

async function browse(config, more) {
  if (!more) {
    session.browsing = config;
    session.cursor = null;
    $('file-rows').replaceChildren();
  }
  show('files', true);
  $('files-title').textContent = `Files of "${config.display_name}"`;
  const args = { backup_config_id: config.config_id, limit: 100 };
  if (more && session.cursor) args.cursor = session.cursor;
  const page = await invoke('list_backed_up_files', args);
  session.cursor = page.has_more ? page.next_cursor : null;
  show('files-more', Boolean(session.cursor));
  const rows = $('file-rows');
  for (const file of page.files) rows.append(fileRow(config, file));
  if (rows.children.length === 0)
    rows.append(el('tr', {}, el('td', { colSpan: 4, className: 'empty', textContent: 'Nothing backed up yet.' })));
  $('files').scrollIntoView({ block: 'nearest' });
}

function fileRow(config, file) {
  const versions = el('select');
  for (const v of file.versions)
    versions.append(el('option', { value: v.version_id, textContent: `v${v.version} · ${formatBytes(v.size)} · ${new Date(v.created_at).toLocaleString()}` }));
  const restore = el('button', { type: 'button', textContent: 'Restore' });
  restore.addEventListener('click', () =>
    action(restore, async () => {
      const version = file.versions.find((v) => v.version_id === versions.value);
      if (!version) throw 'This file has no version to restore.';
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
  if (!folder) throw 'Choose the folder to restore into.';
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

function wireFiles() {
  $('files-more').addEventListener('click', (ev) => action(ev.currentTarget, () => browse(session.browsing, true)));
  const folder = $('restore-folder');
  $('restore-destination').addEventListener('change', () => show('restore-folder-row', $('restore-destination').value === 'CustomPath'));
  $('restore-pick').addEventListener('click', (ev) => action(ev.currentTarget, () => pickInto(folder)));
}

// The tray's entry for a configuration brings the window up with that configuration's files.
async function onNavigate(event) {
  const id = event.payload && event.payload.config_id;
  const config = session.configs.find((c) => c.config_id === id);
  if (!config) {
    setMessage('That backup configuration is not open on this page yet: unlock and register the device first.', 'error');
    return;
  }
  try {
    await browse(config);
    $('config-' + id).scrollIntoView({ block: 'nearest' });
  } catch (e) {
    setMessage(errorText(e), 'error');
  }
}

// The theme is the page's own preference, kept in the web view's local storage across runs.
function wireTheme() {
  $('theme-toggle').addEventListener('click', () => {
    const root = document.documentElement;
    root.dataset.theme = root.dataset.theme === 'dark' ? 'light' : 'dark';
    try {
      localStorage.setItem('quillmere.theme', root.dataset.theme);
    } catch {
      // Without storage the choice lasts until the page reloads.
    }
  });
}

export default async function start() {
  await loadWasm();
  wireTheme();
  wireAccount();
  wireEncryption();
  wireSetup();
  wireFiles();
  if (!bridge) {
    setMessage(errorText(await invoke('get_platform', {}).catch((e) => e)), 'error');
    return;
  }
  try {
    await bridge.listen('backup-progress', onBackupProgress);
    await bridge.listen('restore-progress', (event) => logProgress('restore-log', event.payload));
    await bridge.listen('navigate-to-config', onNavigate);
  } catch (e) {
    setMessage(errorText(e), 'error');
  }
  // The forms stay off until their handlers are in place: a form sent before would reload the page with
  // the password in its address.
  for (const button of document.querySelectorAll('#account button[type=submit]')) button.disabled = false;
}
