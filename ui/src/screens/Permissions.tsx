// Shown when screen capture is not permitted: the user can ask for it or open the settings.
import type { PermissionHolder } from "../state/permission.ts";
import { useObservable } from "./use-observable.ts";

export function PermissionsView({ permission }: { permission: PermissionHolder }) {
  const { screenRecording: granted } = useObservable(permission.state);
  return (
    <section class="orvel-section permissions-view">
      <h2 class="orvel-heading">Permissions</h2>
      <p class="permissions-hint">Orvel Stream needs the following access to capture your screen and stream it.</p>
      <div class="permissions-row">
        <span class={"permissions-dot" + (granted ? " permissions-dot-granted" : "")} />
        <div class="permissions-text">
          <span class="permissions-title">Screen Recording</span>
          <span class="permissions-detail">Required to capture screen content.</span>
        </div>
        {granted ? (
          <span class="permissions-granted">Granted</span>
        ) : (
          <div class="permissions-actions">
            <button type="button" class="orvel-btn orvel-btn-secondary" onClick={() => void permission.request()}>
              Grant
            </button>
            <button type="button" class="orvel-btn orvel-btn-secondary" onClick={() => void permission.openSettings()}>
              Settings
            </button>
          </div>
        )}
      </div>
    </section>
  );
}
