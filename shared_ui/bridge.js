// The one way the page reaches the program: commands by name, and events. A command's failure always
// arrives here as a CommandFailure, whatever form the bridge gave it, with the command's name.
import { knownFailure } from './failures.js';

const bridge = window.__QUILLMERE__;

// What the person reads for an "internal" failure; the detail is in the program's log.
export const INTERNAL_MESSAGE = 'Something went wrong. Please check your connection and try again.';

// The service's word for a session it no longer accepts, as it reaches every command.
export const SESSION_EXPIRED = 'Your session has expired. Please sign in again.';

let sessionExpired = null;
// `handler` runs (once at a time) when a command fails because the session is no longer accepted.
export function whenSessionExpires(handler) {
  sessionExpired = handler;
}

let expiring = false;
function noticeExpiry(failure) {
  if (!sessionExpired || expiring || failure.code !== 'unauthorized' || failure.message !== SESSION_EXPIRED) return;
  expiring = true;
  Promise.resolve()
    .then(() => sessionExpired())
    .catch((e) => console.error('after the session expired:', e))
    .finally(() => {
      expiring = false;
    });
}

export class CommandFailure extends Error {
  constructor(code, message, command) {
    super(message);
    this.code = code;
    this.command = command || null; // null for the page's own refusals
  }
}

// The bridge answers a {code, message} record, or a plain text when the arguments did not read.
function asFailure(e, command) {
  if (e instanceof CommandFailure) return e;
  if (e && typeof e === 'object' && typeof e.message === 'string')
    return new CommandFailure(typeof e.code === 'string' ? e.code : 'internal', e.message, command);
  if (typeof e === 'string') return new CommandFailure('internal', e, command);
  return new CommandFailure('internal', String(e), command);
}

// A build setting the program hands the page (e.g. "password_reset_service"), or undefined.
export function pageSetting(name) {
  return bridge && bridge.settings ? bridge.settings[name] : undefined;
}

export function hasBridge() {
  return Boolean(bridge);
}

export async function invoke(command, args) {
  if (!bridge) throw new CommandFailure('internal', 'The page is not running inside QuillMere.');
  try {
    return await bridge.invoke(command, args || {});
  } catch (e) {
    const failure = asFailure(e, command);
    if (command !== 'login') noticeExpiry(failure);
    throw failure;
  }
}

export async function listen(event, handler) {
  if (!bridge) return;
  await bridge.listen(event, (e) => {
    try {
      const done = handler(e);
      if (done && typeof done.catch === 'function') done.catch((err) => console.error(event, err));
    } catch (err) {
      console.error(event, err);
    }
  });
}

// A check of the page's own (a form the person filled in wrongly) reads like a command's refusal.
export function refuse(message) {
  return new CommandFailure('validation', message);
}

// The text a person sees for a failure: the page's words for a known, fixable one; else the command's
// message, except for "internal" ones.
export function messageOf(e) {
  const failure = asFailure(e);
  const known = failure.command ? knownFailure(failure.command, failure.message) : null;
  if (known !== null) {
    console.error(`${failure.command} failed:`, failure.message);
    return known;
  }
  if (failure.code === 'internal') {
    console.error('command failed:', failure.message);
    return INTERNAL_MESSAGE;
  }
  return failure.message;
}
