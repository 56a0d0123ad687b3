// The plugin commands as the screens call them, through the generated
// contract: the list answers the 29 plugins, an action null; a failure of
// either is a bare sentence.

import type { CommandClient } from "../bridge/command_client";
import type { ReplyOf, RequestOf } from "@vz/commands";

export type PluginConnection = ReplyOf<"plugin_connections">[number];
export type PluginState = PluginConnection["state"];
export type PluginId = PluginConnection["id"];
export type PluginAction = RequestOf<"plugin_connection_action">["request"]["action"];

// What the core answers a disconnect the user kept ("Keep connected").
export const kCancelledSentence = "The plugin operation was cancelled or expired.";

export function pluginsApi(client: Pick<CommandClient, "call">) {
  return {
    list: () => client.call("plugin_connections"),
    act: (id: PluginId, action: PluginAction) =>
      client.call("plugin_connection_action", { request: { schemaVersion: 1, id, action } }),
  };
}

export type PluginsApi = ReturnType<typeof pluginsApi>;
