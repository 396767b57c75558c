// Which screens fill the content area. Each rule is judged on its own, in this order, so the
// loading spinner can show above the terms view while the session is still being restored.
// Signed out, a user who chose a WHIP server of their own gets the stream panel (without the room)
// in place of the sign-in, behind the same terms and permission.
import type { PermissionState } from "./permission.ts";
import type { AuthState } from "./session.ts";
import type { TermsAcceptance } from "./terms.ts";

export type Screen = "loading" | "terms" | "signIn" | "permissions" | "streamPanel";

export function screensFor(terms: TermsAcceptance, auth: AuthState, permission: PermissionState, ownServer = false): Screen[] {
  const out: Screen[] = [];
  const accepted = terms === "accepted";
  const streaming = auth === "signedIn" || (auth === "signedOut" && ownServer);
  if (terms === "unknown" || auth === "loading") out.push("loading");
  if (terms === "notAccepted") out.push("terms");
  if (accepted && auth === "signedOut" && !ownServer) out.push("signIn");
  if (accepted && streaming && permission.loaded && !permission.screenRecording) out.push("permissions");
  if (accepted && streaming && permission.loaded && permission.screenRecording) out.push("streamPanel");
  return out;
}
