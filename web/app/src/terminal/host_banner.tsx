// The banner for the core's "terminal-host://unavailable" event: terminals
// then run inside the program and end when it quits. Shown once, until
// dismissed.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";

export const kHostUnavailableEvent = "terminal-host://unavailable";

export function useHostUnavailable(client: CommandClient) {
  const [state, setState] = useState<"unseen" | "shown" | "dismissed">("unseen");
  useEffect(() => {
    const stop = client.listen(kHostUnavailableEvent, () =>
      setState((before) => (before === "unseen" ? "shown" : before)),
    );
    return () => {
      void stop.then((end) => end());
    };
  }, [client]);
  return { shown: state === "shown", dismiss: () => setState("dismissed") };
}

export function HostBanner({ shown, onDismiss }: { shown: boolean; onDismiss(): void }) {
  if (!shown) return null;
  return (
    <div className="vz-banner" role="alert" data-banner="terminal-host-unavailable">
      <p>
        The terminal host is unavailable. New terminals run inside Velmora and end when it quits; the terminal
        host panel in Settings can restart it.
      </p>
      <button type="button" className="vz-button" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}
