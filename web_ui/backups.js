// Backup configurations: making one on a storage, the list of this device's (or the whole account's),
// backing up now with the run drawn as it goes, and each configuration's settings: its name, on or off,
// what is left out (with a live preview of what that leaves out of the folder) and the local clean-up.
import { invoke, messageOf, refuse } from '../shared_ui/bridge.js';
import { $, el, report, setMessage, show, submitted } from '../shared_ui/dom.js';
import { defineView, on, session, showView } from '../shared_ui/app.js';
import { formatBytes, formatDate } from '../shared_ui/format.js';
import { confirmFirst } from '../shared_ui/confirm.js';
import { refreshConfigs } from './session.js';
import { allConfigs, chooseFolderInto, cleanupLabel, folderShortcuts, onClick, plainButton, relativePath } from './ops_common.js';
import { plural } from '../shared_ui/words.js';
import { runOf, runPanel, startBackupOf } from './progress.js';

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
