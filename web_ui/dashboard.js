// The first view after signing in: what is protected, the latest backup of each configuration with any
// run going on now, where the backups are stored, and when the schedule backs up next.
import { invoke } from '../shared_ui/bridge.js';
import { $, el } from '../shared_ui/dom.js';
import { defineView, on, session } from '../shared_ui/app.js';
import { formatBytes, formatDate } from '../shared_ui/format.js';
import { jobStateLabel } from './ops_common.js';
import { plural } from '../shared_ui/words.js';
import { nextScheduledRun, runOutcome, runOf, runPanel } from './progress.js';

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
