import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { commandError } from "../../test/fake_bridge";
import { FakeAgents } from "../../test/fake_agents";
import { CommandClient } from "../bridge/command_client";
import AgentsScreen, { type KnownAgent } from "./AgentsScreen";
import { openNewAgent } from "./agent_open";

const railNames = () =>
  within(screen.getByRole("list", { name: "Agents" }))
    .getAllByRole("listitem")
    .map((row) => row.querySelector(".vz-agents-rail-name")!.textContent);

function show(fake: FakeAgents, handlers = {}, client?: (bridge: ReturnType<FakeAgents["bridge"]>) => CommandClient) {
  const bridge = fake.bridge(handlers);
  render(<AgentsScreen client={client?.(bridge) ?? new CommandClient(bridge)} agents={[]} workspaces={[]} />);
  return bridge;
}

const request = (bridge: ReturnType<FakeAgents["bridge"]>, command: string, n = -1) =>
  bridge.callsOf(command).at(n)?.args.request as Record<string, unknown>;

describe("the rail of Agents", () => {
  it("moves an Agent with the keyboard, pins it and shows what each is doing", async () => {
    const fake = new FakeAgents();
    const scout = fake.add("Scout");
    fake.add("Writer");
    const bridge = show(fake, {
      list_agent_rail_activity: () => [{ agentId: scout, needsYou: true, runningCount: 1, line: "Waiting for approval" }],
    });
    await waitFor(() => expect(railNames()).toEqual(["Scout", "Writer"]));
    expect(await screen.findByText("Needs you")).toBeTruthy();

    fireEvent.keyDown(screen.getByRole("button", { name: /^Scout / }), { key: "ArrowDown", altKey: true });
    await waitFor(() => expect(railNames()).toEqual(["Writer", "Scout"]));
    expect(request(bridge, "move_agent")).toEqual({ supportedSchemaVersion: 1, agentId: scout, toIndex: 1 });
    // At the end of its group it goes no further.
    fireEvent.keyDown(screen.getByRole("button", { name: /^Scout / }), { key: "ArrowDown", altKey: true });
    expect(bridge.callsOf("move_agent")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Pin Scout" }));
    await waitFor(() => expect(railNames()).toEqual(["Scout", "Writer"]));
    expect(screen.getByRole("button", { name: "Unpin Scout" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("goes on asking what the Agents are doing after a read that failed, so a turn's end shows", async () => {
    const fake = new FakeAgents();
    const scout = fake.add("Scout");
    const answers = [
      () => [{ agentId: scout, needsYou: false, runningCount: 1, line: "**Working**" }],
      () => commandError("database_failed", "Velmora could not read its database."),
      () => [{ agentId: scout, needsYou: false, runningCount: 0, line: "**Done** for now" }],
    ];
    let reads = 0;
    show(fake, { list_agent_rail_activity: () => answers[Math.min(reads++, answers.length - 1)]!() });
    expect(await screen.findByText("1 running")).toBeTruthy();
    expect(screen.getByText("Working")).toBeTruthy();
    await waitFor(() => expect(screen.getByText("Done for now")).toBeTruthy(), { timeout: 10000 });
    expect(screen.queryByText("1 running")).toBeNull();
  });

  it("shows the core's sentence when a move is refused", async () => {
    const fake = new FakeAgents();
    fake.add("Scout");
    fake.add("Writer");
    show(fake, { move_agent: () => commandError("invalid_request", "The agent no longer exists.") });
    await waitFor(() => expect(railNames()).toEqual(["Scout", "Writer"]));
    fireEvent.keyDown(screen.getByRole("button", { name: /^Scout / }), { key: "ArrowDown", altKey: true });
    expect((await screen.findByRole("alert")).textContent).toBe("The agent no longer exists.");
    expect(railNames()).toEqual(["Scout", "Writer"]);
  });
});

describe("the Agents home", () => {
  it("reads the profiles once when it shows, and again only when Agents come or go", async () => {
    const fake = new FakeAgents();
    const scout = fake.add("Scout");
    fake.add("Writer");
    const bridge = fake.bridge();
    // As the first screen knows them.
    const known = fake.arrangement().map(({ pinned: _pinned, order: _order, ...agent }) => agent) as KnownAgent[];
    render(<AgentsScreen client={new CommandClient(bridge)} agents={known} workspaces={[]} />);
    await waitFor(() => expect(bridge.callsOf("list_agent_arrangement")).toHaveLength(1));
    await waitFor(() => expect(bridge.callsOf("list_agent_profiles")).toHaveLength(1));

    // A move changes the order, not who is there.
    fireEvent.keyDown(screen.getByRole("button", { name: /^Scout / }), { key: "ArrowDown", altKey: true });
    await waitFor(() => expect(railNames()).toEqual(["Writer", "Scout"]));
    // An Agent made elsewhere comes with the next arrangement.
    fake.add("Critic");
    fireEvent.keyDown(screen.getByRole("button", { name: /^Scout / }), { key: "ArrowUp", altKey: true });
    await waitFor(() => expect(railNames()).toEqual(["Scout", "Writer", "Critic"]));
    await waitFor(() => expect(bridge.callsOf("list_agent_profiles")).toHaveLength(2));
    const home = screen.getByRole("list", { name: "Agent profiles" });
    await waitFor(() => expect(within(home).getAllByRole("button").map((b) => b.textContent)).toEqual(["Scout", "Writer", "Critic"]));
    expect(bridge.callsOf("move_agent").map((c) => (c.args.request as { agentId: string }).agentId)).toEqual([scout, scout]);
  });

  it("lists the first 200 Agents, those out of view once the first frame is drawn, and counts the rest", async () => {
    const fake = new FakeAgents();
    for (let i = 0; i < 250; i++) fake.add(`Agent ${i}`);
    show(fake);
    const home = await screen.findByRole("list", { name: "Agent profiles" });
    await waitFor(() => expect(within(home).getAllByRole("listitem")).toHaveLength(200));
    expect(within(home).getAllByRole("button").at(-1)!.textContent).toBe("Agent 199");
    expect(screen.getByText("50 more Agents are on the rail.")).toBeTruthy();
  });
});

describe("a new Agent", () => {
  it("starts at its name, closes with Escape, and opens at once when another screen asks for one", async () => {
    const fake = new FakeAgents();
    show(fake, {}, (bridge) => {
      const client = new CommandClient(bridge);
      openNewAgent(client);
      return client;
    });
    const form = await screen.findByRole("form", { name: "New Agent" });
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Agent name" }));
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Agent purpose" }), { key: "Escape" });
    expect(form.isConnected).toBe(false);
    expect(screen.queryByRole("form", { name: "New Agent" })).toBeNull();
  });

  it("is created with the chosen starters and opens", async () => {
    const fake = new FakeAgents();
    const bridge = show(fake);
    fireEvent.click(await screen.findByRole("button", { name: "New Agent" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Agent name" }), { target: { value: " Scout " } });
    fireEvent.change(screen.getByRole("textbox", { name: "Agent purpose" }), { target: { value: "Finds things" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Agent program" }), { target: { value: "codex" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Avatar form" }), { target: { value: "hex" } });
    fireEvent.click(await screen.findByRole("checkbox", { name: "Root cause" }));
    fireEvent.click(screen.getByRole("button", { name: "Create Agent" }));

    await waitFor(() => expect(railNames()).toEqual(["Scout"]));
    expect(request(bridge, "create_agent")).toEqual({
      supportedSchemaVersion: 1, name: " Scout ", engine: "codex", purpose: "Finds things",
      avatar: { form: "hex", swatch: 0, eyes: "oval" }, confirmedByBuilder: true,
    });
    expect(bridge.callsOf("install_agent_starter").map((c) => (c.args.request as { starterId: string }).starterId)).toEqual([
      "root-cause",
    ]);
    expect(await screen.findByRole("heading", { name: "Scout", level: 1 })).toBeTruthy();
  });

  it("keeps what the user typed when the core refuses it", async () => {
    const fake = new FakeAgents();
    const bridge = show(fake);
    fireEvent.click(await screen.findByRole("button", { name: "New Agent" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Agent name" }), { target: { value: "   " } });
    fireEvent.change(screen.getByRole("textbox", { name: "Agent purpose" }), { target: { value: "Keep me" } });
    fireEvent.click(await screen.findByRole("checkbox", { name: "Keep a memory" }));
    fireEvent.click(screen.getByRole("button", { name: "Create Agent" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Agent names must be 1 to 80 visible characters.");
    expect((screen.getByRole("textbox", { name: "Agent purpose" }) as HTMLTextAreaElement).value).toBe("Keep me");
    expect(bridge.callsOf("install_agent_starter")).toHaveLength(0);
  });
});

async function openAgent(name: string, section: string) {
  fireEvent.click(await screen.findByRole("button", { name: new RegExp(`^${name} `) }));
  fireEvent.click(await screen.findByRole("tab", { name: section }));
}

describe("an open Agent", () => {
  it("asks for its chats along with its profile, once", async () => {
    const fake = new FakeAgents();
    const id = fake.add("Scout");
    fake.addChat(id, "First");
    let release = () => {};
    const profileRead = new Promise<void>((resolve) => (release = resolve));
    const bridge = show(fake, {
      load_agent_profile: async (args: { request: { agentId: string } }) => {
        await profileRead;
        return fake.profile(args.request.agentId);
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: /^Scout / }));
    await waitFor(() => expect(bridge.callsOf("list_agent_chat_summaries")).toHaveLength(1));
    expect(bridge.callsOf("load_agent_profile")).toHaveLength(1);
    release();
    expect(await screen.findByRole("tab", { name: "First" })).toBeTruthy();
    expect(bridge.callsOf("list_agent_chat_summaries")).toHaveLength(1);

    // Shown again after another section, the strip reads the chats anew,
    // not the reply it was opened with.
    fake.addChat(id, "Second");
    fireEvent.click(screen.getByRole("tab", { name: "Profile" }));
    fireEvent.click(await screen.findByRole("tab", { name: "Chats" }));
    expect(await screen.findByRole("tab", { name: "Second" })).toBeTruthy();
    expect(bridge.callsOf("list_agent_chat_summaries")).toHaveLength(2);
  });
});

describe("opening an Agent", () => {
  it("keeps the screen as it was until the Agent's reads are in, and shows it loading once they take too long", async () => {
    const fake = new FakeAgents();
    const scout = fake.add("Scout");
    fake.addChat(scout, "First");
    fake.add("Writer");
    const gates: (() => void)[] = [];
    show(fake, {
      load_agent_profile: async (args: { request: { agentId: string } }) => {
        await new Promise<void>((resolve) => gates.push(resolve));
        return fake.profile(args.request.agentId);
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: /^Scout / }));
    await waitFor(() => expect(gates).toHaveLength(1));
    // Chosen on the rail at once; the home stays until the Agent can show whole.
    expect(screen.getByRole("button", { name: /^Scout / }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("heading", { name: "Agents", level: 1 })).toBeTruthy();
    expect(screen.queryByText("Loading the Agent…")).toBeNull();
    gates[0]!();
    expect(await screen.findByRole("tab", { name: "First" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Scout", level: 1 })).toBeTruthy();

    // A read that takes longer than the wait shows the Agent as loading.
    fireEvent.click(screen.getByRole("button", { name: /^Writer / }));
    expect(await screen.findByText("Loading the Agent…", {}, { timeout: 2000 })).toBeTruthy();
    gates[1]!();
    expect(await screen.findByRole("heading", { name: "Writer", level: 1 })).toBeTruthy();
  });
});

describe("the profile", () => {
  it("saves the whole edit and keeps the values when the core refuses", async () => {
    const fake = new FakeAgents();
    const id = fake.add("Scout");
    const bridge = show(fake);
    await openAgent("Scout", "Profile");
    fireEvent.change(await screen.findByRole("textbox", { name: "Agent brief" }), { target: { value: "Reads the news" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Memory budget" }), { target: { value: "0" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "May message other Agents" }));
    fireEvent.change(screen.getByRole("combobox", { name: "Reflection" }), { target: { value: "auto" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Default effort" }), { target: { value: "high" } });
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The agent settings are invalid.");
    expect((screen.getByRole("textbox", { name: "Agent brief" }) as HTMLTextAreaElement).value).toBe("Reads the news");

    fireEvent.change(screen.getByRole("textbox", { name: "Memory budget" }), { target: { value: "3000" } });
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await screen.findByText("Saved.");
    expect(request(bridge, "update_agent_profile")).toMatchObject({
      agentId: id, brief: "Reads the news", memoryBudget: 3000, allowAgentMessaging: true, reflectionMode: "auto",
      confirmedByBuilder: true, disabledPluginIDs: [], defaultProviderOptions: [{ id: "effort", value: "high" }],
    });
    // A budget that is not a number is caught before it is sent.
    fireEvent.change(screen.getByRole("textbox", { name: "Memory budget" }), { target: { value: "lots" } });
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    expect((await screen.findByRole("alert")).textContent).toContain("whole number");
    expect(bridge.callsOf("update_agent_profile")).toHaveLength(2);
  });

  it("turns plugins off and on with switches that edit disabledPluginIDs", async () => {
    const fake = new FakeAgents();
    fake.add("Scout", { disabledPluginIDs: ["slack", "retired-plugin"] });
    const bridge = show(fake);
    await openAgent("Scout", "Profile");
    const plugins = await screen.findByRole("group", { name: "Plugins" });
    const switches = within(plugins).getAllByRole("switch");
    expect(switches).toHaveLength(29);
    const named = (name: string) => within(plugins).getByRole("switch", { name }) as HTMLInputElement;
    expect(named("Slack").checked).toBe(false);
    expect(named("GitHub").checked).toBe(true);

    fireEvent.click(named("GitHub"));
    fireEvent.click(named("Slack"));
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await screen.findByText("Saved.");
    expect(request(bridge, "update_agent_profile").disabledPluginIDs).toEqual(["retired-plugin", "github"]);
    expect(named("GitHub").checked).toBe(false);
    expect(named("Slack").checked).toBe(true);
  });

  it("shown again, reads the profiles again only once an open Agent's profile was saved", async () => {
    const fake = new FakeAgents();
    fake.add("Scout");
    const bridge = show(fake);
    const home = await screen.findByRole("list", { name: "Agent profiles" });
    await waitFor(() => expect(within(home).getAllByRole("listitem")).toHaveLength(1));
    const settle = () => new Promise((resolve) => setTimeout(resolve, 100));
    await settle();
    const reads = bridge.callsOf("list_agent_profiles").length;
    await openAgent("Scout", "Profile");
    fireEvent.click(screen.getByRole("button", { name: "All Agents" }));
    await screen.findByRole("list", { name: "Agent profiles" });
    await settle();
    expect(bridge.callsOf("list_agent_profiles")).toHaveLength(reads);

    await openAgent("Scout", "Profile");
    fireEvent.change(await screen.findByRole("textbox", { name: "Agent brief" }), { target: { value: "Reads the news" } });
    fireEvent.click(screen.getByRole("button", { name: "Save profile" }));
    await screen.findByText("Saved.");
    fireEvent.click(screen.getByRole("button", { name: "All Agents" }));
    await waitFor(() => expect(bridge.callsOf("list_agent_profiles")).toHaveLength(reads + 1));
    expect(await screen.findByText(/Reads the news/)).toBeTruthy();
  });

  it("turns always resume on", async () => {
    const fake = new FakeAgents();
    fake.add("Scout");
    const bridge = show(fake);
    await openAgent("Scout", "Profile");
    const box = (await screen.findByRole("checkbox", { name: "Always resume" })) as HTMLInputElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    fireEvent.click(box);
    await waitFor(() => expect(box.checked).toBe(true));
    expect(request(bridge, "agent_resume_preferences_set")).toEqual({ schemaVersion: 1, alwaysResume: true });
  });

  it("goes home once the core deleted the Agent, and stays when the user cancelled", async () => {
    const fake = new FakeAgents();
    fake.add("Scout");
    let confirmed = false;
    show(fake, {
      delete_agent_profile: (args: { request: { agentId: string } }) => {
        const id = args.request.agentId;
        if (confirmed) fake.agents = fake.agents.filter((a) => a.id !== id);
        return { schemaVersion: 1, agentId: id, deleted: confirmed, cleanupPending: false };
      },
    });
    await openAgent("Scout", "Profile");
    fireEvent.click(await screen.findByRole("button", { name: "Delete Scout…" }));
    await waitFor(() => expect((screen.getByRole("button", { name: "Delete Scout…" }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByRole("heading", { name: "Scout", level: 1 })).toBeTruthy();
    confirmed = true;
    fireEvent.click(screen.getByRole("button", { name: "Delete Scout…" }));
    expect(await screen.findByText("No Agents yet. Agents you create appear here.")).toBeTruthy();
  });
});

describe("memory and skills", () => {
  it("saves entries as one structured text and the raw text as it is", async () => {
    const fake = new FakeAgents();
    const id = fake.add("Scout");
    fake.homes.get(id)!.memory = "likes tea\n§\nships on Fridays";
    const bridge = show(fake);
    await openAgent("Scout", "Memory and skills");
    const memory = await screen.findByRole("region", { name: "Memory" });
    expect(within(memory).getByText("28 / 2,200 characters")).toBeTruthy();
    fireEvent.change(within(memory).getByRole("textbox", { name: "Memory entry 2" }), { target: { value: "ships on Mondays" } });
    fireEvent.click(within(memory).getByRole("button", { name: "Add entry" }));
    fireEvent.change(within(memory).getByRole("textbox", { name: "Memory entry 3" }), { target: { value: " uses vim " } });
    fireEvent.click(within(memory).getByRole("button", { name: "Save memory" }));
    await waitFor(() => expect(fake.homes.get(id)!.memory).toBe("likes tea\n§\nships on Mondays\n§\nuses vim"));
    expect(request(bridge, "write_agent_memory")).toMatchObject({ target: "memory", editKind: "structured", confirmedByBuilder: true });

    // An edit carries over between the entries and the raw text.
    fireEvent.click(within(memory).getByRole("button", { name: "Edit as text" }));
    fireEvent.change(within(memory).getByRole("textbox", { name: "Memory text" }), {
      target: { value: `${fake.homes.get(id)!.memory}\n§\nlast one` },
    });
    fireEvent.click(within(memory).getByRole("button", { name: "Edit entries" }));
    expect((within(memory).getByRole("textbox", { name: "Memory entry 4" }) as HTMLTextAreaElement).value).toBe("last one");

    const user = screen.getByRole("region", { name: "About you" });
    expect(within(user).getByText("0 / 1,375 characters")).toBeTruthy();
    fireEvent.click(within(user).getByRole("button", { name: "Edit as text" }));
    fireEvent.change(within(user).getByRole("textbox", { name: "About you text" }), { target: { value: "# Notes\n\nverbatim  " } });
    fireEvent.click(within(user).getByRole("button", { name: "Save about you" }));
    await waitFor(() => expect(fake.homes.get(id)!.user).toBe("# Notes\n\nverbatim  "));
    expect(request(bridge, "write_agent_memory")).toMatchObject({ target: "user", editKind: "rawBuilderEdit" });
  });

  it("shows a write behind the page as changed elsewhere, and a reload shows it", async () => {
    const fake = new FakeAgents();
    const id = fake.add("Scout");
    show(fake);
    await openAgent("Scout", "Memory and skills");
    const memory = await screen.findByRole("region", { name: "Memory" });
    // Reflection writes the file meanwhile.
    const home = fake.homes.get(id)!;
    home.memory = "learned overnight";
    home.memoryRevision = fake.revision();
    fireEvent.click(within(memory).getByRole("button", { name: "Add entry" }));
    fireEvent.change(within(memory).getByRole("textbox", { name: "Memory entry 1" }), { target: { value: "mine" } });
    fireEvent.click(within(memory).getByRole("button", { name: "Save memory" }));
    const alert = await within(memory).findByRole("alert");
    expect(alert.textContent).toContain("Changed elsewhere");
    expect((within(memory).getByRole("textbox", { name: "Memory entry 1" }) as HTMLTextAreaElement).value).toBe("mine");
    fireEvent.click(within(alert).getByRole("button", { name: "Reload" }));
    await waitFor(() =>
      expect((within(screen.getByRole("region", { name: "Memory" })).getByRole("textbox", { name: "Memory entry 1" }) as HTMLTextAreaElement).value).toBe(
        "learned overnight",
      ),
    );
  });

  it("installs a starter, writes a new skill and removes one with its revision", async () => {
    const fake = new FakeAgents();
    const id = fake.add("Scout");
    const bridge = show(fake);
    await openAgent("Scout", "Memory and skills");
    const skills = await screen.findByRole("region", { name: "Skills" });
    await waitFor(() => expect(within(skills).getAllByRole("option").length).toBe(3));
    fireEvent.change(within(skills).getByRole("combobox", { name: "Starter skill" }), { target: { value: "root-cause" } });
    fireEvent.click(within(skills).getByRole("button", { name: "Install" }));
    await within(skills).findByRole("button", { name: "root-cause" });

    fireEvent.click(within(skills).getByRole("button", { name: "New skill" }));
    fireEvent.change(within(skills).getByRole("textbox", { name: "Skill id" }), { target: { value: "Bad Id" } });
    fireEvent.click(within(skills).getByRole("button", { name: "Save skill" }));
    expect((await within(skills).findByRole("alert")).textContent).toBe("The agent skill id is invalid.");
    fireEvent.change(within(skills).getByRole("textbox", { name: "Skill id" }), { target: { value: "ship-it" } });
    fireEvent.click(within(skills).getByRole("button", { name: "Save skill" }));
    await within(skills).findByRole("button", { name: "ship-it" });
    expect(request(bridge, "write_agent_skill")).not.toHaveProperty("expectedRevision");

    fireEvent.click(within(skills).getByRole("button", { name: "root-cause" }));
    const editor = await within(skills).findByRole("form", { name: "Skill root-cause" });
    fireEvent.click(within(editor).getByRole("button", { name: "Remove skill" }));
    fireEvent.click(within(editor).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(within(skills).queryByRole("button", { name: "root-cause" })).toBeNull());
    expect(request(bridge, "remove_agent_skill")).toMatchObject({ skillId: "root-cause", confirmedByBuilder: true });
    expect(fake.homes.get(id)!.skills.has("root-cause")).toBe(false);
  });
});
