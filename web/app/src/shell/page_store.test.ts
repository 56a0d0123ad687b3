import { renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { useAgentNames } from "./agent_names";
import { pageStore } from "./page_store";

const arranged = (id: string, name: string) => ({ id, name, engine: "codex" as const, purpose: "", createdAtUnixMs: 1, pinned: false, order: 0 });

// A command whose answers wait until the test lets them go, in order asked.
function held(bridge: FakeBridge, command: string) {
  const waiting: ((value: unknown) => void)[] = [];
  bridge.on(command, () => new Promise((resolve) => waiting.push(resolve)));
  return {
    answer: async (value: unknown) => {
      await waitFor(() => expect(waiting.length).toBeGreaterThan(0));
      waiting.shift()!(value);
    },
  };
}

describe("the window's store", () => {
  it("is one per window", () => {
    const client = new CommandClient(new FakeBridge());
    const other = new CommandClient(new FakeBridge());
    expect(pageStore(client)).toBe(pageStore(client));
    expect(pageStore(client)).not.toBe(pageStore(other));
  });

  it("gives every screen that offers Agents the list another screen changed, and drops the read it overtook", async () => {
    const bridge = new FakeBridge();
    const list = held(bridge, "list_agent_arrangement");
    const client = new CommandClient(bridge);
    const store = pageStore(client);
    const { result } = renderHook(() => useAgentNames(client, [{ id: "a0", name: "From the start" }]));
    expect(result.current).toMatchObject({ agents: [{ id: "a0", name: "From the start" }], read: false });

    // The Agents screen renames an Agent while the list is being read: the
    // read answers with the name from before and is dropped.
    store.agents.publish([arranged("a1", "Renamed")]);
    await waitFor(() => expect(result.current.agents).toEqual([{ id: "a1", name: "Renamed" }]));
    await list.answer([arranged("a1", "Before the rename")]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(result.current).toMatchObject({ agents: [{ id: "a1", name: "Renamed" }], read: true });

    // A read asked for after the change is taken.
    const reload = result.current.reload();
    await list.answer([arranged("a1", "Renamed"), arranged("a2", "Made elsewhere")]);
    await reload;
    await waitFor(() => expect(result.current.agents.map((agent) => agent.id)).toEqual(["a1", "a2"]));
  });
});
