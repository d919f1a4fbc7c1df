// The person's storages with their status, reconnecting a cloud drive whose sign-in expired, and adding
// a local folder, an S3 bucket, an SFTP server, Google Drive or OneDrive. Every form tests its
// connection before the storage is added.
import { invoke, refuse } from '../shared_ui/bridge.js';
import { $, action, el, setMessage, show, submitted } from '../shared_ui/dom.js';
import { defineView } from '../shared_ui/app.js';
import { formatDate } from '../shared_ui/format.js';

export const STORAGE_KINDS = {
  LocalFilesystem: 'Local folder',
  Aws: 'Amazon S3',
  Sftp: 'SFTP server',
  GoogleDrive: 'Google Drive',
  OneDrive: 'OneDrive',
};

const REAUTH = {
  GoogleDrive: (storage_id) => invoke('reauth_google_drive_storage', { storage_id }),
  OneDrive: (storage_id) => invoke('reauth_onedrive_storage', { storage_id }),
};

function clicked(id, work) {
  $(id).addEventListener('click', (ev) => action(ev.currentTarget, work));
}

defineView('storages', {
  title: 'Storages',
  nav: 'Storages',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <table id="storage-table">
      <thead><tr><th>Name</th><th>Kind</th><th>Status</th><th>Added</th><th></th></tr></thead>
      <tbody id="storage-list"></tbody>
    </table>
    <h3>Add a storage</h3>
    <label>Kind of storage
      <select id="storage-kind">
        <option value="local">Local folder</option>
        <option value="s3">Amazon S3</option>
        <option value="sftp">SFTP server</option>
        <option value="google">Google Drive</option>
        <option value="onedrive">OneDrive</option>
      </select>
    </label>
    <form id="storage-form" class="storage-form" data-kind="local">
      <label>Name <input id="storage-name" value="Local folder" required></label>
      <label>Folder <input id="storage-root" placeholder="/media/backup" required></label>
      <button type="button" id="storage-pick">Choose…</button>
      <button type="button" id="storage-test">Test connection</button>
      <button type="submit">Add local storage</button>
    </form>
    <form id="s3-form" class="storage-form" data-kind="s3" hidden>
      <label>Name <input id="s3-name" value="S3 bucket" required></label>
      <label>Bucket <input id="s3-bucket" required spellcheck="false"></label>
      <label>Region <input id="s3-region" value="us-east-1" required spellcheck="false"></label>
      <label>Access key ID <input id="s3-access-key" required autocomplete="off" spellcheck="false"></label>
      <label>Secret access key <input id="s3-secret" type="password" required autocomplete="off"></label>
      <button type="button" id="s3-test">Test connection</button>
      <button type="submit">Add S3 storage</button>
    </form>
    <form id="sftp-form" class="storage-form" data-kind="sftp" hidden>
      <label>Name <input id="sftp-name" value="SFTP server" required></label>
      <label>Server <input id="sftp-host" required spellcheck="false"></label>
      <label>Port <input id="sftp-port" type="number" min="1" max="65535" value="22" required></label>
      <label>User name <input id="sftp-user" required autocomplete="off" spellcheck="false"></label>
      <label>Remote folder <input id="sftp-root" value="/backups" required spellcheck="false"></label>
      <label>Sign in with
        <select id="sftp-auth">
          <option value="password">a password</option>
          <option value="private_key">a private key</option>
        </select>
      </label>
      <label data-auth="password">Password <input id="sftp-password" type="password" autocomplete="off"></label>
      <label data-auth="private_key" hidden>Private key (PEM)
        <textarea id="sftp-key" rows="4" spellcheck="false"></textarea></label>
      <label data-auth="private_key" hidden>Key passphrase <input id="sftp-passphrase" type="password" autocomplete="off"></label>
      <div id="sftp-fingerprint-box" class="fingerprint" hidden role="group" aria-labelledby="sftp-fingerprint-title">
        <p id="sftp-fingerprint-title">The server presented this key. Compare it with the fingerprint your server's
        administrator gives you before you send it your password or key.</p>
        <p><code id="sftp-fingerprint"></code></p>
        <button type="button" id="sftp-trust">This is my server: connect</button>
      </div>
      <button type="button" id="sftp-test">Test connection</button>
      <button type="submit" id="sftp-add" disabled>Add SFTP storage</button>
    </form>
    <form id="google-form" class="storage-form" data-kind="google" hidden>
      <p>Your browser opens for you to sign in to Google and allow QuillMere to keep its files in your Drive.</p>
      <label>Name <input id="google-name" value="Google Drive" required></label>
      <button type="submit">Sign in and add Google Drive</button>
    </form>
    <form id="onedrive-form" class="storage-form" data-kind="onedrive" hidden>
      <p>Your browser opens for you to sign in to Microsoft and allow QuillMere to keep its files in OneDrive.</p>
      <label>Name <input id="onedrive-name" value="OneDrive" required></label>
      <button type="submit">Sign in and add OneDrive</button>
    </form>`);
    $('storage-kind').addEventListener('change', () => {
      for (const f of root.querySelectorAll('form.storage-form')) f.hidden = f.dataset.kind !== $('storage-kind').value;
    });
    wireLocal();
    wireS3();
    wireSftp(root);
    submitted($('google-form'), () =>
      addDrive($('google-name').value, (storage_name) => invoke('add_google_drive_storage', { storage_name })));
    submitted($('onedrive-form'), () =>
      addDrive($('onedrive-name').value, (storage_name) => invoke('add_onedrive_storage', { storage_name })));
  },
  show: listStorages,
});

async function added(name) {
  setMessage(`Storage "${name}" added.`, 'ok');
  await listStorages();
}

// ---- local folder ----

function localRequest() {
  const root_path = $('storage-root').value.trim();
  // A relative path would be kept relative to wherever the program happens to run.
  if (!root_path.startsWith('/')) throw refuse('Enter the folder as a full path, starting with "/".');
  return { storage_name: $('storage-name').value.trim(), root_path };
}

function wireLocal() {
  clicked('storage-pick', async () => {
    const folder = await invoke('pick_directory', {});
    if (folder) $('storage-root').value = folder;
  });
  clicked('storage-test', async () => {
    await invoke('test_local_connection', { request: { root_path: localRequest().root_path } });
    setMessage('The folder can be written to.', 'ok');
  });
  submitted($('storage-form'), async () => {
    const request = localRequest();
    await invoke('test_local_connection', { request: { root_path: request.root_path } });
    await invoke('add_local_storage', { request });
    await added(request.storage_name);
  });
}

// ---- S3 ----

function s3Settings() {
  return {
    s3_access_key: $('s3-access-key').value.trim(),
    s3_secret: $('s3-secret').value,
    s3_region: $('s3-region').value.trim(),
    s3_bucket: $('s3-bucket').value.trim(),
  };
}

function wireS3() {
  clicked('s3-test', async () => {
    await invoke('test_s3_connection', { request: s3Settings() });
    setMessage('The bucket can be reached with these keys.', 'ok');
  });
  submitted($('s3-form'), async () => {
    const settings = s3Settings();
    await invoke('test_s3_connection', { request: settings });
    const storage_name = $('s3-name').value.trim();
    await invoke('add_remote_storage', { request: Object.assign({ storage_name }, settings) });
    $('s3-secret').value = '';
    await added(storage_name);
  });
}

// ---- SFTP: the server's key is shown and confirmed before any password or key is sent ----

const sftp = { offered: null, trusted: null };

function sftpSettings(knownHostKey) {
  const method = $('sftp-auth').value;
  return {
    host: $('sftp-host').value.trim(),
    port: Number($('sftp-port').value),
    username: $('sftp-user').value.trim(),
    auth_method: method,
    password: method === 'password' ? $('sftp-password').value : null,
    private_key_pem: method === 'private_key' ? $('sftp-key').value : null,
    private_key_passphrase: method === 'private_key' ? $('sftp-passphrase').value : null,
    remote_root_path: $('sftp-root').value.trim(),
    known_host_key: knownHostKey,
  };
}

function sftpChanged() {
  sftp.offered = null;
  sftp.trusted = null;
  show('sftp-fingerprint-box', false);
  $('sftp-add').disabled = true;
}

function wireSftp(root) {
  $('sftp-auth').addEventListener('change', () => {
    for (const label of root.querySelectorAll('#sftp-form [data-auth]')) label.hidden = label.dataset.auth !== $('sftp-auth').value;
  });
  // Whatever the confirmed test used, changed, asks for a new test before the storage is added.
  for (const id of ['sftp-host', 'sftp-port', 'sftp-user', 'sftp-root', 'sftp-password', 'sftp-key', 'sftp-passphrase'])
    $(id).addEventListener('input', sftpChanged);
  $('sftp-auth').addEventListener('change', sftpChanged);
  clicked('sftp-test', async () => {
    sftpChanged();
    const settings = sftpSettings(null);
    if (!Number.isInteger(settings.port) || settings.port < 1 || settings.port > 65535)
      throw refuse('The port is a number from 1 to 65535.');
    // Without a known key the program only reads the server's key; nothing else is sent.
    const answer = await invoke('test_sftp_connection', { request: settings });
    sftp.offered = answer.host_key_fingerprint;
    $('sftp-fingerprint').textContent = sftp.offered;
    show('sftp-fingerprint-box', true);
    $('sftp-trust').focus();
  });
  clicked('sftp-trust', async () => {
    if (!sftp.offered) throw refuse('Test the connection first.');
    const answer = await invoke('test_sftp_connection', { request: sftpSettings(sftp.offered) });
    sftp.trusted = answer.host_key_fingerprint;
    show('sftp-fingerprint-box', false);
    $('sftp-add').disabled = false;
    setMessage(`Connected to ${$('sftp-host').value.trim()}: the remote folder can be written to.`, 'ok');
    $('sftp-add').focus();
  });
  submitted($('sftp-form'), async () => {
    if (!sftp.trusted) throw refuse('Test the connection and confirm the server first.');
    const storage_name = $('sftp-name').value.trim();
    await invoke('add_sftp_storage', { request: Object.assign({ storage_name }, sftpSettings(sftp.trusted)) });
    $('sftp-password').value = '';
    $('sftp-passphrase').value = '';
    sftpChanged();
    await added(storage_name);
  });
}

// ---- cloud drives ----

// The drive's sign-in runs in the browser; the command answers once it is done.
async function addDrive(name, add) {
  const storage_name = name.trim();
  if (!storage_name) throw refuse('Give the storage a name.');
  setMessage('Finish signing in in your browser…', 'ok');
  await add(storage_name);
  await added(storage_name);
}

// ---- the list ----

export async function listStorages() {
  const { list } = await invoke('list_remote_storages', {});
  const rows = list.map((s) => {
    const expired = s.status === 'AuthTokenExpired';
    const cells = [
      el('td', { className: 'storage-name', textContent: s.name }),
      el('td', { textContent: STORAGE_KINDS[s.storage_type] || s.storage_type }),
      el('td', { className: expired ? 'status-bad' : 'status-ok', textContent: expired ? 'Sign-in expired' : 'Active' }),
      el('td', { textContent: formatDate(s.created_at) }),
      el('td'),
    ];
    if (expired && REAUTH[s.storage_type]) {
      const reconnect = el('button', { type: 'button', textContent: 'Reconnect', 'aria-label': `Reconnect ${s.name}` });
      reconnect.addEventListener('click', () =>
        action(reconnect, async () => {
          setMessage('Finish signing in in your browser…', 'ok');
          const answer = await REAUTH[s.storage_type](s.id);
          if (answer && answer.success === false) throw refuse(`Storage "${s.name}" is not connected again: the service did not take the new sign-in. Try once more.`);
          setMessage(`Storage "${s.name}" is connected again.`, 'ok');
          await listStorages();
        }));
      cells[4].append(reconnect);
    }
    return el('tr', { dataset: { storageId: s.id } }, ...cells);
  });
  if (rows.length === 0)
    rows.push(el('tr', {}, el('td', { colSpan: 5, className: 'empty', textContent: 'No storages yet: add one below.' })));
  $('storage-list').replaceChildren(...rows);
}
