// The person's storages, and adding one.
import { invoke } from '../shared_ui/bridge.js';
import { $, action, el, setMessage } from '../shared_ui/dom.js';
import { defineView } from '../shared_ui/app.js';

defineView('storages', {
  title: 'Storages',
  nav: 'Storages',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <ul id="storage-list"></ul>
    <form id="storage-form">
      <h3>Add a local folder</h3>
      <label>Name <input id="storage-name" value="Local folder" required></label>
      <label>Folder <input id="storage-root" placeholder="/media/backup" required></label>
      <button type="button" id="storage-pick">Choose…</button>
      <button type="submit">Add local storage</button>
    </form>`);
    const storageRoot = $('storage-root');
    $('storage-pick').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        const folder = await invoke('pick_directory', {});
        if (folder) storageRoot.value = folder;
      }));
    $('storage-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      action(ev.submitter, async () => {
        const request = { storage_name: $('storage-name').value, root_path: storageRoot.value };
        await invoke('add_local_storage', { request });
        setMessage(`Storage "${request.storage_name}" at ${request.root_path} added.`, 'ok');
        await listStorages();
      });
    });
  },
  show: listStorages,
});

async function listStorages() {
  const { list } = await invoke('list_remote_storages', {});
  $('storage-list').replaceChildren(...list.map((s) =>
    el('li', { dataset: { storageId: s.id } }, el('strong', { textContent: s.name }), ` ${s.storage_type} · ${s.status}`)));
}
