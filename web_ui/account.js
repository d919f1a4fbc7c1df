// The sign-in road: sign up, confirm the address, sign in (or ask for a new password); set up the
// encryption with its recovery key, or unlock it with the password, the recovery key or biometrics;
// then the steps after any unlock: stale jobs, this computer, its configurations, pending policies.
import { SESSION_EXPIRED, invoke, pageSetting, refuse, whenSessionExpires } from '../shared_ui/bridge.js';
import { $, action, setMessage, show, submitted } from '../shared_ui/dom.js';
import { currentView, defineView, enterMainLayout, leaveMainLayout, session, showView } from '../shared_ui/app.js';
import { refreshConfigs } from './session.js';
import { showRecoveryKey } from './recovery.js';

export const WRONG_SIGN_IN = 'The email address or the password is not right.';
// The service's word for an account whose address is not confirmed yet.
const NOT_CONFIRMED = "You don't have permission to perform this action.";

// Two passwords typed twice must match; the page says so before anything is sent.
export function newPassword(first, again) {
  const password = $(first).value;
  if (password !== $(again).value) throw refuse('The two passwords differ.');
  return password;
}

defineView('sign-in', {
  title: 'Sign in',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="login-form">
      <label>Email <input id="login-email" type="email" autocomplete="username" required></label>
      <label>Password <input id="login-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Sign in</button>
      <button type="button" id="forgot-open">Forgot your password?</button>
    </form>
    <form id="forgot-form" hidden>
      <h3>Choose a new password</h3>
      <p>We send a link to choose a new password to your email address.</p>
      <label>Email <input id="forgot-email" type="email" autocomplete="username" required></label>
      <button type="submit">Send the link</button>
      <button type="button" id="forgot-close">Back to sign in</button>
    </form>
    <div id="signup">
      <h3>Or create an account</h3>
      <form id="signup-form">
        <label>Name <input id="signup-name" autocomplete="name" required></label>
        <label>Email <input id="signup-email" type="email" autocomplete="email" required></label>
        <label>Password <input id="signup-password" type="password" autocomplete="new-password" required></label>
        <button type="submit">Sign up</button>
      </form>
    </div>
    <form id="verify-form" hidden>
      <h3>Confirm your email address</h3>
      <p id="verify-note"></p>
      <label>Code <input id="verify-code" autocomplete="one-time-code" inputmode="numeric" required></label>
      <button type="submit">Confirm</button>
      <button type="button" id="verify-resend">Send a new code</button>
    </form>`);
    submitted($('signup-form'), async () => {
      const request = { name: $('signup-name').value, email: $('signup-email').value, password: $('signup-password').value };
      const answer = await invoke('signup_and_login', { request });
      $('signup-password').value = '';
      if (answer && answer.email_verified) await afterSignIn(request.email, true);
      else askForCode(request.email);
    });
    submitted($('verify-form'), async () => {
      const answer = await invoke('verify_email', { request: { email: $('login-email').value, code: $('verify-code').value.trim() } });
      // An answer that does not confirm the address is no success, whatever it says besides.
      if (!answer || answer.verified !== true)
        throw refuse((answer && answer.message) || 'The address is not confirmed yet: check the code and try again.');
      $('verify-code').value = '';
      show('verify-form', false);
      setMessage('Your email address is confirmed. Sign in with your password.', 'ok');
      $('login-password').focus();
    });
    $('verify-resend').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('resend_verification', { request: { email: $('login-email').value } });
        setMessage('A new code is on its way.', 'ok');
      }));
    submitted($('login-form'), async () => {
      const request = { email: $('login-email').value, password: $('login-password').value };
      let answer;
      try {
        answer = await invoke('login', { request });
      } catch (e) {
        // The service refuses a wrong address or password as unauthorised, which reads as an expired
        // session everywhere else.
        if (e.code === 'unauthorized' && e.message === NOT_CONFIRMED) {
          askForCode(request.email, true);
          return;
        }
        if (e.code === 'unauthorized') throw refuse(WRONG_SIGN_IN);
        throw e;
      }
      $('login-password').value = '';
      await afterSignIn(request.email, Boolean(answer && answer.encryption_setup_required));
    });
    $('forgot-open').addEventListener('click', () => {
      $('forgot-email').value = $('login-email').value;
      show('login-form', false);
      show('signup', false);
      show('forgot-form', true);
      $('forgot-email').focus();
    });
    $('forgot-close').addEventListener('click', closeForgot);
    submitted($('forgot-form'), async () => {
      await requestPasswordReset($('forgot-email').value);
      closeForgot();
      setMessage('If an account uses this address, a link to choose a new password is on its way.', 'ok');
    });
  },
});

// A refused session outside the sign-in road leads back to it, the address filled in; what the person
// typed in the other views stays where it is, for after the sign-in.
whenSessionExpires(async () => {
  if (currentView() === 'sign-in') return;
  leaveMainLayout();
  if (session.email) $('login-email').value = session.email;
  await showView('sign-in');
  closeForgot();
  show('verify-form', false);
  setMessage(SESSION_EXPIRED, 'error');
  $('login-password').focus();
});

function closeForgot() {
  show('forgot-form', false);
  show('login-form', true);
  show('signup', true);
}

// The one request the page makes itself, to the service's own address (not the program's).
async function requestPasswordReset(email) {
  const service = pageSetting('password_reset_service');
  if (!service) throw refuse('This version of QuillMere cannot reset passwords.');
  let answer;
  try {
    answer = await fetch(new URL('password-reset/request', service), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email }),
    });
  } catch (e) {
    console.error('password reset request failed:', e);
    throw refuse('The request did not reach QuillMere. Please check your connection and try again.');
  }
  if (answer.status === 400) throw refuse('Please enter a valid email address.');
  if (!answer.ok) {
    console.error('password reset request answered', answer.status);
    throw refuse('Something went wrong. Please check your connection and try again.');
  }
}

// A new account whose address is not confirmed yet is not signed in: the code from the mail confirms it,
// then the person signs in.
function askForCode(email, atSignIn) {
  show('signup', false);
  show('verify-form', true);
  $('verify-note').textContent = atSignIn
    ? `The address ${email} is not confirmed yet. Type the code we sent there, or send a new code.`
    : `We sent a code to ${email}. Type it here to confirm the address.`;
  $('login-email').value = email;
  $('verify-code').focus();
}

async function afterSignIn(email, setupRequired) {
  session.email = email;
  await showView('encryption', { setupRequired });
}

// ---- encryption: set-up wizard and unlock ----

const UNLOCK_PANES = ['setup-form', 'setup-recovery', 'unlock-form', 'recovery-form', 'recovery-password-form'];

function pane(id) {
  for (const other of UNLOCK_PANES) show(other, other === id);
  const first = $(id).querySelector('input, button');
  if (first) first.focus();
}

defineView('encryption', {
  title: 'Encryption',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="setup-form" hidden>
      <h3>Step 1 of 2: the encryption password</h3>
      <p>Choose the encryption password. Your files are sealed with it before they leave this computer.</p>
      <label>Encryption password <input id="setup-password" type="password" autocomplete="new-password" required></label>
      <label>Again <input id="setup-confirm" type="password" autocomplete="new-password" required></label>
      <button type="submit">Set up encryption</button>
    </form>
    <div id="setup-recovery" hidden>
      <h3>Step 2 of 2: your recovery key</h3>
      <p>Without the encryption password or this key nobody, not even QuillMere, can open your backups.</p>
      <div id="setup-recovery-key"></div>
    </div>
    <form id="unlock-form" hidden>
      <label>Encryption password <input id="unlock-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Unlock</button>
      <button type="button" id="unlock-biometric">Unlock with Biometrics</button>
      <button type="button" id="unlock-use-recovery">Use the recovery key</button>
      <p id="biometric-note" class="note"></p>
      <p id="recovery-note" class="note"></p>
    </form>
    <form id="recovery-form" hidden>
      <p>Type the recovery key you saved when you set up the encryption.</p>
      <label>Recovery key <input id="recovery-key-input" autocomplete="off" spellcheck="false" required
        placeholder="QMRK-XXXX-…"></label>
      <button type="submit">Unlock with the recovery key</button>
      <button type="button" id="recovery-back">Use the password</button>
    </form>
    <form id="recovery-password-form" hidden>
      <p>Unlocked. Choose a new encryption password now: the old one may be lost.</p>
      <label>New encryption password <input id="recovery-new-password" type="password" autocomplete="new-password" required></label>
      <label>Again <input id="recovery-new-confirm" type="password" autocomplete="new-password" required></label>
      <button type="submit">Save the new password</button>
    </form>`);
    submitted($('setup-form'), async () => {
      const password = newPassword('setup-password', 'setup-confirm');
      // Setting up also unlocks: the new key is open for this session.
      await invoke('setup_encryption', { request: { password } });
      $('setup-password').value = '';
      $('setup-confirm').value = '';
      const { recovery_key } = await invoke('export_recovery_key', {});
      pane('setup-recovery');
      showRecoveryKey($('setup-recovery-key'), 'setup', recovery_key, afterUnlock);
    });
    submitted($('unlock-form'), async () => {
      await invoke('unlock_encryption', { request: { password: $('unlock-password').value } });
      $('unlock-password').value = '';
      await afterUnlock();
    });
    $('unlock-biometric').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        await invoke('biometric_unlock', {});
        await afterUnlock();
      }));
    $('unlock-use-recovery').addEventListener('click', () => pane('recovery-form'));
    $('recovery-back').addEventListener('click', () => pane('unlock-form'));
    submitted($('recovery-form'), async () => {
      await invoke('unlock_with_recovery_key', { request: { recovery_key: $('recovery-key-input').value.trim() } });
      $('recovery-key-input').value = '';
      pane('recovery-password-form');
    });
    submitted($('recovery-password-form'), async () => {
      const new_password = newPassword('recovery-new-password', 'recovery-new-confirm');
      await invoke('change_password_after_recovery', { request: { new_password } });
      $('recovery-new-password').value = '';
      $('recovery-new-confirm').value = '';
      setMessage('Your new encryption password is saved.', 'ok');
      await afterUnlock();
    });
  },
  async show(root, { setupRequired }) {
    pane(setupRequired ? 'setup-form' : 'unlock-form');
    if (setupRequired) return;
    $('recovery-note').textContent = (await invoke('has_recovery_key', {}))
      ? 'A recovery key is on file for this account.'
      : 'No recovery key is on file for this account yet.';
    await showBiometric();
  },
});

