// The history of backups and restores as the service keeps it, newest first, and the detail of one job
// with its files: which failed, and why.
import { invoke } from '../shared_ui/bridge.js';
import { $, el, show } from '../shared_ui/dom.js';
import { defineView, on } from '../shared_ui/app.js';
import { formatBytes, formatDate } from '../shared_ui/format.js';
import { allConfigs, configName, destinationLabel, findConfig, jobStateLabel, plainButton, relativePath } from './ops_common.js';
import { plural } from '../shared_ui/words.js';
import { learnRestoreStorages, restoredItem } from './files.js';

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
