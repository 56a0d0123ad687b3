// The plugin commands as the screens call them. The list's reply is read
// with this screen's check until the core describes it; an action answers
// null or a bare sentence.

import * as c from "../bridge/check";
import type { CommandClient } from "../bridge/command_client";

export const kStates = [
  "connected",
  "connecting",
  "needsReauth",
  "disconnectPending",
  "disconnected",
  "preview",
  "unavailable",
] as const;

const PluginConnection = c.object({
  id: c.string,
  state: c.oneOf(kStates),
  account: c.nullable(c.string),
  message: c.nullable(c.string),
});
const PluginConnections = c.array(PluginConnection);

export type PluginConnection = c.Checked<typeof PluginConnection>;
export type PluginState = PluginConnection["state"];
export type PluginAction = "connect" | "cancel" | "disconnect";

// What the core answers a disconnect the user kept ("Keep connected").
export const kCancelledSentence = "The plugin operation was cancelled or expired.";

export function pluginsApi(client: Pick<CommandClient, "callWith" | "call">) {
  return {
    list: () => client.callWith("plugin_connections", PluginConnections),
    act: (id: string, action: PluginAction) =>
      client.call("plugin_connection_action", { request: { schemaVersion: 1, id, action } }),
  };
}

export type PluginsApi = ReturnType<typeof pluginsApi>;
