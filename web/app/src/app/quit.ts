// When the core is about to quit it tells the window ("app://prepare-quit")
// and waits a moment for the window to say it is ready; the window answers
// at once with the quit's token, so the quit goes on without that wait.

import type { CommandClient } from "../bridge/command_client";

export const kPrepareQuitEvent = "app://prepare-quit";

function tokenOf(payload: unknown): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const token = (payload as { token?: unknown }).token;
  return typeof token === "string" ? token : null;
}

// Settles with the function that stops answering.
export function answerQuitAnnouncements(client: CommandClient): Promise<() => Promise<void>> {
  return client.listen(kPrepareQuitEvent, (payload) => {
    const token = tokenOf(payload);
    if (token !== null) void client.call("app_quit_ready", { request: { schemaVersion: 1, token } });
  });
}
