// Which screens fill the content area. Each rule is judged on its own, in this order, so the
// loading spinner can show above the terms view while the session is still being restored.
import type { PermissionState } from "./permission.ts";
import type { AuthState } from "./session.ts";
import type { TermsAcceptance } from "./terms.ts";

export type Screen = "loading" | "terms" | "signIn" | "permissions" | "streamPanel";

export function screensFor(terms: TermsAcceptance, auth: AuthState, permission: PermissionState): Screen[] {
  const out: Screen[] = [];
  const accepted = terms === "accepted";
  if (terms === "unknown" || auth === "loading") out.push("loading");
  if (terms === "notAccepted") out.push("terms");
  if (accepted && auth === "signedOut") out.push("signIn");
  if (accepted && auth === "signedIn" && permission.loaded && !permission.screenRecording) out.push("permissions");
  if (accepted && auth === "signedIn" && permission.loaded && permission.screenRecording) out.push("streamPanel");
  return out;
}
