// The page's side of the bridge, injected into the top frame of the app's own pages before any
// page script runs.
//   window.__ORVEL__.invoke(name, args) -> Promise of the command's JSON result; it rejects with
//                                         the command's error as a plain string
//   window.__ORVEL__.listen(event, fn)  -> calls fn({ event, payload }) for every event of that
//                                         name; returns the function that stops it
// The channel to the program lives in a script world of its own (bridge_world.js), out of reach of
// the page and of every other frame. All the page holds is a message port that world hands over
// before any page script runs, so nothing in the page can post to the program directly, and
// nothing can pose as the program to raise an event. The page's console lines go through the same
// port into the program's log.
(() => {
  'use strict';
  if (window.__ORVEL__) return;
  const listeners = new Map();
  const pending = new Map();
  const waiting = [];  // messages posted before the port arrived
  let port = null;
  let nextId = 1;

  function send(message) {
    if (port) port.postMessage(message);
    else waiting.push(message);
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

  function fromProgram(e) {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      emit(m.event, m.payload);
      return;
    }
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (typeof m.failure === 'string') {
      call.reject(m.failure);
      return;
    }
    let reply;
    try {
      reply = JSON.parse(m.reply);
    } catch (err) {
      call.reject('malformed reply from the program');
      return;
    }
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  }

  // The bridge world's first message, queued before any page script could post one.
  function takePort(e) {
    if (port || e.source !== window || !e.data || e.data.orvelBridge !== 'port' || e.ports.length !== 1) return;
    e.stopImmediatePropagation();
    window.removeEventListener('message', takePort, true);
    port = e.ports[0];
    port.onmessage = fromProgram;
    for (const m of waiting.splice(0)) port.postMessage(m);
  }
  window.addEventListener('message', takePort, true);

  function invoke(name, args) {
    let text;
    try {
      text = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      send({ id, text });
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

  function describe(value) {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value);
    try {
      const json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (e) {
      return String(value);
    }
  }

  for (const level of ['debug', 'log', 'info', 'warn', 'error']) {
    const original = console[level];
    if (typeof original !== 'function') continue;
    console[level] = function (...args) {
      original.apply(console, args);
      try {
        send({ log: level, text: args.map(describe).join(' ') });
      } catch (e) {
        // the console never fails its caller
      }
    };
  }

  Object.defineProperty(window, '__ORVEL__', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
