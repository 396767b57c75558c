// The page's side of the bridge, injected before any page script runs (top frame of the app's own
// origin only). window.__ORVEL__.invoke(name, args) -> Promise of the command's JSON result; it
// rejects with the command's error as a plain string. window.__ORVEL__.listen(event, handler)
// calls handler({ event, payload }) for every event of that name and returns the function that
// stops it.
(() => {
  'use strict';
  if (window.__ORVEL__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvel;
  const listeners = new Map();

  function invoke(name, args) {
    if (!channel) return Promise.reject('the command bridge is not available');
    let message;
    try {
      message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then((reply) => {
      const r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    }, (e) => {
      throw String(e && e.message ? e.message : e);
    });
  }

  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    // A wrapper per call, so the same function listening twice is stopped one call at a time.
    const entry = (e) => handler(e);
    set.add(entry);
    return () => {
      const s = listeners.get(name);
      if (s) s.delete(entry);
    };
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry({ event, payload });
      } catch (e) {
        console.error('event handler for ' + event + ' failed', e);
      }
    }
  }

  Object.defineProperty(window, '__ORVEL__', {
    value: Object.freeze({ invoke, listen, _emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
