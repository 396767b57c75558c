// Entry: builds the page-wide holders and mounts the root view.
import { render } from "preact";
import { Evt, windowBridge } from "./bridge.ts";
import { SERVICE_ANON_KEY, SERVICE_URL, TERMS_URL } from "./config.ts";
import "./kit/style.css";
import { Root } from "./screens/Root.tsx";
import type { App } from "./screens/app.ts";
import { createServiceApi } from "./service/api.ts";
import { createServiceClient, sessionStorageKey } from "./service/client.ts";
import { ServiceReachability } from "./service/reachability.ts";
import { kvStorage } from "./service/storage.ts";
import { DestinationHolder } from "./state/destination.ts";
import { PermissionHolder } from "./state/permission.ts";
import { SessionHolder } from "./state/session.ts";
import { TermsHolder } from "./state/terms.ts";

const bridge = windowBridge();
const reachability = new ServiceReachability();
const client = createServiceClient(
  bridge,
  reachability.wrap((input, init) => fetch(input, init)),
);
const api = createServiceApi(client.auth, SERVICE_URL, SERVICE_ANON_KEY);

const session = new SessionHolder(client.auth, () => api.getMe(), {
  windowFocus: (onFocus) =>
    bridge.listen<{ focused?: boolean }>(Evt.windowFocus, (e) => {
      if (e.payload && e.payload.focused === true) onFocus();
    }),
  serviceAnswering: reachability.answering,
  forgetStoredSession: () => kvStorage(bridge).removeItem(sessionStorageKey(SERVICE_URL)),
});
const permission = new PermissionHolder(bridge);
const terms = new TermsHolder(window.localStorage);
const destination = new DestinationHolder(bridge, window.localStorage);

const app: App = {
  bridge,
  api,
  realtime: client,
  session,
  permission,
  terms,
  destination,
  storage: window.localStorage,
  termsUrl: TERMS_URL,
  confirm: (text) => window.confirm(text),
};

terms.load();
permission.start();
void session.start();

render(<Root app={app} />, document.getElementById("root")!);

// Lets start-up measurements find the moment the first screen reached the display.
requestAnimationFrame(() => performance.mark("orvel-first-screen"));
