import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { CommandClient } from "../bridge/command_client";
import AgentsScreen, { type KnownAgent } from "./AgentsScreen";

// Its own file: the outline is laid out once per page (a case that needs a
// page of its own loads the screen afresh).
describe("the Agent screen's outline laid out before the first Agent opens", () => {
  it("shows once, out of reach, goes a frame later, and not again when the screen shows again", async () => {
    const fake = new FakeAgents();
    fake.add("Scout");
    const bridge = fake.bridge();
    const seen: Element[] = [];
    const watch = new MutationObserver(() => {
      const outline = document.querySelector(".vz-agents-warmup");
      if (outline && !seen.includes(outline)) seen.push(outline);
    });
    watch.observe(document.body, { subtree: true, childList: true });
    render(<AgentsScreen client={new CommandClient(bridge)} agents={[]} workspaces={[]} />);
    await waitFor(() => expect(seen).toHaveLength(1));
    const outline = seen[0]!;
    expect(outline.getAttribute("aria-hidden")).toBe("true");
    expect(outline.hasAttribute("inert")).toBe(true);
    await waitFor(() => expect(document.querySelector(".vz-agents-warmup")).toBeNull());
    // It ran no command of its own: the screen's reads only.
    expect(bridge.callsOf("load_agent_chat_thread")).toHaveLength(0);
    expect(bridge.callsOf("list_agent_chat_summaries")).toHaveLength(0);

    cleanup();
    render(<AgentsScreen client={new CommandClient(bridge)} agents={[]} workspaces={[]} />);
    await screen.findByRole("list", { name: "Agents" });
    await new Promise((done) => setTimeout(done, 200));
    watch.disconnect();
    expect(seen).toHaveLength(1);
  });

  it("is left out when an Agent is opened before it comes, and once one has been drawn", async () => {
    vi.resetModules();
    const { default: FreshScreen } = await import("./AgentsScreen");
    const fake = new FakeAgents();
    fake.add("Scout");
    const client = new CommandClient(fake.bridge());
    let seen = 0;
    const watch = new MutationObserver(() => {
      if (document.querySelector(".vz-agents-warmup")) seen += 1;
    });
    watch.observe(document.body, { subtree: true, childList: true });
    const known = fake.arrangement().map(({ pinned: _pinned, order: _order, ...agent }) => agent) as KnownAgent[];
    render(<FreshScreen client={client} agents={known} workspaces={[]} />);
    // Opened at once, before the screen's first frame.
    fireEvent.click(screen.getByRole("button", { name: /^Scout / }));
    await screen.findByText("Scout", { selector: ".vz-agents-detail-title" });
    await new Promise((done) => setTimeout(done, 300));
    fireEvent.click(screen.getByRole("button", { name: "All Agents" }));
    await screen.findByRole("list", { name: "Agent profiles" });
    await new Promise((done) => setTimeout(done, 300));
    // Shown again later, with no Agent open.
    cleanup();
    render(<FreshScreen client={client} agents={known} workspaces={[]} />);
    await screen.findByRole("list", { name: "Agent profiles" });
    await new Promise((done) => setTimeout(done, 300));
    watch.disconnect();
    expect(seen).toBe(0);
  });
});
