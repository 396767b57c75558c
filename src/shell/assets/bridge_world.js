// The program's end of the bridge, in the script world "orvel-bridge": the only place where the
// program's message handler exists, injected into the top frame of the app's own pages only. It
// hands the page one end of a message channel and relays between that port and the program:
// commands and console lines out, replies and events in. Neither the page's own script world nor
// any other frame can reach the handler or the functions defined here.
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvel;
  if (!handler) return;
  const channel = new MessageChannel();
  const port = channel.port1;

  port.onmessage = (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (typeof m.log === 'string') {
      handler.postMessage(JSON.stringify({ log: m.log, text: String(m.text) })).catch(() => {});
      return;
    }
    if (typeof m.text !== 'string') return;
    handler.postMessage(m.text).then(
      (reply) => port.postMessage({ id: m.id, reply }),
      (err) => port.postMessage({ id: m.id, failure: String(err && err.message ? err.message : err) }));
  };

  // The program delivers its events by calling this in this world.
  globalThis.__orvelDeliver = (event, payloadText) => {
    let payload = null;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    port.postMessage({ event: String(event), payload });
  };

  window.postMessage({ orvelBridge: 'port' }, '*', [channel.port2]);
})();
