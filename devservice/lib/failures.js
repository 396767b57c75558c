// Failures injected by the test controls: the next call(s) of an endpoint answer with a given
// status and body instead of doing their work.

export function makeFailures() {
  const pending = [];

  function add({ method = "*", path, status, body = "", contentType = null, times = 1 }) {
    pending.push({ method: method.toUpperCase(), path, status, body, contentType, times });
  }

  // A path ending in "*" stands for every path that starts with the rest (e.g. "/whip/*": every
  // ingest, whatever its key).
  const matches = (pattern, path) => (pattern.endsWith("*") ? path.startsWith(pattern.slice(0, -1)) : pattern === path);

  // Takes one use of the first failure that matches this request, or returns null.
  function take(method, path) {
    const i = pending.findIndex((f) => (f.method === "*" || f.method === method) && matches(f.path, path));
    if (i < 0) return null;
    const f = pending[i];
    f.times -= 1;
    if (f.times <= 0) pending.splice(i, 1);
    return f;
  }

  return { add, take, clear: () => pending.splice(0), list: () => pending.map((f) => ({ ...f })) };
}
