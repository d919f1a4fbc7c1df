// Settings: automatic backups and their interval, starting at login, updates, and the page's own look
// (theme, 24-hour times, file list density), kept in the page's local storage.
import { invoke } from '../shared_ui/bridge.js';
import { $, action, setMessage, submitted } from '../shared_ui/dom.js';
import { defineView, on } from '../shared_ui/app.js';
import { formatDate } from '../shared_ui/format.js';
import { PREF_DATE_24H, PREF_DENSITY, PREF_THEME, applyLook, getPref, setPref } from '../shared_ui/prefs.js';
import { handToTray } from './session.js';
import { nextScheduledRun } from './progress.js';

// The scheduler's announcements are followed from the page's start (progress.js); this view reads them.
let cleared = false; // turned off here: an earlier announcement no longer holds

defineView('settings', {
  title: 'Settings',
  nav: 'Settings',
  render(root) {
    root.insertAdjacentHTML('beforeend', `
    <section id="settings-backup" aria-labelledby="settings-backup-title">
      <h3 id="settings-backup-title">Automatic backups</h3>
      <form id="auto-backup-form">
        <label class="check"><input type="checkbox" id="auto-backup-enabled"> Back up automatically</label>
        <label>Every
          <select id="auto-backup-interval">
            <option value="15">15 minutes</option>
            <option value="30">30 minutes</option>
            <option value="60">hour</option>
            <option value="180">3 hours</option>
            <option value="360">6 hours</option>
            <option value="720">12 hours</option>
            <option value="1440">day</option>
          </select>
        </label>
        <button type="submit">Save</button>
        <p id="auto-backup-next" class="note"></p>
      </form>
      <label class="check"><input type="checkbox" id="start-at-login"> Start QuillMere when I log in</label>
    </section>
    <section id="settings-look" aria-labelledby="settings-look-title">
      <h3 id="settings-look-title">Appearance</h3>
      <form id="look-form">
        <label>Theme
          <select id="pref-theme">
            <option value="auto">Same as the system</option>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
          </select>
        </label>
        <label class="check"><input type="checkbox" id="pref-24h"> 24-hour times</label>
        <label>File lists
          <select id="pref-density">
            <option value="comfortable">Comfortable</option>
            <option value="compact">Compact</option>
          </select>
        </label>
      </form>
    </section>
    <section id="settings-updates" aria-labelledby="settings-updates-title">
      <h3 id="settings-updates-title">Updates</h3>
      <p id="update-status" class="note"></p>
      <button type="button" id="update-check">Check for updates</button>
      <button type="button" id="update-install" hidden>Install and restart</button>
    </section>`);
    submitted($('auto-backup-form'), saveAutoBackup);
    const login = $('start-at-login');
    login.addEventListener('change', () =>
      action(login, async () => {
        try {
          if (login.checked) await invoke('enable_start_at_login', {});
          else await invoke('disable_start_at_login', {});
        } catch (e) {
          login.checked = !login.checked;
          throw e;
        }
        await handToTray().catch((e) => console.error('the tray after start at login:', e));
        setMessage(login.checked ? 'QuillMere starts when you log in.' : 'QuillMere no longer starts when you log in.', 'ok');
      }));
    wireLook();
    $('update-check').addEventListener('click', (ev) => action(ev.currentTarget, checkForUpdates));
    $('update-install').addEventListener('click', (ev) =>
      action(ev.currentTarget, async () => {
        $('update-status').textContent = 'Downloading and installing the update…';
        try {
          await invoke('install_update', {});
        } catch (e) {
          $('update-status').textContent = 'The update was not installed.';
          throw e;
        }
      }));
  },
  async show() {
    const settings = await invoke('get_auto_backup_settings', {});
    $('auto-backup-enabled').checked = settings.enabled;
    chooseInterval(settings.interval_minutes);
    showNext(settings.enabled);
    // The look is the page's own: it shows even when the program cannot say whether it starts at login.
    $('pref-theme').value = getPref(PREF_THEME, 'auto');
    $('pref-24h').checked = getPref(PREF_DATE_24H, 'false') === 'true';
    $('pref-density').value = getPref(PREF_DENSITY, 'comfortable');
    $('start-at-login').checked = await invoke('is_start_at_login_enabled', {});
  },
});

function chooseInterval(minutes) {
  const select = $('auto-backup-interval');
  const value = String(minutes);
  if (![...select.options].some((o) => o.value === value)) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = `${value} minutes`;
    select.append(option);
  }
  select.value = value;
}

async function saveAutoBackup() {
  const enabled = $('auto-backup-enabled').checked;
  if (enabled) await invoke('enable_auto_backup', { interval_minutes: Number($('auto-backup-interval').value) });
  else await invoke('disable_auto_backup', {});
  if (!enabled) cleared = true;
  showNext(enabled);
  setMessage(enabled ? 'Automatic backups are on.' : 'Automatic backups are off.', 'ok');
}

function showNext(enabled) {
  const note = $('auto-backup-next');
  if (!note) return;
  note.textContent = !enabled
    ? 'Automatic backups are off.'
    : nextScheduledRun() && !cleared ? `Next backup: ${formatDate(nextScheduledRun())}` : 'The next backup time follows shortly.';
}

// The scheduler says when it runs next; the settings show it whenever they are open.
on('schedule-changed', () => {
  cleared = false;
  if ($('auto-backup-enabled')) showNext($('auto-backup-enabled').checked);
});

function wireLook() {
  $('pref-theme').addEventListener('change', () => {
    setPref(PREF_THEME, $('pref-theme').value);
    applyLook();
  });
  $('pref-24h').addEventListener('change', () => {
    setPref(PREF_DATE_24H, $('pref-24h').checked ? 'true' : 'false');
    // The one time this view shows follows the choice at once; other views format on their next showing.
    showNext($('auto-backup-enabled').checked);
  });
  $('pref-density').addEventListener('change', () => {
    setPref(PREF_DENSITY, $('pref-density').value);
    applyLook();
  });
}

async function checkForUpdates() {
  $('update-install').hidden = true;
  const update = await invoke('check_for_updates', {});
  if (!update) {
    $('update-status').textContent = 'QuillMere is up to date.';
    return;
  }
  $('update-status').textContent = `Version ${update.version} is available (you have ${update.current_version}).` +
    (update.body ? ` ${update.body}` : '');
  $('update-install').hidden = false;
}
