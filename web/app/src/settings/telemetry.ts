// The crash-report and analytics choices, kept by the core's telemetry
// commands.

import type { CommandClient } from "../bridge/command_client";
import { type Checked, boolean, object } from "../bridge/check";

export const telemetryPreferences = object({ diagnostics: boolean, analytics: boolean });
export type TelemetryPreferences = Checked<typeof telemetryPreferences>;

export function readTelemetry(client: CommandClient) {
  return client.call("telemetry_preferences", telemetryPreferences);
}

// Answers the choices as saved.
export function saveTelemetry(client: CommandClient, preferences: TelemetryPreferences) {
  return client.call("telemetry_set_preferences", telemetryPreferences, { preferences });
}
