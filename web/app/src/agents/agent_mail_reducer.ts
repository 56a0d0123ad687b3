// An Agent's mail as a state machine: the user's messaging switch (the
// stored preference, the failure of the last read or change, a change on
// its way) and the Agent's inbox (the pages read, newest first, the failure
// of the last read, a read on its way). Every reload from the newest page
// starts a new generation, so an older page still on its way does not land
// on the new list.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { AgentInboxMessage, AgentInboxPage, MessagingPreference } from "./agent_types";

export interface MailState {
  preference: MessagingPreference | null;
  switchFailure: Failure | null;
  switching: boolean;
  agentId: string;
  pages: AgentInboxPage[] | null;
  inboxFailure: Failure | null;
  reading: boolean;
  generation: number;
}

export type MailEvent =
  | { kind: "readSwitch" }
  | { kind: "switchRead"; outcome: Outcome<MessagingPreference> }
  | { kind: "switch"; enabled: boolean }
  | { kind: "switched"; outcome: Outcome<MessagingPreference> }
  | { kind: "readInbox"; cursor: string | null }
  | { kind: "inboxRead"; generation: number; cursor: string | null; outcome: Outcome<AgentInboxPage> };

export type MailEffect =
  | { kind: "readSwitch" }
  | { kind: "setMessaging"; enabled: boolean; revision: string }
  | { kind: "readInbox"; agentId: string; cursor: string | null; generation: number };

export function startMail(agentId: string): Step<MailState, MailEffect> {
  const state: MailState = { preference: null, switchFailure: null, switching: false, agentId, pages: null, inboxFailure: null, reading: true, generation: 1 };
  return step(state, { kind: "readSwitch" }, { kind: "readInbox", agentId, cursor: null, generation: 1 });
}

function readInbox(state: MailState, cursor: string | null): Step<MailState, MailEffect> {
  const generation = cursor === null ? state.generation + 1 : state.generation;
  return step({ ...state, reading: true, generation }, { kind: "readInbox", agentId: state.agentId, cursor, generation });
}

export function reduceMail(state: MailState, event: MailEvent): Step<MailState, MailEffect> {
  switch (event.kind) {
    case "readSwitch":
      return step(state, { kind: "readSwitch" });
    case "switchRead":
    case "switched": {
      const { outcome } = event;
      return step({ ...state, switching: false, preference: outcome.ok ? outcome.value : state.preference, switchFailure: outcome.ok ? null : outcome.failure });
    }
    case "switch":
      // The change names the revision it replaces; a refused change leaves
      // the switch as stored.
      if (state.preference === null) return step(state);
      return step({ ...state, switching: true }, { kind: "setMessaging", enabled: event.enabled, revision: state.preference.revision });
    case "readInbox":
      return readInbox(state, event.cursor);
    case "inboxRead": {
      if (event.generation !== state.generation) return step(state);
      const { outcome, cursor } = event;
      const pages = !outcome.ok ? state.pages : cursor === null ? [outcome.value] : [...(state.pages ?? []), outcome.value];
      return step({ ...state, reading: false, pages, inboxFailure: outcome.ok ? null : outcome.failure });
    }
  }
}

// Mail that arrived between two page reads shifts nothing: pages are cut by
// sequence, but a message is shown once whatever happens.
export function inboxMessages(pages: readonly AgentInboxPage[] | null): AgentInboxMessage[] {
  const seen = new Set<string>();
  const messages: AgentInboxMessage[] = [];
  for (const message of (pages ?? []).flatMap((page) => page.messages)) {
    if (seen.has(message.id)) continue;
    seen.add(message.id);
    messages.push(message);
  }
  return messages;
}
