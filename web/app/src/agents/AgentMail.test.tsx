import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { FakeAgents } from "../../test/fake_agents";
import { CommandClient } from "../bridge/command_client";
import { kUnavailableMessage } from "../bridge/failure";
import { AgentMail } from "./AgentMail";
import AgentsScreen from "./AgentsScreen";
import { agentsApi } from "./agents_api";

const kSentence = "Agent messaging could not be loaded or updated. Refresh and try again.";
const kAgent = "0190c4f2-5a3b-4c1d-8e9f-000000000001";
type Json = Record<string, unknown>;

// The core's mail as the commands show it: `count` messages, newest first,
// twenty a page, the cursor a decimal sequence; and the one preference with
// its revision. Every failure is the bare sentence, as the core answers.
class FakeMail {
  messages: Json[];
  preference = { schemaVersion: 1, enabled: true, readOnly: false, revision: "default" };
  private writes = 0;
  refuse = new Set<string>();

  constructor(count: number) {
    // Sequence n is message n; the oldest is 1.
    this.messages = Array.from({ length: count }, (_, i) => ({
      id: `0190c4f2-0000-4000-8000-${String(i + 1).padStart(12, "0")}`,
      senderName: i % 2 ? "Writer" : "Deleted agent",
      body: `note ${i + 1}`,
      delivered: i < count - 2,
    }));
  }

  bridge(extra: Record<string, (args: Json) => unknown> = {}) {
    const fail = (command: string) => {
      if (this.refuse.has(command)) throw kSentence;
    };
    return new FakeBridge({
      agent_message_inbox: (args) => {
        fail("agent_message_inbox");
        const request = args.request as { profileId: string; beforeSequence?: string };
        const before = request.beforeSequence === undefined ? this.messages.length + 1 : Number(request.beforeSequence);
        const older = this.messages.slice(0, before - 1).reverse();
        const page = older.slice(0, 20);
        return {
          schemaVersion: 1,
          profileId: request.profileId,
          messages: page,
          nextCursor: older.length > 20 ? String(before - 20) : null,
        };
      },
      agent_messaging_preference: () => {
        fail("agent_messaging_preference");
        return this.preference;
      },
      set_agent_messaging_preference: (args) => {
        fail("set_agent_messaging_preference");
        const request = args.request as { enabled: boolean; expectedRevision: string };
        if (request.expectedRevision !== this.preference.revision || this.preference.readOnly) throw kSentence;
        this.preference = { ...this.preference, enabled: request.enabled, revision: `r${++this.writes}` };
        return this.preference;
      },
      ...extra,
    });
  }
}

function show(mail: FakeMail, extra = {}) {
  const bridge = mail.bridge(extra);
  render(<AgentMail api={agentsApi(new CommandClient(bridge))} agentId={kAgent} />);
  return bridge;
}

const bodies = () =>
  within(screen.getByRole("list", { name: "Messages" }))
    .getAllByRole("listitem")
    .map((item) => item.querySelector(".vz-agents-inbox-body")!.textContent);
const inbox = () => screen.getByRole("region", { name: "Inbox" });
const messagingSwitch = () => screen.getByRole("checkbox", { name: "Agents may message each other" }) as HTMLInputElement;

describe("an Agent's inbox", () => {
  it("reads its mail a page at a time, newest first, until no older page is left", async () => {
    const mail = new FakeMail(45);
    const bridge = show(mail);
    await waitFor(() => expect(bodies()).toHaveLength(20));
    expect(bodies()[0]).toBe("note 45");
    const newest = within(inbox()).getAllByRole("listitem")[0]!;
    expect(newest.textContent).toContain("Waiting for the Agent");
    expect(within(inbox()).getAllByRole("listitem")[2]!.textContent).toContain("Delivered");

    fireEvent.click(screen.getByRole("button", { name: "Show older mail" }));
    await waitFor(() => expect(bodies()).toHaveLength(40));
    fireEvent.click(screen.getByRole("button", { name: "Show older mail" }));
    await waitFor(() => expect(bodies()).toHaveLength(45));
    expect(bodies().at(-1)).toBe("note 1");
    expect(screen.queryByRole("button", { name: "Show older mail" })).toBeNull();
    expect(bridge.callsOf("agent_message_inbox").map((call) => call.args.request)).toEqual([
      { schemaVersion: 1, profileId: kAgent },
      { schemaVersion: 1, profileId: kAgent, beforeSequence: "26" },
      { schemaVersion: 1, profileId: kAgent, beforeSequence: "6" },
    ]);

    // A refresh starts again from the newest page.
    fireEvent.click(within(inbox()).getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(bodies()).toHaveLength(20));
  });

  it("says so when there is no mail", async () => {
    show(new FakeMail(0));
    expect(await within(inbox()).findByText("No mail yet.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Show older mail" })).toBeNull();
  });

  it("keeps the pages it has when an older one cannot be read, and shows the sentence by the inbox", async () => {
    const mail = new FakeMail(30);
    show(mail);
    await waitFor(() => expect(bodies()).toHaveLength(20));
    mail.refuse.add("agent_message_inbox");
    fireEvent.click(screen.getByRole("button", { name: "Show older mail" }));
    expect((await within(inbox()).findByRole("alert")).textContent).toBe(kSentence);
    expect(bodies()).toHaveLength(20);
    expect(screen.getByRole("button", { name: "Show older mail" })).toBeTruthy();

    mail.refuse.clear();
    fireEvent.click(within(inbox()).getAllByRole("button", { name: "Refresh" }).at(-1)!);
    await waitFor(() => expect(within(inbox()).queryByRole("alert")).toBeNull());
    expect(bodies()).toHaveLength(20);
  });

  it("keeps a message's tabs and line breaks", async () => {
    const mail = new FakeMail(1);
    mail.messages[0]!.body = "line one\n\tindented";
    show(mail);
    await waitFor(() => expect(bodies()).toEqual(["line one\n\tindented"]));
  });
});

