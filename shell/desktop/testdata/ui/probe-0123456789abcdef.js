// The probe page's loader: checks what the page may and may not do, and records it in window.probe.
export default async function start() {
  const probe = window.probe;
  // An inline script the policy has no hash for: must not run.
  const script = document.createElement('script');
  script.textContent = 'window.probe.injected = true;';
  document.head.appendChild(script);

  try {
    const { instance } = await WebAssembly.instantiateStreaming(fetch('./probe-0123456789abcdef_bg.wasm'));
    probe.wasmSum = instance.exports.add(40, 2);
  } catch (e) {
    probe.wasmError = String(e);
  }

  const bridge = window.__QUILLMERE__;
  try {
    probe.platform = await bridge.invoke('get_platform', {});
  } catch (e) {
    probe.invokeError = JSON.stringify(e);
  }
  try {
    await bridge.invoke('no_such_command', {});
  } catch (e) {
    probe.unknownRejection = e;
  }
  probe.events = [];
  await bridge.listen('backup-progress', (event) => probe.events.push(event.payload));
  probe.ready = true;
}
