import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { CommandClient } from "../bridge/command_client";
import AgentsScreen from "./AgentsScreen";

// Its own file: the outline is laid out once per page.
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
});
