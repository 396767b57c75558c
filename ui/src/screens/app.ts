// What the screens share: the bridge, the service and the page-wide holders. Built once by
// main.tsx; tests of the views build their own.
import type { Bridge } from "../bridge.ts";
import type { ServiceApi } from "../service/api.ts";
import type { DestinationHolder } from "../state/destination.ts";
import type { PageStorage } from "../state/observable.ts";
import type { PermissionHolder } from "../state/permission.ts";
import type { PresenceClient } from "../state/presence.ts";
import type { SessionHolder } from "../state/session.ts";
import type { TermsHolder } from "../state/terms.ts";

export interface App {
  bridge: Bridge;
  api: ServiceApi;
  realtime: PresenceClient;
  session: SessionHolder;
  permission: PermissionHolder;
  terms: TermsHolder;
  destination: DestinationHolder;
  storage: PageStorage;
  termsUrl: string;
  confirm(text: string): boolean;
}
