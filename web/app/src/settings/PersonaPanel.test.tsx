import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { PersonaPanel } from "./PersonaPanel";
import { endCall } from "./call_end";

const kPersona = {
  name: "Tavren",
  voice: "marin",
  tone: "direct",
  brevity: "brief",
  builderName: "",
  language: "",
  instructions: "",
  memoryEnabled: true,
  reflection: "review",
};

const kReviewFailure = "Tavren could not review that call. Nothing else was changed.";

// The persona's state as the core keeps it: two memories whose use is the
// entries joined by the separator line, counted in characters; a match
// finds the one entry that contains it.
class FakePersona {
  builder: string[] = [];
  notes: string[] = [];
  journal: unknown[] = [];
  persona: Record<string, unknown> = { ...kPersona };
  readOnly = false;
  problem: string | null = null;
  review = { enabled: false, pendingId: null as string | null, items: [] as unknown[], applied: 0, problem: null as string | null };

  view() {
    const file = (entries: string[], limit: number) => ({ entries, used: [...entries.join("\n§\n")].length, limit });
    return { builder: file(this.builder, 1375), notes: file(this.notes, 2200), journal: this.journal, problem: this.problem };
  }

  private entries(target: "builder" | "notes") {
    return target === "builder" ? this.builder : this.notes;
  }

  private find(target: "builder" | "notes", match: string) {
    const hits = this.entries(target).filter((entry) => entry.includes(match));
    if (hits.length === 0) commandError("memory_not_found", "No entry matches that.");
    if (hits.length > 1) commandError("memory_ambiguous", "More than one entry matches; be more specific.");
    return this.entries(target).indexOf(hits[0]!);
  }

  bridge() {
    const req = (args: Record<string, unknown>) => args.request as Record<string, never>;
    return new FakeBridge({
      tavren_persona_get: () => ({ persona: this.persona, readOnly: this.readOnly, problem: this.problem }),
      tavren_persona_update: (args) => {
        this.persona = req(args).persona;
        return { persona: this.persona, readOnly: false, problem: null };
      },
      tavren_memory_read: () => this.view(),
      tavren_memory_remember: (args) => {
        this.entries(req(args).target).push(req(args).text);
        return this.view();
      },
      tavren_memory_replace: (args) => {
        const { target, match, text } = req(args);
        this.entries(target)[this.find(target, match)] = text;
        return this.view();
      },
      tavren_memory_forget: (args) => {
        const { target, match } = req(args);
        const [forgot] = this.entries(target).splice(this.find(target, match), 1);
        return { forgot, memory: this.view() };
      },
      tavren_memory_forget_all: () => {
        this.builder = [];
        this.notes = [];
        this.journal = [];
        this.review = { ...this.review, pendingId: null, items: [] };
        return this.view();
      },
      tavren_memory_reveal: () => null,
      tavren_reflection_get: () => this.review,
      tavren_reflection_configure: (args) => {
        this.review = { ...this.review, enabled: req(args).enabled, pendingId: null, items: [] };
        return this.review;
      },
      tavren_reflection_cancel: () => {
        this.review = { ...this.review, pendingId: null, items: [] };
        return null;
      },
    });
  }
}

function show(core: FakePersona) {
  const bridge = core.bridge();
  render(<PersonaPanel client={new CommandClient(bridge)} />);
  return bridge;
}

const memoryOf = (title: string) => screen.getByRole("region", { name: title });
const entriesOf = (title: string) =>
  within(memoryOf(title))
    .queryAllByRole("listitem")
    .map((item) => item.querySelector(".vz-list-name")?.textContent);
const requests = (bridge: FakeBridge, command: string) => bridge.callsOf(command).map((call) => call.args.request);

