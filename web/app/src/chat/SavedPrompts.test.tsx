import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { PromptLibraryCommands } from "./saved_prompts";
import { SavedPrompts, insertAtCaret, kSearchDelayMs } from "./SavedPrompts";

type Prompt = { id: string; title: string; content: string; createdAtUnixMs: number; updatedAtUnixMs: number };

// The library as the core keeps it: a revision raised by every change, a
// change against another revision refused, the list newest first and
// filtered on title and text.
class FakeLibrary {
  revision = 0;
  prompts: Prompt[] = [];
  readOnly: string | null = null;
  private clock = 1;

  add(title: string, content: string) {
    const id = `0190c4f2-5a3b-4c1d-8e9f-${String(this.prompts.length + 1).padStart(12, "0")}`;
    this.prompts.push({ id, title, content, createdAtUnixMs: this.clock, updatedAtUnixMs: this.clock++ });
    this.revision += 1;
  }

  library(prompts: Prompt[]) {
    if (this.readOnly !== null) return { schemaVersion: 1, revision: 0, prompts: [], readOnly: true, recoveryMessage: this.readOnly };
    return { schemaVersion: 1, revision: this.revision, prompts, readOnly: false, recoveryMessage: null };
  }

  private check(request: Record<string, never>) {
    if (this.readOnly !== null) commandError("invalid_request", "Saved prompts are read-only; the original data is preserved.");
    if (request.expectedRevision !== this.revision) commandError("invalid_request", "Saved prompts changed. Reload before saving your draft.");
  }

  bridge() {
    const req = (args: Record<string, unknown>) => args.request as Record<string, never>;
    return new FakeBridge({
      list_prompts: (args) => {
        const query = (req(args).query as string).trim().toLowerCase();
        const kept = this.prompts.filter((p) => `${p.title}\n${p.content}`.toLowerCase().includes(query));
        return this.library(kept.sort((a, b) => b.updatedAtUnixMs - a.updatedAtUnixMs));
      },
      save_prompt: (args) => {
        const r = req(args);
        this.check(r);
        const stored = this.prompts.find((p) => p.id === r.id);
        if (stored) Object.assign(stored, { title: r.title, content: r.content, updatedAtUnixMs: this.clock++ });
        else this.add(r.title, r.content);
        if (stored) this.revision += 1;
        return this.library(this.prompts);
      },
      delete_prompt: (args) => {
        const r = req(args);
        this.check(r);
        this.prompts = this.prompts.filter((p) => p.id !== r.id);
        this.revision += 1;
        return this.library(this.prompts);
      },
    });
  }
}

// The composer's use of the list: a message field that prompts go into.
function Composer({ library, initial = "" }: { library: PromptLibraryCommands; initial?: string }) {
  const [text, setText] = useState(initial);
  const field = useRef<HTMLTextAreaElement>(null);
  return (
    <form onSubmit={(event) => event.preventDefault()}>
      <textarea ref={field} aria-label="Message" value={text} onChange={(event) => setText(event.target.value)} />
      <SavedPrompts library={library} text={text} onInsert={(content) => setText(insertAtCaret(field.current, text, content))} />
    </form>
  );
}

function open(core: FakeLibrary, initial = "") {
  const bridge = core.bridge();
  render(<Composer library={new PromptLibraryCommands(new CommandClient(bridge))} initial={initial} />);
  fireEvent.click(screen.getByRole("button", { name: "Saved prompts" }));
  return bridge;
}

