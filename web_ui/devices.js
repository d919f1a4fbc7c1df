// This computer and every device of the account.
import { invoke } from '../shared_ui/bridge.js';
import { $, el } from '../shared_ui/dom.js';
import { defineView, session } from '../shared_ui/app.js';
import { formatDate } from '../shared_ui/format.js';

defineView('devices', {
  title: 'Devices',
  nav: 'Devices',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <h3>This device</h3>
    <dl id="this-device" class="facts"></dl>
    <h3>All devices</h3>
    <table>
      <thead><tr><th>Name</th><th>Platform</th><th>Added</th><th></th></tr></thead>
      <tbody id="device-list"></tbody>
    </table>`);
  },
  async show() {
    const me = session.device;
    $('this-device').replaceChildren(
      el('dt', { textContent: 'Name' }), el('dd', { id: 'this-device-name', textContent: me ? me.display_name : '' }),
      el('dt', { textContent: 'Platform' }), el('dd', { textContent: me ? me.platform : '' }),
      el('dt', { textContent: 'Added' }), el('dd', { textContent: me ? formatDate(me.created_at) : '' }));
    const { devices } = await invoke('list_all_devices', {});
    const rows = devices.map((d) =>
      el('tr', { dataset: { deviceId: d.id } },
        el('td', { className: 'device-name', textContent: d.display_name }),
        el('td', { textContent: d.platform }),
        el('td', { textContent: formatDate(d.created_at) }),
        el('td', { className: 'note', textContent: me && d.id === me.id ? 'this device' : '' })));
    if (rows.length === 0) rows.push(el('tr', {}, el('td', { colSpan: 4, className: 'empty', textContent: 'No devices yet.' })));
    $('device-list').replaceChildren(...rows);
  },
});