describe("Tavren's memory", () => {
  it("remembers, replaces and forgets an entry of each memory and shows how full it is", async () => {
    const core = new FakePersona();
    core.notes = ["The build uses CMake"];
    const bridge = show(core);
    const about = await screen.findByRole("region", { name: "What Tavren knows about you" });
    expect(within(about).getByText("0 of 1375 characters used")).toBeTruthy();
    expect(within(memoryOf("Tavren's own notes")).getByText("20 of 2200 characters used")).toBeTruthy();

    fireEvent.change(within(about).getByRole("textbox", { name: "Remember in What Tavren knows about you" }), { target: { value: "Prefers tabs" } });
    fireEvent.click(within(about).getByRole("button", { name: "Remember" }));
    await waitFor(() => expect(entriesOf("What Tavren knows about you")).toEqual(["Prefers tabs"]));
    expect(within(about).getByText("12 of 1375 characters used")).toBeTruthy();

    fireEvent.click(within(about).getByRole("button", { name: "Replace" }));
    fireEvent.change(within(about).getByRole("textbox", { name: "New text" }), { target: { value: "Prefers spaces" } });
    fireEvent.click(within(about).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(entriesOf("What Tavren knows about you")).toEqual(["Prefers spaces"]));

    fireEvent.click(within(memoryOf("Tavren's own notes")).getByRole("button", { name: "Forget" }));
    await waitFor(() => expect(within(memoryOf("Tavren's own notes")).getByText("Nothing yet.")).toBeTruthy());
    expect([
      ...requests(bridge, "tavren_memory_remember"),
      ...requests(bridge, "tavren_memory_replace"),
      ...requests(bridge, "tavren_memory_forget"),
    ]).toEqual([
      { target: "builder", text: "Prefers tabs" },
      { target: "builder", match: "Prefers tabs", text: "Prefers spaces" },
      { target: "notes", match: "The build uses CMake" },
    ]);
  });

  it.each([
    ["memory_full", "That would put the memory file over its limit."],
    ["invalid_request", "The request is invalid."],
    ["internal_error", "Velmora could not save Tavren's memory."],
  ])("shows a refused remember (%s) as its sentence and keeps the text", async (code, sentence) => {
    const core = new FakePersona();
    const bridge = show(core);
    bridge.on("tavren_memory_remember", () => commandError(code, sentence));
    const field = await screen.findByRole("textbox", { name: "Remember in Tavren's own notes" });
    fireEvent.change(field, { target: { value: "A note" } });
    fireEvent.click(within(memoryOf("Tavren's own notes")).getByRole("button", { name: "Remember" }));
    expect((await screen.findByRole("alert")).textContent).toBe(sentence);
    expect((field as HTMLInputElement).value).toBe("A note");
  });

  it("finds an entry longer than a match may be by its first 300 characters", async () => {
    const core = new FakePersona();
    const long = `${"é".repeat(299)}👩‍💻 and more`;
    core.builder = [long];
    const bridge = show(core);
    fireEvent.click(await within(await screen.findByRole("region", { name: "What Tavren knows about you" })).findByRole("button", { name: "Forget" }));
    await waitFor(() => expect(entriesOf("What Tavren knows about you")).toEqual([]));
    expect(requests(bridge, "tavren_memory_forget")).toEqual([{ target: "builder", match: `${"é".repeat(299)}👩‍💻` }]);
  });

  it("forgets everything only from the confirmation, sends it once and shows the review it ended gone", async () => {
    const core = new FakePersona();
    core.builder = ["Prefers tabs"];
    core.review = { enabled: true, pendingId: "0190c4f2-5a3b-4c1d-8e9f-0000000000f1", items: [], applied: 0, problem: null };
    core.journal = [{ id: "0190c4f2-5a3b-4c1d-8e9f-000000000001", endedAt: "2026-12-29T10:00:00Z", builderTurns: 3, tools: [], summary: "Planned the release" }];
    const bridge = show(core);
    expect(await screen.findByRole("group", { name: "Proposed memory changes" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Forget everything" }));
    const dialog = screen.getByRole("alertdialog", { name: "Forget everything?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Keep memory" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(bridge.callsOf("tavren_memory_forget_all")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Forget everything" }));
    const confirm = within(screen.getByRole("alertdialog")).getByRole("button", { name: "Forget everything now" });
    fireEvent.click(confirm);
    fireEvent.click(confirm);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(requests(bridge, "tavren_memory_forget_all")).toEqual([{ confirmedByBuilder: true }]);
    expect(entriesOf("What Tavren knows about you")).toEqual([]);
    expect(screen.getByText("No calls recorded.")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("group", { name: "Proposed memory changes" })).toBeNull());
  });

  it("opens its folder, and says why when this system cannot", async () => {
    const bridge = show(new FakePersona());
    fireEvent.click(await screen.findByRole("button", { name: "Open folder" }));
    await waitFor(() => expect(bridge.callsOf("tavren_memory_reveal")).toHaveLength(1));
    expect(screen.queryByRole("alert")).toBeNull();
    bridge.on("tavren_memory_reveal", () => commandError("reveal_unavailable", "Revealing the folder isn't available on this system."));
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Revealing the folder isn't available on this system.");
  });

  it("lists the call journal newest first and shows the memory's problem", async () => {
    const core = new FakePersona();
    core.problem = "Couldn't read MEMORY.md.";
    core.journal = [
      { id: "0190c4f2-5a3b-4c1d-8e9f-000000000001", endedAt: "2026-12-28T09:00:00Z", builderTurns: 1, tools: [], summary: "First call" },
      { id: "0190c4f2-5a3b-4c1d-8e9f-000000000002", endedAt: "2026-12-29T09:00:00Z", workspace: "velmora", builderTurns: 4, tools: ["open_file"], summary: "Second call" },
    ];
    show(core);
    const journal = await screen.findByRole("region", { name: "Call journal" });
    expect(within(journal).getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      "Second call2026-12-29T09:00:00Z · velmora · 4 turns · tools: open_file",
      "First call2026-12-28T09:00:00Z · 1 turn",
    ]);
    expect(document.querySelector("[data-problem]")?.textContent).toBe("Couldn't read MEMORY.md.");
  });
});

describe("Tavren's settings", () => {
  it("saves the whole form as changed", async () => {
    const core = new FakePersona();
    const bridge = show(core);
    const form = await screen.findByRole("form", { name: "Tavren's settings" });
    fireEvent.change(within(form).getByRole("textbox", { name: "What Tavren calls you" }), { target: { value: "Sam" } });
    fireEvent.change(within(form).getByRole("combobox", { name: "Tone" }), { target: { value: "playful" } });
    fireEvent.click(within(form).getByRole("checkbox", { name: /Remember calls/ }));
    fireEvent.click(within(form).getByRole("button", { name: "Save Tavren's settings" }));
    expect(await within(form).findByText("Saved.")).toBeTruthy();
    expect(requests(bridge, "tavren_persona_update")).toEqual([
      { persona: { ...kPersona, builderName: "Sam", tone: "playful", memoryEnabled: false } },
    ]);
  });

  it.each([
    ["settings of a newer version", null, "Tavren's settings were saved by a newer version of the app and can't be changed here."],
    ["a folder it could not read", "Couldn't read Tavren's settings.", "Couldn't read Tavren's settings."],
  ])("cannot be changed with %s, and say why", async (_, problem, reason) => {
    const core = new FakePersona();
    core.readOnly = true;
    core.problem = problem;
    show(core);
    const form = await screen.findByRole("form", { name: "Tavren's settings" });
    expect(within(form).getByRole("status").textContent).toBe(reason);
    expect(within(form).getByRole("textbox", { name: "Name" }).matches(":disabled")).toBe(true);
    expect((within(form).getByRole("button", { name: "Save Tavren's settings" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("the call review", () => {
  const items = [
    { id: "0190c4f2-5a3b-4c1d-8e9f-0000000000a1", target: "builder", text: "Works on Velmora", forget: false },
    { id: "0190c4f2-5a3b-4c1d-8e9f-0000000000a2", target: "notes", text: "Old plan", forget: true },
  ];
  const pending = { enabled: true, pendingId: "0190c4f2-5a3b-4c1d-8e9f-0000000000f1", items, applied: 0, problem: null };

  it("is switched on and off", async () => {
    const bridge = show(new FakePersona());
    const box = (await screen.findByRole("checkbox", { name: "Review my calls for things to remember" })) as HTMLInputElement;
    fireEvent.click(box);
    await waitFor(() => expect(box.checked).toBe(true));
    fireEvent.click(box);
    await waitFor(() => expect(box.checked).toBe(false));
    expect(requests(bridge, "tavren_reflection_configure")).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it("keeps the proposed items the user chose, once every item is decided", async () => {
    const core = new FakePersona();
    core.review = { ...pending };
    const bridge = show(core);
    bridge.on("tavren_reflection_decide", () => {
      core.builder = ["Works on Velmora"];
      return { ...pending, pendingId: null, items: [], applied: 1 };
    });
    const group = await screen.findByRole("group", { name: "Proposed memory changes" });
    expect(within(group).getByText("Forget: Old plan")).toBeTruthy();
    const apply = within(group).getByRole("button", { name: "Apply my choices" }) as HTMLButtonElement;
    fireEvent.click(within(group).getAllByRole("radio", { name: "Keep" })[0]!);
    expect(apply.disabled).toBe(true);
    fireEvent.click(within(group).getAllByRole("radio", { name: "Drop" })[1]!);
    fireEvent.click(apply);
    fireEvent.click(apply);
    await waitFor(() => expect(screen.queryByRole("group", { name: "Proposed memory changes" })).toBeNull());
    expect(requests(bridge, "tavren_reflection_decide")).toEqual([{ pendingId: pending.pendingId, keep: [items[0]!.id] }]);
    await waitFor(() => expect(entriesOf("What Tavren knows about you")).toEqual(["Works on Velmora"]));
  });

  it("shows the journal entry and then the proposal of a call that ended on the page", async () => {
    const core = new FakePersona();
    core.review = { ...core.review, enabled: true };
    const bridge = core.bridge();
    let answer: (view: unknown) => void = () => {};
    bridge.on("tavren_journal_record", (args) => {
      const { entry } = args.request as { entry: Record<string, unknown> };
      core.journal = [{ id: "0190c4f2-5a3b-4c1d-8e9f-000000000003", ...entry, endedAt: "2026-12-29T09:00:00Z" }];
      return core.view();
    });
    bridge.on("tavren_reflection_start", () => new Promise((resolve) => (answer = resolve)));
    const client = new CommandClient(bridge);
    render(<PersonaPanel client={client} />);
    await screen.findByRole("checkbox", { name: "Review my calls for things to remember" });
    const call = { id: pending.pendingId, endedAt: "2026-12-29T09:00:00.000Z", builderTurns: 1, opening: "I work on Velmora", turns: [{ speaker: "builder" as const, text: "I work on Velmora" }] };
    const ending = endCall(client, call);
    const journal = await screen.findByRole("region", { name: "Call journal" });
    await within(journal).findByText("I work on Velmora");
    await screen.findByText("Tavren is reviewing the last call…");
    answer(pending);
    await ending;
    const group = await screen.findByRole("group", { name: "Proposed memory changes" });
    expect(within(group).getByText("Remember: Works on Velmora")).toBeTruthy();
    expect(screen.queryByText("Tavren is reviewing the last call…")).toBeNull();
  });

  it("is cancelled, and a refusal or a failed review is shown as its sentence", async () => {
    const core = new FakePersona();
    core.review = { ...pending, problem: kReviewFailure };
    const bridge = show(core);
    expect(await screen.findByText(kReviewFailure)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel review" }));
    await waitFor(() => expect(screen.queryByRole("group", { name: "Proposed memory changes" })).toBeNull());
    expect(bridge.callsOf("tavren_reflection_cancel")).toHaveLength(1);

    bridge.on("tavren_reflection_configure", () => {
      throw kReviewFailure;
    });
    fireEvent.click(screen.getByRole("checkbox", { name: "Review my calls for things to remember" }));
    expect((await screen.findByRole("alert")).textContent).toBe(kReviewFailure);
  });
});
