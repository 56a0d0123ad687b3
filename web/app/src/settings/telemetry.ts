// The crash-report and analytics choices, kept by the core's telemetry
// commands.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";

export type TelemetryPreferences = ReplyOf<"telemetry_preferences">;

export function readTelemetry(client: CommandClient) {
  return client.call("telemetry_preferences");
}

// Answers the choices as saved.
export function saveTelemetry(client: CommandClient, preferences: TelemetryPreferences) {
  return client.call("telemetry_set_preferences", { preferences });
}
