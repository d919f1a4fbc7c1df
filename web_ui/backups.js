// Storage, backup configurations, backing up, and browsing and restoring backed-up files.
import { invoke, listen, refuse } from '../shared_ui/bridge.js';
import { $, action, el, report, setMessage, show } from '../shared_ui/dom.js';
import { defineView, on, session, showView } from '../shared_ui/app.js';
import { formatBytes } from '../shared_ui/format.js';
import { refreshConfigs } from './session.js';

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
