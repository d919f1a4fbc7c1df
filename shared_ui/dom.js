// Small helpers for building the page's controls. Every control gets a visible label, so that people
// with screen readers and the tests find it by the same words.
import { messageOf } from './bridge.js';

export const $ = (id) => document.getElementById(id);

export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.includes('-') || key === 'role') node.setAttribute(key, value); // aria-label, aria-live …
    else node[key] = value;
  }
  for (const child of children) if (child !== null && child !== undefined && child !== false) node.append(child);
  return node;
}

// A labelled input (or select, or textarea): `field('Email', { id: 'login-email', type: 'email' })`.
export function field(label, props, tag) {
  const input = el(tag || 'input', props);
  return el('label', {}, label + ' ', input);
}

export function button(text, onClick, props) {
  const b = el('button', Object.assign({ type: 'button', textContent: text }, props || {}));
  if (onClick) b.addEventListener('click', () => action(b, () => onClick(b)));
  return b;
}

// Runs `work` as one action when the form `f` is submitted; the form never reloads the page.
export function submitted(f, work) {
  f.addEventListener('submit', (ev) => {
    ev.preventDefault();
    action(ev.submitter || f.querySelector('button[type=submit]'), work);
  });
}

// A new form whose submission runs `work(form)` as one action.
export function form(props, children, work) {
  const f = el('form', props, ...children);
  submitted(f, () => work(f));
  return f;
}

export function show(node, visible) {
  (typeof node === 'string' ? $(node) : node).hidden = !visible;
}

// The page's one message line, for outcomes and failures.
export function setMessage(text, kind) {
  const box = $('message');
  box.textContent = text || '';
  box.className = kind || '';
  box.hidden = !text;
}

// Runs one thing the person asked for: its button is off while it runs, a failure is shown.
export async function action(button, work) {
  setMessage('');
  if (button) button.disabled = true;
  try {
    await work();
  } catch (e) {
    setMessage(messageOf(e), 'error');
  } finally {
    if (button) button.disabled = false;
  }
}

// Shows a failure of work nobody clicked for (an event, a refresh).
export function report(e) {
  setMessage(messageOf(e), 'error');
}
