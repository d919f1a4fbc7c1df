// The policies the person has still to decide on, one at a time, before the main layout opens.
import { invoke } from '../shared_ui/bridge.js';
import { $, action, setMessage } from '../shared_ui/dom.js';
import { defineView, session } from '../shared_ui/app.js';

const pending = { list: [], then: null };

function decision(policy) {
  return {
    request: {
      policy_version_id: policy.policy_version_id,
      ip_address: null,
      user_agent: navigator.userAgent,
      physical_device_id: session.device ? session.device.physical_device_id : null,
    },
  };
}

defineView('policies', {
  title: 'Before you go on',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <p id="policy-progress" class="note"></p>
    <h3 id="policy-title"></h3>
    <div id="policy-content" class="policy-content" tabindex="0" role="document" aria-labelledby="policy-title"></div>
    <p>
      <button type="button" id="policy-accept" class="primary">Accept</button>
      <button type="button" id="policy-skip">Not now</button>
      <span id="policy-skips" class="note"></span>
    </p>`);
    $('policy-accept').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('accept_policy', decision(pending.list[0]));
        await next();
      }));
    $('policy-skip').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('skip_policy', decision(pending.list[0]));
        await next();
      }));
  },
  show(root, { list, then }) {
    pending.list = list.slice();
    pending.then = then;
    present();
  },
});

function present() {
  const policy = pending.list[0];
  $('policy-progress').textContent = pending.list.length > 1 ? `${pending.list.length} policies to read` : '';
  $('policy-title').textContent = `${policy.policy_title} (version ${policy.version})`;
  $('policy-content').textContent = policy.content;
  const left = policy.max_skips - policy.times_skipped;
  $('policy-skip').hidden = left <= 0;
  $('policy-skips').textContent = left > 0 ? `You can put this off ${left} more time${left === 1 ? '' : 's'}.` : '';
  $('policy-accept').focus();
}

async function next() {
  pending.list.shift();
  setMessage('');
  if (pending.list.length) present();
  else await pending.then();
}
