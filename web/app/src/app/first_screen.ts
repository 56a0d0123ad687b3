// The first screen's state, loaded with one `bootstrap` call.

import { type CommandClient } from "../bridge/command_client";
import { type Checked, array, boolean, integer, object, string } from "../bridge/check";
import type { Failure } from "../bridge/failure";
import { type ShellPreferences, shellPreferences } from "../shell/preferences";
import type { WorkspaceSummary } from "../workspace/workspace_list";

// The only first-screen schema this front end reads.
export const kSupportedSchemaVersion = 1;

const agentSummary = object({
  id: string,
  name: string,
  engine: string,
  purpose: string,
  createdAtUnixMs: integer(),
});

const workspaceSummary = object(
  {
    id: string,
    displayName: string,
    createdAtUnixMs: integer(),
    lastOpenedAtUnixMs: integer(),
    pinned: boolean,
    available: boolean,
  },
  { ssh: object({ host: string, folder: string, agents: array(string) }) },
);

const recoveryNotice = object({ code: string, message: string });

const bootstrapReply = object({
  schemaVersion: integer(0, 65535),
  preferences: shellPreferences,
  agents: array(agentSummary),
  workspaces: array(workspaceSummary),
  recoveryNotices: array(recoveryNotice),
  persistenceReadOnly: boolean,
  browserDocumentToken: string,
});

export type AgentSummary = Checked<typeof agentSummary>;
export type RecoveryNotice = Checked<typeof recoveryNotice>;

export interface FirstScreen {
  preferences: ShellPreferences;
  agents: AgentSummary[];
  workspaces: WorkspaceSummary[];
  notices: RecoveryNotice[];
  readOnly: boolean;
  // Why the stored state could not be loaded; the screen then shows the
  // defaults and says so.
  loadFailure: Failure | null;
}

export async function loadFirstScreen(client: CommandClient, fallback: ShellPreferences): Promise<FirstScreen> {
  const reply = await client.callWith("bootstrap", bootstrapReply, {
    request: { supportedSchemaVersion: kSupportedSchemaVersion },
  });
  if (!reply.ok) {
    return { preferences: fallback, agents: [], workspaces: [], notices: [], readOnly: false, loadFailure: reply.failure };
  }
  const state = reply.value;
  return {
    preferences: state.preferences,
    agents: state.agents,
    workspaces: state.workspaces,
    notices: state.recoveryNotices,
    readOnly: state.persistenceReadOnly,
    loadFailure: null,
  };
}
