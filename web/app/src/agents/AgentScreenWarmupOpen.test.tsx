import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { CommandClient } from "../bridge/command_client";
import AgentsScreen from "./AgentsScreen";

// Its own file: the outline is laid out once per page.
describe("the Agent screen's outline and an Agent opened at once", () => {
  it("is never in the page beside the open Agent's screen", async () => {
    const fake = new FakeAgents();
    fake.add("Scout");
    let together = 0;
    const watch = new MutationObserver(() => {
      if (document.querySelector(".vz-agents-warmup") && document.querySelector(".vz-agents-detail[data-agent-id]")) together++;
    });
    watch.observe(document.body, { subtree: true, childList: true });
    render(<AgentsScreen client={new CommandClient(fake.bridge())} agents={[]} workspaces={[]} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Scout / }));
    await waitFor(() => expect(document.querySelector(".vz-agents-detail[data-agent-id]")).not.toBeNull());
    await new Promise((done) => setTimeout(done, 300));
    watch.disconnect();
    expect(together).toBe(0);
    expect(document.querySelector(".vz-agents-warmup")).toBeNull();
  });
});
