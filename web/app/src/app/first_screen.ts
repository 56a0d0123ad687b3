// The first screen's state, loaded with one `bootstrap` call.

import type { ReplyOf } from "@vz/commands";

import { type CommandClient } from "../bridge/command_client";
import { ReplyShapeError } from "../bridge/check";
import { type Failure, kUnreadableReplyMessage } from "../bridge/failure";
import { setBrowserDocumentToken } from "../browser/document";
import { type ShellPreferences, shellPreferences } from "../shell/preferences";
import type { WorkspaceSummary } from "../workspace/workspace_list";

// The only first-screen schema this front end reads.
export const kSupportedSchemaVersion = 1;

export type AgentSummary = ReplyOf<"bootstrap">["agents"][number];
export type RecoveryNotice = ReplyOf<"bootstrap">["recoveryNotices"][number];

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
  const reply = await client.call("bootstrap", {
    request: { supportedSchemaVersion: kSupportedSchemaVersion },
  });
  const failed = (loadFailure: Failure): FirstScreen => ({
    preferences: fallback,
    agents: [],
    workspaces: [],
    notices: [],
    readOnly: false,
    loadFailure,
  });
  if (!reply.ok) return failed(reply.failure);
  const state = reply.value;
  // Browser panes name this document with it in every request.
  setBrowserDocumentToken(state.browserDocumentToken);
  // The preferences come in the core's own form: the window reads them.
  let preferences: ShellPreferences;
  try {
    preferences = shellPreferences(state.preferences, "$.preferences");
  } catch (error) {
    if (!(error instanceof ReplyShapeError)) throw error;
    console.error(`The reply of bootstrap did not fit: ${error.message}`);
    return failed({ kind: "error", code: "invalid_reply", message: kUnreadableReplyMessage });
  }
  return {
    preferences,
    agents: state.agents,
    workspaces: state.workspaces,
    notices: state.recoveryNotices,
    readOnly: state.persistenceReadOnly,
    loadFailure: null,
  };
}
