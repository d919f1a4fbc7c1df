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

// The page's one message line, for outcomes and failures. What an action says stands beside its button
// (after its form, or after the part of the view the button is in), so that a long view does not leave it
// out of sight; what nobody clicked for stands in its place above the views.
let acting = null; // the button of the action that runs
let watched = false;
let line = null;
// Kept here: for a moment after a part of the view is drawn anew, the line may be out of the document.
const messageLine = () => line || (line = $('message'));

function visible(node) {
  return Boolean(node) && node.isConnected && node.offsetParent !== null;
}

function placeHome(box) {
  if (box.nextElementSibling !== $('views')) $('views').before(box);
}

function placeMessage(box, near) {
  if (!watched) {
    // A part of the view drawn anew (a tree, a list) must not take the message line with it.
    watched = true;
    new MutationObserver(() => {
      if (!box.isConnected) placeHome(box);
    }).observe($('views'), { childList: true, subtree: true });
  }
  const anchor = visible(near) ? near.closest('form') || near.closest('#views section:not(.view)') : null;
  if (anchor) {
    if (box.previousElementSibling !== anchor) anchor.after(box);
  } else {
    placeHome(box);
  }
}

export function setMessage(text, kind) {
  const box = messageLine();
  if (text) placeMessage(box, acting);
  box.textContent = text || '';
  box.className = kind || '';
  box.hidden = !text;
  if (text && box.scrollIntoView) box.scrollIntoView({ block: 'nearest' });
}

// Runs one thing the person asked for: its button is off while it runs, a failure is shown.
export async function action(button, work) {
  setMessage('');
  if (button) button.disabled = true;
  acting = button;
  try {
    await work();
  } catch (e) {
    setMessage(messageOf(e), 'error');
  } finally {
    if (button) button.disabled = false;
    if (acting === button) acting = null;
    // The action may have hidden its own form (a step that is over): what it said goes to the top.
    const box = messageLine();
    if (box && !box.hidden && !visible(box)) placeHome(box);
  }
}

// Shows a failure of work nobody clicked for (an event, a refresh).
export function report(e) {
  setMessage(messageOf(e), 'error');
}
