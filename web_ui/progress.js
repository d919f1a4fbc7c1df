// Backup runs as the person follows them: every run of a configuration, whether started here, from the
// tray or by the scheduler, is followed from its "backup-progress" events into one record per
// configuration, and drawn as a bar with files and bytes done of the total, the current file, the speed
// and a plain-language outcome.
import { invoke, listen } from '../shared_ui/bridge.js';
import { el, report } from '../shared_ui/dom.js';
import { emit, on } from '../shared_ui/app.js';
import { formatBytes, formatDate, formatSpeed } from '../shared_ui/format.js';
import { runFailureText } from '../shared_ui/failures.js';
import { configName, relativePath, findConfig } from './ops_common.js';
import { plural } from '../shared_ui/words.js';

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

export function runOf(configId) {
  return runs.get(configId) || null;
}

export function nextScheduledRun() {
  return schedule.next;
}

// The page's own "Back up now": the run that follows is this configuration's even before it names itself.
export async function startBackupOf(config) {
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
export async function followRunsFromStart() {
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
export function runOutcome(run) {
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
export function runPanel(configId) {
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
