// The bin: the versions moved there, taken back one by one; how long the bin keeps them; and the
// garbage collection that deletes what has been in the bin past that time and the stored pieces no
// version uses any more, with its history.
import { invoke, refuse } from '../shared_ui/bridge.js';
import { $, el, report, setMessage, show, submitted } from '../shared_ui/dom.js';
import { defineView, on, session } from '../shared_ui/app.js';
import { formatBytes, formatDate } from '../shared_ui/format.js';
import { confirmFirst } from '../shared_ui/confirm.js';
import { accountConfigChoices, jobStateLabel, onClick, plainButton, relativePath } from './ops_common.js';
import { plural } from '../shared_ui/words.js';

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
