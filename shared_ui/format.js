// How sizes, dates and speeds read on the page. Sizes come from the page's WebAssembly module.
import { getPref, PREF_DATE_24H } from './prefs.js';

const WASM_URL = new URL('./quillmere_ui-0000000000000000_bg.wasm', import.meta.url);

let wasm = null;

export async function loadFormatter() {
  try {
    const { instance } = await WebAssembly.instantiateStreaming(fetch(WASM_URL), {});
    wasm = instance.exports;
  } catch (e) {
    // Sizes then show as plain byte counts; the rest of the page does not need the module.
    console.warn('WebAssembly module not loaded: ' + e);
  }
}

export function formatBytes(bytes) {
  const n = Number(bytes);
  if (!wasm) return String(n) + ' B';
  const length = wasm.format_bytes(n);
  const view = new Uint8Array(wasm.memory.buffer, wasm.text_buffer(), length);
  return new TextDecoder().decode(view);
}

export function formatSpeed(bytesPerSecond) {
  return formatBytes(Math.max(0, Math.round(bytesPerSecond))) + '/s';
}

// A time from the program (RFC 3339) in the person's own time zone, 24-hour when they chose it.
export function formatDate(value) {
  if (!value) return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    hour12: getPref(PREF_DATE_24H, 'false') !== 'true',
  });
}
