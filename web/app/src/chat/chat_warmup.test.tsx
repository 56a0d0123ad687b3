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
async function watchOutlines(run: (seen: readonly Element[]) => Promise<void>) {
  const seen: Element[] = [];
  const watch = new MutationObserver(() => {
    for (const outline of document.querySelectorAll(".vz-chat-warmup")) if (!seen.includes(outline)) seen.push(outline);
  });
  watch.observe(document.body, { subtree: true, childList: true });
  try {
    await run(seen);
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
  it("is laid out once, part by part, each hidden, inert and gone before the next, with Markdown and a virtual list", async () => {
    const { kOutlineParts, warmChatScreen } = await import("./chat_warmup");
    // What each outline held while it was in the page, and how many were in at once.
    const held: { markdown: boolean; virtual: boolean; rows: number }[] = [];
    let most = 0;
    const look = new MutationObserver(() => {
      const outlines = document.querySelectorAll(".vz-chat-warmup");
      most = Math.max(most, outlines.length);
      for (const outline of outlines) {
        if ((outline as HTMLElement).dataset.looked) continue;
        (outline as HTMLElement).dataset.looked = "";
        held.push({
          markdown: outline.querySelector(".vz-chat-markdown strong") !== null && outline.querySelector(".vz-chat-markdown pre code") !== null,
          virtual: outline.querySelector(".vz-chat-items-virtual") !== null,
          rows: outline.querySelectorAll(".vz-chat-item").length,
        });
      }
    });
    look.observe(document.body, { childList: true });
    const seen = await watchOutlines(async () => {
      warmChatScreen();
      await waitFor(() => expect(held).toHaveLength(kOutlineParts.length));
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).toBeNull());
      // Asked again (the screen shown, or the window's timer): nothing more.
      warmChatScreen();
      await frames(4);
    });
    look.disconnect();
    expect(seen).toHaveLength(kOutlineParts.length);
    expect(most).toBe(1);
    for (const outline of seen) {
      expect(outline.getAttribute("aria-hidden")).toBe("true");
      expect((outline as HTMLElement).inert).toBe(true);
      // Nothing a test or a screen looks up as a chat.
      expect(outline.querySelector(".vz-chat-view, .vz-chat-title, .vz-chat-pane, .vz-chat-new, [data-thread-id]")).toBeNull();
    }
    expect(held.some((part) => part.markdown)).toBe(true);
    // The long transcript goes through the virtual list: a window of it at
    // most (none here, where nothing has a size).
    const long = held.find((part) => part.virtual);
    expect(long).toBeDefined();
    expect(long!.rows).toBeLessThan(100);
  });

  it("is not laid out once a chat has been shown, and stops at the part a chat is shown during", async () => {
    const { markChatShown, warmChatScreen } = await import("./chat_warmup");
    const none = await watchOutlines(async () => {
      markChatShown();
      warmChatScreen();
      await frames(4);
    });
    expect(none).toHaveLength(0);

    vi.resetModules();
    const fresh = await import("./chat_warmup");
    const some = await watchOutlines(async () => {
      fresh.warmChatScreen();
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).not.toBeNull());
      fresh.markChatShown();
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).toBeNull());
      await frames(4);
    });
    expect(some).toHaveLength(1);
  });

  it("comes with the screen shown before any chat, sending no command of its own, and not with its second showing", async () => {
    const { default: ChatScreen } = await import("./ChatScreen");
    const bridge = chatBridge();
    const seen = await watchOutlines(async (seen) => {
      render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
      await screen.findByText("Open a chat from the history, or start a new one.");
      await waitFor(() => expect(seen.length).toBeGreaterThan(0));
      await waitFor(() => expect(document.querySelector(".vz-chat-warmup")).toBeNull());
      await frames(4);
      const laid = seen.length;
      cleanup();
      render(<ChatScreen client={new CommandClient(bridge)} workspaces={[]} />);
      await screen.findByText("Open a chat from the history, or start a new one.");
      await frames(4);
      expect(seen).toHaveLength(laid);
    });
    expect(seen.length).toBeGreaterThan(0);
    // The screens' reads only: no chat loaded, no models listed.
    expect(bridge.callsOf("load_chat_thread")).toHaveLength(0);
    expect(bridge.callsOf("list_chat_provider_models")).toHaveLength(0);
  });
});
