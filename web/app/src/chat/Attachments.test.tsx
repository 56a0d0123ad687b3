import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { kUnavailableMessage } from "../bridge/failure";
import { droppedPaths } from "./Attachments";
import { chatApi } from "./chat_api";
import { ChatRuns } from "./chat_runs";
import { ChatCopies } from "./chat_copies";
import { ChatView } from "./ChatView";
import { NativeFileDrops, kDropPairMs, kFileDropEvent } from "./native_drops";

const kThread = "0190c4f2-5a3b-7c1d-8e9f-000000000001";

function thread(provider = "claude") {
  return {
    schemaVersion: 1, revision: "0".repeat(64), id: kThread, placeCount: 0, provider, title: "Chat", items: [],
    mode: "readOnly", plan: false, plans: [], providerOptions: [], status: "idle",
    usage: { inputTokens: 0, outputTokens: 0, costUsd: 0 }, pinned: false, pendingApproval: null,
    createdAtUnixMs: 1, updatedAtUnixMs: 1,
  };
}

const view = (name: string, dir = false) => ({ resourceId: `0190c4f2-0000-5000-8000-${name.padStart(12, "0")}`, displayName: name, isDirectory: dir });

// A drop as the web view hands it over for files from another program: the
// URI list's type without its text.
function dropFiles(target: Element, types = ["text/uri-list", "text/html"]) {
  fireEvent.drop(target, { dataTransfer: { types, files: [], getData: () => "" } });
}

function show(bridge: FakeBridge) {
  const api = chatApi(new CommandClient(bridge));
  render(<ChatView api={api} runs={new ChatRuns(api)} copies={new ChatCopies()} threadId={kThread} onChanged={() => {}} onOpenLink={() => {}} />);
  return screen.findByRole("region", { name: "Chat" });
}

describe("attachments", () => {
  it("stages picked files, removes one, and sends the rest with the message", async () => {
    const bridge = new FakeBridge({
      load_chat_thread: () => thread(),
      pick_chat_attachments: () => [view("a.txt"), view("b.txt")],
      release_chat_attachment: () => null,
      start_chat_turn: () => commandErrorLike(),
    });
    const chat = await show(bridge);
    expect(chat.textContent).toContain("Files up to 10 MiB each");
    fireEvent.click(within(chat).getByRole("button", { name: "Attach files" }));
    const staged = await within(chat).findByRole("list", { name: "Staged attachments" });
    expect(within(staged).getAllByRole("listitem").map((li) => li.firstChild?.textContent)).toEqual(["a.txt", "b.txt"]);
    fireEvent.click(within(chat).getByRole("button", { name: "Remove a.txt" }));
    await waitFor(() => expect(within(staged).getAllByRole("listitem")).toHaveLength(1));
    expect(bridge.callsOf("pick_chat_attachments")[0]!.args.request).toEqual({ schemaVersion: 1, threadId: kThread, kind: "files" });
    expect(bridge.callsOf("release_chat_attachment")[0]!.args.request).toEqual({
      schemaVersion: 1, threadId: kThread, resourceId: view("a.txt").resourceId,
    });
    // Attachments alone can be sent.
    fireEvent.click(within(chat).getByRole("button", { name: "Send" }));
    await waitFor(() => expect(bridge.callsOf("start_chat_turn")).toHaveLength(1));
    expect(bridge.callsOf("start_chat_turn")[0]!.args.request).toMatchObject({ prompt: "", attachmentIds: [view("b.txt").resourceId] });
  });

  it("stages a pasted image as base64", async () => {
    const bridge = new FakeBridge({ load_chat_thread: () => thread("codex"), stage_chat_blob: () => view("shot.png") });
    const chat = await show(bridge);
    const image = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "shot.png", { type: "image/png" });
    fireEvent.paste(within(chat).getByRole("textbox", { name: "Message" }), { clipboardData: { files: [image] } });
    await within(chat).findByRole("button", { name: "Remove shot.png" });
    expect(bridge.callsOf("stage_chat_blob")[0]!.args.request).toEqual({
      schemaVersion: 1, threadId: kThread, displayName: "shot.png", mimeType: "image/png", dataBase64: "iVBORw==",
    });
  });

  it("says so when this build cannot stage attachments", async () => {
    const chat = await show(new FakeBridge({ load_chat_thread: () => thread(), list_chat_provider_models: () => ({ models: [] }) }));
    fireEvent.click(within(chat).getByRole("button", { name: "Attach folder" }));
    expect((await within(chat).findByRole("alert")).textContent).toBe(kUnavailableMessage);
  });

  it("is not offered for engines that do not read attachments", async () => {
    const chat = await show(new FakeBridge({ load_chat_thread: () => thread("opencode") }));
    expect(within(chat).queryByRole("button", { name: "Attach files" })).toBeNull();
  });

  it.each([
    ["the shell tells the paths after the page saw the drop", true],
    ["the shell told the paths before the page saw the drop", false],
  ])("stages dropped files by the paths %s", async (_, dropFirst) => {
    const bridge = new FakeBridge({
      load_chat_thread: () => thread(),
      stage_dropped_chat_attachments: () => [view("a.txt"), view("b c.md")],
    });
    const chat = await show(bridge);
    const composer = within(chat).getByRole("textbox", { name: "Message" });
    const told = { paths: ["/home/a/a.txt", "/home/a/b c.md"] };
    if (dropFirst) dropFiles(composer);
    bridge.emit(kFileDropEvent, told);
    if (!dropFirst) dropFiles(composer);
    await within(chat).findByRole("button", { name: "Remove b c.md" });
    expect(bridge.callsOf("stage_dropped_chat_attachments").map((call) => call.args.request)).toEqual([
      { schemaVersion: 1, threadId: kThread, paths: told.paths },
    ]);
    // A drag of text stages nothing, and the shell's word served one drop.
    dropFiles(composer, ["text/plain"]);
    dropFiles(composer);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(bridge.callsOf("stage_dropped_chat_attachments")).toHaveLength(1);
  });

  it("pairs a drop only with the shell's word of it", async () => {
    vi.useFakeTimers();
    try {
      let now = 1000;
      const listeners: ((payload: unknown) => void)[] = [];
      const drops = new NativeFileDrops(async (_, callback) => listeners.push(callback), () => now);
      const tell = (paths: unknown) => listeners.forEach((listener) => listener({ paths }));
      // Told too long before the drop: not this drop's.
      tell(["/old"]);
      now += kDropPairMs + 1;
      const late = drops.take();
      await vi.advanceTimersByTimeAsync(kDropPairMs + 1);
      expect(await late).toBeNull();
      // Nothing usable told: still waiting, then the next word serves it.
      const next = drops.take();
      tell([]);
      tell([3, ""]);
      tell(["/new"]);
      expect(await next).toEqual(["/new"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["local files", "file:///home/a/x.txt\r\nfile:///home/a/b%20c.md\r\n", ["/home/a/x.txt", "/home/a/b c.md"]],
    ["comments and other schemes are skipped", "# a comment\nhttps://example.com/x\nfile:///tmp/y", ["/tmp/y"]],
    ["a file on another host is skipped", "file://server/share/x", []],
  ])("reads a drop's paths: %s", (_, list, paths) => {
    expect(droppedPaths(list)).toEqual(paths);
  });
});

function commandErrorLike(): never {
  throw { code: "invalid_request", message: "The chat prompt is invalid." };
}
