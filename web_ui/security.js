// Encryption settings: the recovery key (create or replace, shown once), the encryption password and
// biometric unlock.
import { invoke } from '../shared_ui/bridge.js';
import { $, action, setMessage, show, submitted } from '../shared_ui/dom.js';
import { defineView } from '../shared_ui/app.js';
import { formatDate } from '../shared_ui/format.js';
import { confirmFirst } from '../shared_ui/confirm.js';
import { PREF_RECOVERY_CONFIRMED, getPref } from '../shared_ui/prefs.js';
import { newPassword } from './account.js';
import { showRecoveryKey } from './recovery.js';

defineView('security', {
  title: 'Encryption',
  nav: 'Encryption',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="security-recovery" aria-labelledby="security-recovery-title">
      <h3 id="security-recovery-title">Recovery key</h3>
      <p id="recovery-status" class="note"></p>
      <button type="button" id="recovery-export">Create a recovery key</button>
      <button type="button" id="recovery-rotate">Replace the recovery key</button>
      <div id="settings-recovery-key"></div>
    </section>
    <section id="security-password" aria-labelledby="security-password-title">
      <h3 id="security-password-title">Encryption password</h3>
      <form id="password-change-form">
        <label>Current password <input id="password-current" type="password" autocomplete="current-password" required></label>
        <label>New password <input id="password-new" type="password" autocomplete="new-password" required></label>
        <label>Again <input id="password-again" type="password" autocomplete="new-password" required></label>
        <button type="submit">Change the password</button>
      </form>
    </section>
    <section id="security-biometric" aria-labelledby="security-biometric-title">
      <h3 id="security-biometric-title">Biometric unlock</h3>
      <p id="biometric-status" class="note"></p>
      <button type="button" id="biometric-enable">Enable Biometric Unlock</button>
      <button type="button" id="biometric-disable">Disable Biometric Unlock</button>
    </section>`);
    const fresh = (make) => async () => {
      const { recovery_key } = await make();
      show('recovery-export', false);
      show('recovery-rotate', false);
      showRecoveryKey($('settings-recovery-key'), 'settings', recovery_key, async () => {
        setMessage('Your recovery key is saved. Any older recovery key no longer works.', 'ok');
        await showRecovery();
      });
    };
    $('recovery-export').addEventListener('click', (ev) => action(ev.currentTarget, fresh(() => invoke('export_recovery_key', {}))));
    const rotate = fresh(() => invoke('rotate_recovery_key', {}));
    $('recovery-rotate').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        const go = await confirmFirst({
          title: 'Replace the recovery key?',
          consequence: 'The recovery key you saved stops working at once. Only the new key, shown next, opens your backups if you forget the encryption password: save it before you go on.',
          yes: 'Replace the recovery key',
        });
        if (go) await rotate();
      }));
    submitted($('password-change-form'), async () => {
      const new_password = newPassword('password-new', 'password-again');
      await invoke('change_encryption_password', { request: { current_password: $('password-current').value, new_password } });
      for (const id of ['password-current', 'password-new', 'password-again']) $(id).value = '';
      setMessage('Your encryption password is changed.', 'ok');
    });
    for (const [id, change, text] of [
      ['biometric-enable', () => invoke('enable_biometric_unlock', {}), 'Biometric unlock is on.'],
      ['biometric-disable', () => invoke('disable_biometric_unlock', {}), 'Biometric unlock is off.'],
    ])
      $(id).addEventListener('click', (ev) =>
        action(ev.currentTarget, async () => {
          await change();
          setMessage(text, 'ok');
          await showBiometricSetting();
        }));
  },
  async show() {
    await showRecovery();
    await showBiometricSetting();
  },
});

async function showRecovery() {
  const has = await invoke('has_recovery_key', {});
  const confirmed = getPref(PREF_RECOVERY_CONFIRMED, null);
  $('recovery-status').textContent = has
    ? 'A recovery key is on file.' + (confirmed ? ` You confirmed saving it on ${formatDate(confirmed)}.` : '')
    : 'There is no recovery key yet: create one, in case you forget the encryption password.';
  show('recovery-export', !has);
  show('recovery-rotate', has);
}

async function showBiometricSetting() {
  let status = { is_available: false };
  try {
    status = await invoke('is_biometric_available', {});
  } catch (e) {
    // No keychain to ask: biometry is as good as absent.
    console.error('biometric status:', e);
  }
  const enabled = status.is_available ? await invoke('is_biometric_enabled', {}) : false;
  $('biometric-status').textContent = !status.is_available
    ? 'Biometric unlock is not available on this computer.'
    : enabled ? `Unlocking with ${status.biometry_type || 'biometrics'} is on.` : 'Biometric unlock is off.';
  $('biometric-enable').disabled = !status.is_available || enabled;
  $('biometric-disable').disabled = !status.is_available || !enabled;
}
