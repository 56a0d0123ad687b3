import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { useReplaceableEngineProbe } from "../chat/chat_engines";
import { chatCopiesOf, chatState } from "../chat/chat_state";
import { pageStore } from "../shell/page_store";
import { agentChatState } from "./agent_chat_state";

describe("the chats the window keeps", () => {
  it("hold one set of chat copies per Chat screen and per Agent, in the window's store", () => {
    const client = new CommandClient(new FakeBridge());
    const other = new CommandClient(new FakeBridge());
    expect(chatState(client)).toBe(chatState(client));
    expect(chatState(client).copies).toBe(chatCopiesOf(client, "chat"));
    expect(chatState(other).copies).not.toBe(chatState(client).copies);
    expect(agentChatState(client, "a1").copies).toBe(chatCopiesOf(client, "agent:a1"));
    expect(agentChatState(client, "a1").copies).not.toBe(agentChatState(client, "a2").copies);
  });

  it("show the programs found as the window's store holds them, and drop a read a replacement overtook", async () => {
    const answers: ((view: unknown) => void)[] = [];
    const bridge = new FakeBridge({ get_agent_availability: () => new Promise((resolve) => answers.push(resolve)) });
    const client = new CommandClient(bridge);
    const view = (scope: string) => ({ schemaVersion: 1, scope, phase: "ready", hasProbed: true, isLoading: false, teammates: [] });
    const first = renderHook(() => useReplaceableEngineProbe(chatState(client).api, pageStore(client).availability));
    expect(first.result.current[0]).toBeNull();
    // An install on the Agents screen replaces the view while the Chat
    // screen's read is on its way: the read is dropped.
    act(() => pageStore(client).availability.publish(view("installed") as never));
    expect(first.result.current[0]?.scope).toBe("installed");
    await waitFor(() => expect(answers).toHaveLength(1));
    await act(async () => answers[0]!(view("read before")));
    expect(first.result.current[0]?.scope).toBe("installed");
    // A screen shown later starts with the store's view, and its own read,
    // asked after the replacement, is taken by both.
    const second = renderHook(() => useReplaceableEngineProbe(chatState(client).api, pageStore(client).availability));
    expect(second.result.current[0]?.scope).toBe("installed");
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]!(view("read after")));
    expect(first.result.current[0]?.scope).toBe("read after");
    expect(second.result.current[0]?.scope).toBe("read after");
  });
});
