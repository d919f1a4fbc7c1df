// What the backup, files, reports and bin views share: small form helpers, the account's configurations by
// id, and how paths, clean-up rules, destinations and job states read for a person.
import { invoke } from '../shared_ui/bridge.js';
import { action, el } from '../shared_ui/dom.js';
import { session } from '../shared_ui/app.js';
import { plural } from '../shared_ui/words.js';

// A form whose submission runs `work` as one action of its submit button.
export function onClick(b, work) {
  b.addEventListener('click', () => action(b, work));
  return b;
}

export function plainButton(text, work, props) {
  return onClick(el('button', Object.assign({ type: 'button', textContent: text }, props || {})), work);
}

export async function chooseFolderInto(input) {
  const folder = await invoke('pick_directory', {});
  if (folder) {
    input.value = folder;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

// Every configuration of the account (all devices), by id; refreshed when asked, this device's always
// included.
const known = new Map();

export async function allConfigs(refresh) {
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
export async function accountConfigChoices() {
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

export function configName(id) {
  const c = session.configs.find((x) => x.config_id === id) || known.get(id);
  return c ? c.display_name : 'A removed configuration';
}

export function findConfig(id) {
  return session.configs.find((x) => x.config_id === id) || known.get(id) || null;
}

// A path as a person reads it inside the backed-up folder: relative to it when it lies below it.
export function relativePath(root, path) {
  if (!root) return path;
  const base = root.endsWith('/') ? root : root + '/';
  return path.startsWith(base) ? path.slice(base.length) : path;
}

export function parentOf(path) {
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

export function cleanupLabel(cleanup) {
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

export function jobStateLabel(status) {
  const s = String(status || '');
  return JOB_STATES[s.toLowerCase()] || (s ? s.charAt(0).toUpperCase() + s.slice(1).replaceAll('_', ' ') : '');
}

const DESTINATIONS = {
  original_path: 'Where it was',
  download_folder: 'Downloads folder',
  custom_path: 'A chosen folder',
  configured_storage: 'A storage',
};

export function destinationLabel(type, prefix) {
  const label = DESTINATIONS[type] || type || '';
  return type === 'custom_path' && prefix ? `${label}: ${prefix}` : label;
}

// The standard folders a person picks most, as buttons that fill `input` with the folder's path.
const STANDARD_FOLDERS = ['Home', 'Desktop', 'Documents', 'Pictures', 'Downloads'];

export function folderShortcuts(input, label) {
  const group = el('span', { className: 'shortcuts', role: 'group', 'aria-label': label });
  for (const dir of STANDARD_FOLDERS)
    group.append(plainButton(dir, async () => {
      input.value = await invoke('resolve_standard_dir', { dir });
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, { dataset: { dir } }));
  return group;
}
