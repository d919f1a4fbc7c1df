// Asking before an action that cannot be undone: a modal dialog that names the consequence, with the
// action's own words on the button that goes ahead and "Cancel" beside it (Escape cancels too).
import { el } from './dom.js';

let dialog = null;

function theDialog() {
  if (dialog) return dialog;
  dialog = el('dialog', { id: 'confirm', 'aria-labelledby': 'confirm-title', 'aria-describedby': 'confirm-text' },
    el('h2', { id: 'confirm-title' }),
    el('p', { id: 'confirm-text' }),
    el('div', { className: 'confirm-actions' },
      el('button', { type: 'button', id: 'confirm-yes', className: 'danger' }),
      el('button', { type: 'button', id: 'confirm-no', textContent: 'Cancel' })));
  document.body.append(dialog);
  return dialog;
}

// Resolves true when the person goes ahead, false when they cancel.
export function confirmFirst({ title, consequence, yes }) {
  const box = theDialog();
  box.querySelector('#confirm-title').textContent = title;
  box.querySelector('#confirm-text').textContent = consequence;
  box.querySelector('#confirm-yes').textContent = yes;
  return new Promise((resolve) => {
    const answer = (value) => {
      box.onclose = null;
      if (box.open) box.close();
      resolve(value);
    };
    box.querySelector('#confirm-yes').onclick = () => answer(true);
    box.querySelector('#confirm-no').onclick = () => answer(false);
    box.onclose = () => answer(false);
    box.showModal();
    box.querySelector('#confirm-no').focus(); // the safe choice is the one Enter takes
  });
}
