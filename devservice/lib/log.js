// Console lines: "HH:MM:SS area: text". Nothing secret goes through here: no tokens, no codes
// except the one-time codes this tool exists to show, no publishing addresses.

export function makeLogger(stream = process.stdout) {
  return function log(area, text) {
    const now = new Date();
    const hh = String(now.getHours()).padStart(2, "0");
    const mm = String(now.getMinutes()).padStart(2, "0");
    const ss = String(now.getSeconds()).padStart(2, "0");
    stream.write(`${hh}:${mm}:${ss} ${area}: ${text}\n`);
  };
}

// A WHIP or resource address as it may be shown: scheme://host:port/… only, because its path is
// the publishing credential.
export function redactUrl(url) {
  try {
    const u = new URL(url);
    return `${u.protocol}//${u.host}/…`;
  } catch {
    return "(address)";
  }
}