describe("the messaging switch", () => {
  it("turns messaging off and on, each time naming the revision it replaces", async () => {
    const mail = new FakeMail(0);
    const bridge = show(mail);
    await waitFor(() => expect(messagingSwitch().checked).toBe(true));
    fireEvent.click(messagingSwitch());
    await waitFor(() => expect(messagingSwitch().checked).toBe(false));
    fireEvent.click(messagingSwitch());
    await waitFor(() => expect(messagingSwitch().checked).toBe(true));
    expect(bridge.callsOf("set_agent_messaging_preference").map((call) => call.args.request)).toEqual([
      { schemaVersion: 1, enabled: false, expectedRevision: "default" },
      { schemaVersion: 1, enabled: true, expectedRevision: "r1" },
    ]);
  });

  it("shows a refused change by the switch, as stored, until a refresh reads the current revision", async () => {
    const mail = new FakeMail(0);
    show(mail);
    await waitFor(() => expect(messagingSwitch().checked).toBe(true));
    // Changed in another window meanwhile.
    mail.preference = { ...mail.preference, revision: "elsewhere" };
    fireEvent.click(messagingSwitch());
    const group = screen.getByRole("region", { name: "Agent messaging" });
    expect((await within(group).findByRole("alert")).textContent).toBe(kSentence);
    expect(messagingSwitch().checked).toBe(true);

    fireEvent.click(within(group).getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(within(group).queryByRole("alert")).toBeNull());
    fireEvent.click(messagingSwitch());
    await waitFor(() => expect(messagingSwitch().checked).toBe(false));
  });

  it("cannot be changed while the stored setting is unreadable", async () => {
    const mail = new FakeMail(0);
    mail.preference = { ...mail.preference, enabled: false, readOnly: true };
    show(mail);
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("could not be read"));
    expect(messagingSwitch().checked).toBe(false);
    expect(messagingSwitch().disabled).toBe(true);
  });

  it("shows mail as unavailable in a build without it, with nothing to refresh", async () => {
    const { container } = render(<AgentMail api={agentsApi(new CommandClient(new FakeBridge({})))} agentId={kAgent} />);
    await waitFor(() => expect(screen.getAllByRole("alert")).toHaveLength(2));
    for (const alert of screen.getAllByRole("alert")) {
      expect(alert.textContent).toBe(kUnavailableMessage);
      expect(alert.dataset.kind).toBe("unavailable");
    }
    expect(container.querySelectorAll(".vz-agents-mail-failure button")).toHaveLength(0);
  });
});

describe("the Mail section", () => {
  it("opens from an Agent's sections and reads that Agent's inbox", async () => {
    const fake = new FakeAgents();
    const scout = fake.add("Scout");
    const mail = new FakeMail(3);
    const mailBridge = mail.bridge();
    const bridge = fake.bridge({
      agent_message_inbox: (args) => mailBridge.invoke("agent_message_inbox", args),
      agent_messaging_preference: (args) => mailBridge.invoke("agent_messaging_preference", args),
    });
    render(<AgentsScreen client={new CommandClient(bridge)} agents={[]} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Scout / }));
    fireEvent.click(await screen.findByRole("tab", { name: "Mail" }));
    await waitFor(() => expect(bodies()).toEqual(["note 3", "note 2", "note 1"]));
    expect((bridge.callsOf("agent_message_inbox")[0]!.args.request as { profileId: string }).profileId).toBe(scout);
  });
});
