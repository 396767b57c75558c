// Addresses that carry a publishing credential in their path or query are shown as
// scheme://host:port/… only.
export function redactAddress(address: string): string {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return "(unparsable address)";
  }
  if (!url.host) return url.protocol + "…";
  return url.protocol + "//" + url.host + "/…";
}
