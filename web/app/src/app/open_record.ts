// Where a notification record leads: an Agent's chat opens on that Agent's
// chat, a terminal in the workspace whose layout holds its pane, a chat on
// the Chat screen, a task on the Code screen.

import type { CommandClient } from "../bridge/command_client";
import type { NotificationRecord } from "../notifications/snapshot";
import { focusPaneWhenShown } from "../shell/window_requests";
import { workspaceOfPane } from "../workspace/pane_attention";
import type { Screen } from "./routes";

export async function openRecord(
  client: CommandClient,
  record: NotificationRecord,
  workspaceIds: string[],
  navigate: (screen: Screen) => void,
) {
  const { source, id } = record.target;
  switch (source) {
    case "agentChat": {
      const agentId = record.profileId;
      if (agentId !== undefined) (await import("../agents/agent_open")).openAgentChat(client, agentId, id);
      navigate({ kind: "work", mode: "agent" });
      return;
    }
    case "codeTerminal": {
      const workspaceId = await workspaceOfPane(client, workspaceIds, id);
      if (workspaceId !== null) focusPaneWhenShown(workspaceId, id);
      navigate(workspaceId === null ? { kind: "work", mode: "code" } : { kind: "workspace", workspaceId });
      return;
    }
    case "codeThread":
      navigate({ kind: "work", mode: "chat" });
      return;
    case "task":
      navigate({ kind: "work", mode: "code" });
      return;
  }
}
