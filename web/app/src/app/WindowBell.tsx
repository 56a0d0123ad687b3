// The window's side of the notification centre and presence: the bell in
// the title bar, what the window shows reported to the centre, an activated
// banner's record opened, and the presence cycle with the work in view.

import { useEffect, useRef } from "react";

import type { CommandClient } from "../bridge/command_client";
import { useAttentionReports } from "../notifications/attention";
import { inboxOf } from "../notifications/inbox";
import { NotificationBell } from "../notifications/NotificationBell";
import { usePresenceSync } from "../notifications/presence";
import type { NotificationRecord } from "../notifications/snapshot";
import type { ShellPreferences } from "../shell/preferences";
import type { AgentSummary } from "./first_screen";
import { openRecord } from "./open_record";
import type { Screen } from "./routes";

interface Props {
  client: CommandClient;
  screen: Screen;
  preferences: ShellPreferences;
  workspaceIds: string[];
  agents: AgentSummary[];
  navigate(screen: Screen): void;
}

export function WindowBell({ client, screen, preferences, workspaceIds, agents, navigate }: Props) {
  const inbox = inboxOf(client);
  useAttentionReports(inbox);
  const latest = useRef({ workspaceIds, navigate });
  latest.current = { workspaceIds, navigate };
  const open = (record: NotificationRecord) =>
    void openRecord(client, record, latest.current.workspaceIds, latest.current.navigate);

  // A banner the user clicked opens its record, once.
  useEffect(() => {
    inbox.onOpen((record) => {
      if (record !== null) void openRecord(client, record, latest.current.workspaceIds, latest.current.navigate);
    });
    return () => inbox.onOpen(null);
  }, [client, inbox]);

  usePresenceSync(client, {
    mode: screen.kind === "workspace" ? "code" : preferences.workMode,
    workspaceId: screen.kind === "workspace" ? screen.workspaceId : preferences.selectedWorkspaceId,
    agentId: preferences.selectedAgentId,
  });

  const names = new Map(agents.map((agent) => [agent.id, agent.name]));
  return <NotificationBell inbox={inbox} onOpen={open} agentName={(id) => names.get(id) ?? null} />;
}
