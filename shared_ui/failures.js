// Failures a person can put right, known by what failed (a command, or the run an event reports) and that
// command's own text. Most arrive as "internal", which would read as a connection problem; the page says
// what to do instead, and the command's text goes to the log. Anything else keeps the usual rule.
import { plural } from './words.js';

const LOCAL_FOLDER = ['test_local_connection', 'add_local_storage'];
const SFTP = ['test_sftp_connection', 'add_sftp_storage'];
const EXCLUSIONS = ['preview_backup_exclusions', 'update_backup_exclusions', 'create_backup_config', 'backup-progress'];
const RECOVERY_KEY_MISTYPED = 'That recovery key is not right: check the groups you typed.';
const RESTORE_FOLDER = 'That folder cannot take the restored files';

// [what failed, the command's text, the words a person reads (or a function of the match)]; the first
// row that matches wins.
export const KNOWN_FAILURES = [
  [['unlock_encryption'], /^Encryption failed$/, 'The encryption password is not right.'],
  [['unlock_with_recovery_key'], /^Recovery key must start with QMRK prefix$/,
    'A recovery key starts with "QMRK": type all of it, as you saved it.'],
  [['unlock_with_recovery_key'],
    /^(Recovery key checksum verification failed$|Invalid Base32 encoding in recovery key: |Invalid recovery key length: )/,
    RECOVERY_KEY_MISTYPED],
  [['unlock_with_recovery_key'], /^Encryption failed$/,
    'That recovery key is not the current one: if you replaced it, type the newer key.'],
  [['change_encryption_password'], /^Current password is incorrect\.$/, 'The current encryption password is not right.'],
  [LOCAL_FOLDER, /^Directory does not exist: /, 'That folder does not exist.'],
  [LOCAL_FOLDER, /^Path is not a directory: /, 'That is a file, not a folder: choose a folder.'],
  [LOCAL_FOLDER, /^Directory is not writable: /,
    'QuillMere may not write into that folder: choose another one, or allow writing into it.'],
  [['signup_and_login', 'create_user'], /already (exists|registered|in use|taken)/i,
    'An account with this email address exists already: sign in, or ask for a new password.'],
  [SFTP, /^Password is required for SFTP password authentication\.$/, 'Enter your password on the SFTP server.'],
  [SFTP, /^SSH private key is required for SFTP private key authentication\.$/,
    'Paste your private key for the SFTP server.'],
  [['open_restored_file'], /^Opening restored files is not supported for this storage provider/,
    'Files restored into an S3 bucket or an SFTP server cannot be opened from here: find them in that storage.'],
  [['enable_auto_backup'], /^Device not registered for scheduler\.$/,
    'Automatic backups need this computer registered: sign in again, then switch them on.'],
  [EXCLUSIONS, /^(?:Internal error: )?Invalid exclusion glob pattern `(.*)`: /s,
    (m) => `"${m[1]}" is not a pattern QuillMere can read: check its brackets and braces.`],
  [['restore-progress'], /^(?:Validation error: )?restore folder must be an absolute path$/,
    'Enter the folder to restore into as a full path, starting with "/".'],
  [['restore-progress'], /^(?:Validation error: )?restore destination is not a folder: (.*)$/s,
    (m) => `${RESTORE_FOLDER}: ${m[1]} is a file, not a folder.`],
  [['restore-progress'], /^(?:Permission denied: )?restore destination folder is not writable: (.*)$/s,
    (m) => `${RESTORE_FOLDER}: QuillMere may not write into ${m[1]}.`],
];

// The page's own words for this failure, or null when it is not one of the known ones.
export function knownFailure(what, message) {
  const text = String(message);
  for (const [where, pattern, words] of KNOWN_FAILURES) {
    if (!where.includes(what)) continue;
    const m = pattern.exec(text);
    if (m) return typeof words === 'function' ? words(m) : words;
  }
  return null;
}

// How a backup's or a restore's failure reads ("backup-progress", "restore-progress"): the known ones in
// the page's words, the others without the error kind in front ("Internal error: …").
export function runFailureText(what, reason) {
  if (reason === null || reason === undefined || reason === '') return '';
  const known = knownFailure(what, reason);
  if (known !== null) return known;
  return String(reason).replace(/^Internal error: /, '');
}

// A restore whose files failed one by one still restores the others, and ends with "{failed} of {total}
// files could not be restored[; the first]: {why}" and the first such file: the counts and the first
// file's reason, or null when the restore stopped as a whole.
function filesFailed(reason) {
  const m = /^(?:Internal error: )?(\d+) of (\d+) files could not be restored(?:; the first)?: (.*)$/s.exec(String(reason ?? ''));
  return m ? { failed: Number(m[1]), total: Number(m[2]), why: runFailureText('restore-progress', m[3]) } : null;
}

const sentence = (text) => text + (/[.!?]$/.test(text) ? '' : '.');

// Why one file of a restore failed, as its line in the results reads.
export function restoreFileFailureText(reason) {
  const some = filesFailed(reason);
  return some ? some.why : runFailureText('restore-progress', reason);
}

// How a restore that did not complete reads. `file` names the failed file as the page shows it (or is
// null), `restored` counts the files restored, `missing` the pieces of the backup the storage lacked.
export function restoreFailedText(reason, file, restored, missing) {
  const some = filesFailed(reason);
  if (some) {
    const first = file ? `${some.failed === 1 ? '' : 'The first, '}${file}: ` : '';
    const done = restored ? ` ${plural(restored, 'file')} ${restored === 1 ? 'was' : 'were'} restored.` : '';
    return `${some.failed} of ${plural(some.total, 'file')} could not be restored. ${first}${sentence(some.why)}${done}`;
  }
  const why = runFailureText('restore-progress', reason) || 'it could not finish';
  const lacking = missing ? ` ${plural(missing, 'piece')} of the backup could not be found in the storage, so nothing was written.` : '';
  const before = restored ? ` ${plural(restored, 'file')} had been restored before.` : '';
  return `The restore stopped${file ? ` at ${file}` : ''}: ${sentence(why)}${lacking}${before}`;
}