// Biometric unlock is offered only where this computer has it and the person switched it on.
async function showBiometric() {
  const button = $('unlock-biometric');
  const note = $('biometric-note');
  let status = { is_available: false };
  let enabled = false;
  try {
    status = await invoke('is_biometric_available', {});
    if (status.is_available) enabled = await invoke('is_biometric_enabled', {});
  } catch (e) {
    console.error('biometric status:', e);
  }
  button.disabled = !(status.is_available && enabled);
  note.textContent = !status.is_available
    ? 'Biometric unlock is not available on this computer.'
    : enabled ? '' : 'Biometric unlock is off; switch it on in the encryption settings.';
}

// ---- after any unlock ----

async function afterUnlock() {
  try {
    await invoke('abandon_stale_backup_jobs', {});
  } catch (e) {
    // Jobs left running by an earlier run only clutter the history; the road goes on.
    console.error('abandoning stale jobs:', e);
  }
  await identifyDevice();
}

// The name of a computer whose host name cannot be read.
const DEFAULT_DEVICE_NAME = 'This computer';

// This computer is known to the service by its machine id: the service answers its record, or makes one
// named after the host. Only when that call fails does the person see the device step, to try again.
async function identifyDevice() {
  let name = '';
  try {
    name = String((await invoke('get_hostname', {})) || '').trim();
  } catch (e) {
    console.error('host name:', e);
  }
  if (!name) name = DEFAULT_DEVICE_NAME;
  try {
    session.device = await invoke('get_or_create_device', { display_name: name });
  } catch (e) {
    if (currentView() === 'sign-in') return; // the session ended: sign-in comes first
    await showView('device', { name });
    throw e;
  }
  await finishRoad();
}

async function finishRoad() {
  await refreshConfigs();
  const { list } = await invoke('get_pending_policies', {});
  if (list.length) await showView('policies', { list, then: () => enterMainLayout('dashboard') });
  else await enterMainLayout('dashboard');
}

defineView('device', {
  title: 'This device',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="device-form">
      <p>Name this computer. Its backups are listed under this name.</p>
      <label>Device name <input id="device-name" required></label>
      <button type="submit">Register this device</button>
    </form>`);
    submitted($('device-form'), async () => {
      const display_name = $('device-name').value.trim();
      if (!display_name) throw refuse('Give this computer a name.');
      // The same call finds this computer's record when it has one: trying again is always safe.
      session.device = await invoke('get_or_create_device', { display_name });
      await finishRoad();
    });
  },
  async show(root, { name }) {
    if (name) $('device-name').value = name;
    root.dataset.named = 'yes'; // the default name is in place
    $('device-name').focus();
  },
});
