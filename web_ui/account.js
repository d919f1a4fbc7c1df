// The sign-in road: sign up, confirm the address, sign in; set up or unlock the encryption; identify
// this computer. At its end the main layout opens.
import { invoke, refuse } from '../shared_ui/bridge.js';
import { $, action, setMessage, show } from '../shared_ui/dom.js';
import { defineView, enterMainLayout, session, showView } from '../shared_ui/app.js';
import { refreshConfigs } from './session.js';

function submitted(f, work) {
  f.addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(ev.submitter || f.querySelector('button[type=submit]'), work);
  });
}

defineView('sign-in', {
  title: 'Sign in',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="login-form">
      <label>Email <input id="login-email" type="email" autocomplete="username" required></label>
      <label>Password <input id="login-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Sign in</button>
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
      await invoke('verify_email', { request: { email: $('login-email').value, code: $('verify-code').value.trim() } });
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
      const answer = await invoke('login', { request });
      $('login-password').value = '';
      await afterSignIn(request.email, Boolean(answer && answer.encryption_setup_required));
    });
  },
});

// A new account whose address is not confirmed yet is not signed in: the code from the mail confirms it,
// then the person signs in.
function askForCode(email) {
  show('signup', false);
  show('verify-form', true);
  $('verify-note').textContent = `We sent a code to ${email}. Type it here to confirm the address.`;
  $('login-email').value = email;
  $('verify-code').focus();
}

async function afterSignIn(email, setupRequired) {
  session.email = email;
  await showView('encryption', { setupRequired });
}

defineView('encryption', {
  title: 'Encryption',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="setup-form" hidden>
      <p>Choose the encryption password. Your files are sealed with it before they leave this computer.</p>
      <label>Encryption password <input id="setup-password" type="password" autocomplete="new-password" required></label>
      <label>Again <input id="setup-confirm" type="password" autocomplete="new-password" required></label>
      <button type="submit">Set up encryption</button>
    </form>
    <form id="unlock-form" hidden>
      <label>Encryption password <input id="unlock-password" type="password" autocomplete="current-password" required></label>
      <button type="submit">Unlock</button>
      <p id="recovery-note" class="note"></p>
    </form>`);
    submitted($('setup-form'), async () => {
      const password = $('setup-password').value;
      if (password !== $('setup-confirm').value) throw refuse('The two passwords differ.');
      // Setting up also unlocks: the new key is open for this session.
      await invoke('setup_encryption', { request: { password } });
      $('setup-password').value = '';
      $('setup-confirm').value = '';
      await showView('device');
    });
    submitted($('unlock-form'), async () => {
      await invoke('unlock_encryption', { request: { password: $('unlock-password').value } });
      $('unlock-password').value = '';
      await showView('device');
    });
  },
  async show(root, { setupRequired }) {
    show('setup-form', setupRequired);
    show('unlock-form', !setupRequired);
    const note = $('recovery-note');
    note.textContent = '';
    if (!setupRequired)
      note.textContent = (await invoke('has_recovery_key', {}))
        ? 'A recovery key is on file for this account.'
        : 'No recovery key is on file for this account yet.';
  },
});

defineView('device', {
  title: 'This device',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <form id="device-form">
      <label>Device name <input id="device-name" value="This computer" required></label>
      <button type="submit">Register this device</button>
    </form>`);
    submitted($('device-form'), async () => {
      session.device = await invoke('get_or_create_device', { display_name: $('device-name').value });
      await refreshConfigs();
      await enterMainLayout('dashboard');
    });
  },
});
