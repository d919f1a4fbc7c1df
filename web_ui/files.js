// The backed-up files of a configuration as a folder tree, each file's versions newest first; restoring
// one file, several or whole folders to where they were, to Downloads, to a chosen folder or into a
// storage, with what to do about files already there; the restore drawn as it goes, its outcome, and
// opening what it wrote. A version, or all of a file's, can be moved to the bin from here.
import { invoke, listen, refuse } from '../shared_ui/bridge.js';
import { $, el, report, setMessage, show } from '../shared_ui/dom.js';
import { defineView, emit, on, session, showView } from '../shared_ui/app.js';
import { formatBytes, formatDate, formatSpeed } from '../shared_ui/format.js';
import { restoreFailedText, restoreFileFailureText } from '../shared_ui/failures.js';
import { confirmFirst } from '../shared_ui/confirm.js';
import { accountConfigChoices, chooseFolderInto, destinationLabel, folderShortcuts, onClick, plainButton, relativePath } from './ops_common.js';
import { plural } from '../shared_ui/words.js';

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

export async function browseConfig(config) {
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
export async function learnRestoreStorages() {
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

export function restoredItem(job, file) {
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
