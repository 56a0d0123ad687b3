// A browser pane beside a chat of a workspace. The core ties its surface to
// the chat's thread, and refuses one for a chat of an Agent or of no
// workspace; the chat offers it only where the core allows it.

import type { CommandClient } from "../bridge/command_client";
import { BrowserPane } from "./BrowserPane";
import type { ChatBrowser } from "./pane_memory";

interface Props {
  client: CommandClient;
  threadId: string;
  workspaceId: string;
  browser: ChatBrowser;
}

export function ChatBrowserPane({ client, threadId, workspaceId, browser }: Props) {
  return (
    <div className="vz-chat-browser">
      <BrowserPane key={browser.descriptorId} client={client} owner={{ threadId, workspaceId, ...browser }} shown />
    </div>
  );
}

// Whether a chat may have a browser beside it: a chat of a workspace that
// no Agent holds.
export function chatMayBrowse(summary: { workspaceId?: string | null; profileId?: string | null } | undefined): summary is { workspaceId: string } {
  return typeof summary?.workspaceId === "string" && summary.workspaceId !== "" && (summary.profileId ?? null) === null;
}
