// Showing a new recovery key once and asking the person to confirm they saved it; the time of that
// confirmation is kept with the page's preferences.
import { $, action, el } from '../shared_ui/dom.js';
import { PREF_RECOVERY_CONFIRMED, setPref } from '../shared_ui/prefs.js';

// Fills `container` with the key, a "saved it" check and a Continue button that runs `onConfirmed`.
// The key is in the page only until the person confirms.
export function showRecoveryKey(container, prefix, key, onConfirmed) {
  const text = el('output', { id: `${prefix}-recovery-key-text`, className: 'recovery-key', 'aria-label': 'Your recovery key' });
  text.textContent = key;
  const copy = el('button', { type: 'button', id: `${prefix}-recovery-copy`, textContent: 'Copy' });
  copy.addEventListener('click', () =>
    action(copy, async () => {
      await navigator.clipboard.writeText(key);
      copy.textContent = 'Copied';
    }));
  const saved = el('input', { type: 'checkbox', id: `${prefix}-recovery-saved` });
  const done = el('button', { type: 'button', id: `${prefix}-recovery-confirm`, textContent: 'Continue', disabled: true, className: 'primary' });
  saved.addEventListener('change', () => {
    done.disabled = !saved.checked;
  });
  done.addEventListener('click', () =>
    action(done, async () => {
      setPref(PREF_RECOVERY_CONFIRMED, new Date().toISOString());
      // Cleared only once the next steps went through: a failure there leaves Continue to try again.
      await onConfirmed();
      container.replaceChildren();
    }));
  container.replaceChildren(
    el('p', { textContent: 'Write this key down or keep it in a password manager. It is shown only now.' }),
    el('p', {}, text, ' ', copy),
    el('label', { className: 'check' }, saved, ' I have saved my recovery key somewhere safe'),
    el('p', {}, done));
  $(`${prefix}-recovery-saved`).focus();
}