const row = (id: string) => document.querySelector(`[data-prompt-id="${id}"]`) as HTMLElement;
const message = () => (screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value;

afterEach(() => vi.useRealTimers());

describe("the saved prompts of the composer", () => {
  it("take the focus when they open, on the search, and Escape gives it back to their button", () => {
    open(new FakeLibrary());
    expect(document.activeElement).toBe(screen.getByRole("searchbox", { name: "Search saved prompts" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Saved prompts" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Saved prompts" }));
  });

  it("sends the search as typed once the typing pauses, and shows the answer to it", async () => {
    const core = new FakeLibrary();
    core.add("Deploy notes", "ship it");
    core.add("Review", "look for the DEPendency");
    core.add("Other", "nothing");
    vi.useFakeTimers();
    const bridge = open(core);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(within(screen.getByRole("list", { name: "Saved prompt list" })).getAllByRole("listitem")).toHaveLength(3);
    const search = screen.getByRole("searchbox", { name: "Search saved prompts" });
    for (const typed of [" ", " d", " de", " dep "]) fireEvent.change(search, { target: { value: typed } });
    await act(() => vi.advanceTimersByTimeAsync(kSearchDelayMs - 1));
    expect(bridge.callsOf("list_prompts")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.callsOf("list_prompts").map((c) => c.args.request)).toEqual([
      { schemaVersion: 1, query: "" },
      { schemaVersion: 1, query: " dep " },
    ]);
    const titles = screen.getAllByRole("listitem").map((item) => item.querySelector(".vz-list-name")?.textContent);
    expect(titles).toEqual(["Review", "Deploy notes"]);
  });

  it("shows the answer to the newest search when an older one comes after it", async () => {
    const core = new FakeLibrary();
    core.add("Alpha", "a");
    core.add("Beta", "b");
    const bridge = open(core);
    await screen.findByText("Beta");
    const list = bridge.handlerOf("list_prompts");
    let answerSlow: () => void = () => {};
    bridge.on("list_prompts", (args) => {
      const answer = list(args);
      if ((args.request as { query: string }).query !== "al") return answer;
      return new Promise((resolve) => (answerSlow = () => resolve(answer)));
    });
    const search = screen.getByRole("searchbox", { name: "Search saved prompts" });
    fireEvent.change(search, { target: { value: "al" } });
    await waitFor(() => expect(bridge.callsOf("list_prompts")).toHaveLength(2));
    fireEvent.change(search, { target: { value: "be" } });
    await waitFor(() => expect(screen.queryByText("Alpha")).toBeNull());
    answerSlow();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByText("Alpha")).toBeNull();
    expect(screen.getByText("Beta")).toBeTruthy();
  });

  it("puts a prompt into the message at its caret", async () => {
    const core = new FakeLibrary();
    core.add("Greeting", "Hello there. ");
    open(core, "Start end");
    const field = screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
    field.setSelectionRange(6, 6);
    fireEvent.click(within(await screen.findByText("Greeting").then((e) => e.closest("li") as HTMLElement)).getByRole("button", { name: "Insert" }));
    expect(message()).toBe("Start Hello there. end");
  });

  it("saves the message as a prompt under a title once, however often the button is clicked", async () => {
    const core = new FakeLibrary();
    const bridge = open(core, "Summarise the diff.");
    fireEvent.click(await screen.findByRole("button", { name: "Save message as prompt" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Prompt title" }), { target: { value: "Summary" } });
    const save = screen.getByRole("button", { name: "Save prompt" });
    fireEvent.click(save);
    fireEvent.click(save);
    expect(await screen.findByText("Summary")).toBeTruthy();
    expect(bridge.callsOf("save_prompt").map((c) => c.args.request)).toEqual([
      { schemaVersion: 1, expectedRevision: 0, title: "Summary", content: "Summarise the diff." },
    ]);
    expect(screen.queryByRole("textbox", { name: "Prompt title" })).toBeNull();
  });

  // Clicks the row's action once no other action of the panel is out.
  async function clickWhenEnabled(id: string, name: string) {
    await waitFor(() => expect((within(row(id)).getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(row(id)).getByRole("button", { name }));
  }

  it("renames, edits and deletes a prompt against the library's revision", async () => {
    const core = new FakeLibrary();
    core.add("Old", "first text");
    const bridge = open(core);
    const id = core.prompts[0]!.id;
    fireEvent.click(within(await screen.findByText("Old").then((e) => e.closest("li") as HTMLElement)).getByRole("button", { name: "Rename" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Prompt title" }), { target: { value: "New" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Prompt title" }), { key: "Enter" });
    await screen.findByText("New");
    await clickWhenEnabled(id, "Edit");
    fireEvent.change(screen.getByRole("textbox", { name: "Prompt text" }), { target: { value: "second text" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByText("second text")).toBeTruthy();
    // The row's actions wait while the save is out.
    await clickWhenEnabled(id, "Delete");
    expect(bridge.callsOf("delete_prompt")).toEqual([]);
    fireEvent.click(within(row(id)).getByRole("button", { name: "Delete this prompt" }));
    expect(await screen.findByText("No saved prompts.")).toBeTruthy();
    expect([...bridge.callsOf("save_prompt"), ...bridge.callsOf("delete_prompt")].map((c) => c.args.request)).toEqual([
      { schemaVersion: 1, expectedRevision: 1, id, title: "New", content: "first text" },
      { schemaVersion: 1, expectedRevision: 2, id, title: "New", content: "second text" },
      { schemaVersion: 1, expectedRevision: 3, id },
    ]);
  });

  it("reads the list again when it changed meanwhile, says so and keeps what was typed", async () => {
    const core = new FakeLibrary();
    const bridge = open(core, "My draft");
    fireEvent.click(await screen.findByRole("button", { name: "Save message as prompt" }));
    core.add("From another window", "text");
    fireEvent.change(screen.getByRole("textbox", { name: "Prompt title" }), { target: { value: "Mine" } });
    fireEvent.click(screen.getByRole("button", { name: "Save prompt" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Saved prompts changed. Reload before saving your draft. The list was reloaded.");
    expect(screen.getByText("From another window")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Prompt title" }) as HTMLInputElement).value).toBe("Mine");
    fireEvent.click(screen.getByRole("button", { name: "Save prompt" }));
    await waitFor(() => expect(screen.getByText("Mine")).toBeTruthy());
    expect(bridge.callsOf("save_prompt").map((c) => (c.args.request as { expectedRevision: number }).expectedRevision)).toEqual([0, 1]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["a name taken", "A saved prompt already has that name."],
    ["a full library", "The saved prompt library is full."],
  ])("shows a refusal for %s as its sentence", async (_, sentence) => {
    const core = new FakeLibrary();
    const bridge = open(core, "text");
    bridge.on("save_prompt", () => commandError("invalid_request", sentence));
    fireEvent.click(await screen.findByRole("button", { name: "Save message as prompt" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Prompt title" }), { target: { value: "T" } });
    fireEvent.click(screen.getByRole("button", { name: "Save prompt" }));
    expect((await screen.findByRole("alert")).textContent).toBe(sentence);
  });

  it("shows a library it cannot change with its message and offers no save", async () => {
    const core = new FakeLibrary();
    core.readOnly = "Saved prompts need a newer Velmora build. The original data is preserved.";
    open(core, "text");
    expect(await screen.findByText(core.readOnly)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Save message as prompt" })).toBeNull();
  });
});
