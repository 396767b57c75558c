// Which Host header values the stand-in answers: its own addresses only (the loopback names
// 127.0.0.1, localhost and [::1] with its port, the listening addresses, the --host names and the
// --public-url address). A page on another site that makes a browser reach the stand-in under
// that site's own name (DNS rebinding) sends that name as Host and is refused before anything is
// read or done, so it cannot read one-time codes or use the test controls.

// "host:port" in one spelling: lower case, no trailing dot, IPv6 in brackets, port "" for none
// or 80. Null for anything that is not a plain host and port.
export function hostKey(value) {
  if (typeof value !== "string" || value === "" || /[\s/?#@\\]/.test(value)) return null;
  let u;
  try {
    u = new URL(`http://${value}`);
  } catch {
    return null;
  }
  // URL spells the address one way (IPv4 and IPv6 forms, case) and drops the default port 80.
  return `${u.hostname.replace(/\.$/, "")}:${u.port}`;
}

// `authorities`: "host:port" texts (and names without a port, which stand for the stand-in's port).
export function makeHostPolicy({ port, authorities }) {
  const allowed = new Set();
  const add = (authority) => {
    const key = hostKey(authority);
    if (key) allowed.add(key);
  };
  for (const name of ["127.0.0.1", "localhost", "[::1]"]) add(`${name}:${port}`);
  for (const a of authorities) add(a);

  return {
    isAllowed: (host) => allowed.has(hostKey(host)),
    allowed,
  };
}
