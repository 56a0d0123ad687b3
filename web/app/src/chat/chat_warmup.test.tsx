import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";

// Each case loads the screen's modules afresh: the outline is laid out once
// per page.
beforeEach(() => {
  vi.resetModules();
});

// Every outline that came into the page while `run` ran, and when each had gone.
async function watchOutlines(run: () => Promise<void>) {
  const seen: Element[] = [];
  const watch = new MutationObserver(() => {
    for (const outline of document.querySelectorAll(".vz-chat-warmup")) if (!seen.includes(outline)) seen.push(outline);
  });
  watch.observe(document.body, { subtree: true, childList: true });
  try {
    await run();
  } finally {
    watch.disconnect();
  }
  return seen;
}

const frames = (count: number) =>
  new Promise<void>((done) => {
    const next = (left: number) => (left === 0 ? setTimeout(done, 0) : requestAnimationFrame(() => next(left - 1)));
    next(count);
  });

function chatBridge() {
  const history = { schemaVersion: 1, lastProvider: "claude", skippedThreads: 0, readOnly: false, summaries: [] };
  return new FakeBridge({
    list_chat_summaries: () => history,
    list_live_chat_runs: () => [],
  });
}

describe("the Chat screen's outline laid out before the first chat opens", () => {
  it("is laid out once, hidden and inert, holds a transcript with Markdown and a virtual list, and goes a frame later", async () => {
    const { warmChatScreen } = await import("./chat_warmup");
    const inside: { markdown: boolean; virtual: boolean; rows: number }[] = [];
    const seen = await watchOutlines(async () => {
      warmChatScreen();
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).not.toBeNull());
      const outline = document.querySelector(".vz-chat-warmup")!;
      inside.push({
        markdown: outline.querySelector(".vz-chat-markdown strong") !== null && outline.querySelector(".vz-chat-markdown pre code") !== null,
        virtual: outline.querySelector(".vz-chat-items-virtual") !== null,
        rows: outline.querySelectorAll(".vz-chat-item").length,
      });
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).toBeNull());
      // Asked again (the screen shown, or the window's timer): nothing more.
      warmChatScreen();
      await frames(3);
    });
    expect(seen).toHaveLength(1);
    const outline = seen[0]!;
    expect(outline.getAttribute("aria-hidden")).toBe("true");
    expect((outline as HTMLElement).inert).toBe(true);
    expect(inside[0]!.markdown).toBe(true);
    // The long transcript goes through the virtual list: a window of it at
    // most (none here, where nothing has a size).
    expect(inside[0]!.virtual).toBe(true);
    expect(inside[0]!.rows).toBeLessThan(100);
    // Nothing a test or a screen looks up as a chat.
    expect(outline.querySelector(".vz-chat-view, .vz-chat-title, .vz-chat-pane, .vz-chat-new, [data-thread-id]")).toBeNull();
  });

  it("is not laid out once a chat has been shown", async () => {
    const { markChatShown, warmChatScreen } = await import("./chat_warmup");
    const seen = await watchOutlines(async () => {
      markChatShown();
      warmChatScreen();
      await frames(3);
    });
    expect(seen).toHaveLength(0);
  });

  it("comes with the screen shown before any chat, sending no command of its own, and not with its second showing", async () => {
    const { default: ChatScreen } = await import("./ChatScreen");
    const bridge = chatBridge();
    const seen = await watchOutlines(async () => {
      render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
      await screen.findByText("Open a chat from the history, or start a new one.");
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).not.toBeNull());
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).toBeNull());
      cleanup();
      render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
      await screen.findByText("Open a chat from the history, or start a new one.");
      await frames(3);
    });
    expect(seen).toHaveLength(1);
    // The screens' reads only: no chat loaded, no models listed.
    expect(bridge.callsOf("load_chat_thread")).toHaveLength(0);
    expect(bridge.callsOf("list_chat_provider_models")).toHaveLength(0);
  });
});
