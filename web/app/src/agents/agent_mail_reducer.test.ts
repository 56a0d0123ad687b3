import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import { type MailEffect, type MailEvent, type MailState, inboxMessages, reduceMail, startMail } from "./agent_mail_reducer";
import type { AgentInboxPage, MessagingPreference } from "./agent_types";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const kRefresh = { kind: "error", code: "mail", message: "Refresh and try again." } as Failure;
const failed: Outcome<never> = { ok: false, failure: kRefresh };
const preference = (enabled: boolean, revision: string) => ({ enabled, revision, readOnly: false }) as unknown as MessagingPreference;
const page = (ids: string[], nextCursor: string | null = null) =>
  ({ messages: ids.map((id) => ({ id, senderName: "Ada", body: id, delivered: false })), nextCursor }) as unknown as AgentInboxPage;

interface Case {
  name: string;
  events: MailEvent[];
  state: Partial<MailState>;
  effects: MailEffect[];
}

const cases: Case[] = [
  {
    name: "the switch changes against the stored revision, and a refusal leaves it as stored",
    events: [
      { kind: "switchRead", outcome: ok(preference(false, "p1")) },
      { kind: "switch", enabled: true },
      { kind: "switched", outcome: ok(preference(true, "p2")) },
      { kind: "switch", enabled: false },
      { kind: "switched", outcome: failed },
    ],
    state: { preference: preference(true, "p2"), switchFailure: kRefresh, switching: false },
    effects: [
      { kind: "setMessaging", enabled: true, revision: "p1" },
      { kind: "setMessaging", enabled: false, revision: "p2" },
    ],
  },
  {
    name: "the switch is not changed before it is read; Refresh reads it again",
    events: [{ kind: "switch", enabled: true }, { kind: "switchRead", outcome: failed }, { kind: "readSwitch" }],
    state: { preference: null, switchFailure: kRefresh },
    effects: [{ kind: "readSwitch" }],
  },
  {
    name: "older pages are added after the newest, and a reload starts the list again",
    events: [
      { kind: "inboxRead", generation: 1, cursor: null, outcome: ok(page(["m3", "m2"], "c1")) },
      { kind: "readInbox", cursor: "c1" },
      { kind: "inboxRead", generation: 1, cursor: "c1", outcome: ok(page(["m1"])) },
      { kind: "readInbox", cursor: null },
      { kind: "inboxRead", generation: 2, cursor: null, outcome: ok(page(["m4"], "c2")) },
    ],
    state: { pages: [page(["m4"], "c2")], reading: false, generation: 2 },
    effects: [
      { kind: "readInbox", agentId: "a1", cursor: "c1", generation: 1 },
      { kind: "readInbox", agentId: "a1", cursor: null, generation: 2 },
    ],
  },
  {
    name: "an older page still on its way when the list is reloaded does not land on it",
    events: [
      { kind: "inboxRead", generation: 1, cursor: null, outcome: ok(page(["m2"], "c1")) },
      { kind: "readInbox", cursor: "c1" },
      { kind: "readInbox", cursor: null },
      { kind: "inboxRead", generation: 1, cursor: "c1", outcome: ok(page(["m1"])) },
    ],
    state: { pages: [page(["m2"], "c1")], reading: true },
    effects: [
      { kind: "readInbox", agentId: "a1", cursor: "c1", generation: 1 },
      { kind: "readInbox", agentId: "a1", cursor: null, generation: 2 },
    ],
  },
  {
    name: "a failed read keeps the pages and says why",
    events: [
      { kind: "inboxRead", generation: 1, cursor: null, outcome: ok(page(["m1"])) },
      { kind: "readInbox", cursor: null },
      { kind: "inboxRead", generation: 2, cursor: null, outcome: failed },
    ],
    state: { pages: [page(["m1"])], inboxFailure: kRefresh, reading: false },
    effects: [{ kind: "readInbox", agentId: "a1", cursor: null, generation: 2 }],
  },
];

describe("an Agent's mail reducer", () => {
  it("starts reading the switch and the newest page", () => {
    expect(startMail("a1").effects).toEqual([{ kind: "readSwitch" }, { kind: "readInbox", agentId: "a1", cursor: null, generation: 1 }]);
  });

  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reduceMail, startMail("a1").state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });

  it("shows a message once when two pages both hold it", () => {
    expect(inboxMessages([page(["m3", "m2"]), page(["m2", "m1"])]).map((message) => message.id)).toEqual(["m3", "m2", "m1"]);
  });
});
