// The window's one page: brand and user controls on top, the screen the user is at, the version.
import { useEffect, useState } from "preact/hooks";
import { Cmd } from "../bridge.ts";
import { Logo } from "../kit/Logo.tsx";
import { Spinner } from "../kit/Spinner.tsx";
import { screensFor } from "../state/screens.ts";
import { SERVICE_UNREACHABLE_NOTE } from "../state/session.ts";
import { scheduleUpdateCheck } from "../state/update-check.ts";
import type { App } from "./app.ts";
import { PermissionsView } from "./Permissions.tsx";
import { SignInView } from "./SignIn.tsx";
import { StreamPanel } from "./StreamPanel.tsx";
import { TermsView } from "./Terms.tsx";
import { useObservable } from "./use-observable.ts";

export function Root({ app }: { app: App }) {
  const terms = useObservable(app.terms.acceptance);
  const session = useObservable(app.session.state);
  const permission = useObservable(app.permission.state);
  const { choice } = useObservable(app.destination.state);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    app.bridge.invoke<string>(Cmd.appVersion).then(
      (v) => setVersion(String(v)),
      () => {},
    );
    return scheduleUpdateCheck(app.bridge, app.confirm);
  }, [app]);

  const signedIn = terms === "accepted" && session.state === "signedIn";
  const screens = screensFor(terms, session.state, permission, choice === "whipServer");

  return (
    <div class="root-view">
      <header class="root-header">
        <div class="root-brand">
          <Logo />
          <span class="root-brand-divider" aria-hidden="true">
            |
          </span>
          <span class="root-brand-label">Stream</span>
        </div>
        {signedIn ? (
          <div class="root-header-right">
            {session.displayName ? (
              <span class="root-user" title={session.displayName}>
                {session.displayName}
              </span>
            ) : null}
            <button
              type="button"
              class="orvel-btn orvel-btn-secondary"
              onClick={() => {
                // Signed out, the sign-in is what comes next, whichever destination was chosen.
                app.destination.choose("room");
                void app.session.signOut();
              }}
            >
              Sign out
            </button>
          </div>
        ) : null}
      </header>
      <main class="root-content">
        {screens.map((s) => {
          switch (s) {
            case "loading":
              return (
                <div key={s} class="root-loading">
                  <Spinner kind="root-spinner" />
                  {session.serviceUnreachable ? <p class="root-loading-note">{SERVICE_UNREACHABLE_NOTE}</p> : null}
                </div>
              );
            case "terms":
              return <TermsView key={s} terms={app.terms} bridge={app.bridge} termsUrl={app.termsUrl} />;
            case "signIn":
              return <SignInView key={s} session={app.session} onOwnServer={() => app.destination.choose("whipServer")} />;
            case "permissions":
              return <PermissionsView key={s} permission={app.permission} />;
            case "streamPanel":
              return <StreamPanel key={s} app={app} />;
          }
        })}
      </main>
      {version !== null ? <footer class="root-version">{"v" + version}</footer> : null}
    </div>
  );
}
