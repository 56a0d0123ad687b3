import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { commitMessageRefusal, kCommitMessageRefusal, retryingBusy, workspacePath } from "./changes_api";
import { ChangesPane } from "./ChangesPane";
import { slugFits } from "./lanes_api";
import { LanesPanel } from "./LanesPanel";
import { whenWarmupsFree } from "../shared/warmup_hold";
import { workTreeTouched } from "../shell/work_tree_signals";
import { kRunCompleted, kSettleMs } from "./use_changes";

const kWorkspace = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

const view = (files: object[], extra: object = {}) => ({ isRepo: true, branch: "main", files, workspacePrefix: "", ...extra });
const file = (path: string, status: string, staged: boolean, unstaged: boolean) => ({ path, status, staged, unstaged });

describe("what the changes pane refuses before sending", () => {
  it.each([
    ["fix the parser", null],
    ["  \n\t ", kCommitMessageRefusal],
    ["x".repeat(8192), null],
    [` ${"x".repeat(8192)}\n`, null],
    ["x".repeat(8193), kCommitMessageRefusal],
    ["é".repeat(4097), kCommitMessageRefusal],
    ["line one\r\n\tline two", null],
    ["ring \u0007", kCommitMessageRefusal],
    ["next \u0085 line", kCommitMessageRefusal],
  ])("commit message %j", (message, refusal) => {
    expect(commitMessageRefusal(message)).toBe(refusal);
  });

  it.each([
    ["a", true],
    ["fix-42", true],
    ["a".repeat(48), true],
    ["a".repeat(49), false],
    ["", false],
    ["Fix", false],
    ["-fix", false],
    ["fix-", false],
    ["fix_it", false],
  ])("lane slug %j", (slug, fits) => {
    expect(slugFits(slug)).toBe(fits);
  });

  it.each([
    ["src/a.ts", "", "src/a.ts"],
    ["packages/app/src/a.ts", "packages/app/", "src/a.ts"],
    ["packages/lib/b.ts", "packages/app/", "../lib/b.ts"],
    ["README.md", "packages/app/", "../../README.md"],
  ])("repository path %s under %j shows as %s", (path, prefix, shown) => {
    expect(workspacePath(path, prefix)).toBe(shown);
  });
});

describe("a busy workspace", () => {
  it("is asked once more after a wait, and a second busy answer stands", async () => {
    const busy = { ok: false as const, failure: { kind: "error" as const, code: "workspace_changes_busy", message: "busy" } };
    const send = vi.fn().mockResolvedValueOnce(busy).mockResolvedValueOnce({ ok: true, value: 1 });
    expect(await retryingBusy(send, 1)).toEqual({ ok: true, value: 1 });
    const always = vi.fn().mockResolvedValue(busy);
    expect(await retryingBusy(always, 1)).toBe(busy);
    expect(always).toHaveBeenCalledTimes(2);
  });

  it("never shows the last view as fresh when the read fails", async () => {
    let answer: () => unknown = () => view([file("a.txt", "modified", false, true)]);
    const bridge = new FakeBridge({ read_workspace_changes: () => answer() });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("a.txt");
    answer = () => commandError("workspace_changes_busy", "A changes probe for this workspace is already running.");
    fireEvent.click(screen.getByText("Refresh"));
    expect(await screen.findByText(/These changes may be out of date\. A changes probe/, undefined, { timeout: 3000 })).toBeTruthy();
    expect(document.querySelector(".vz-changes")!.hasAttribute("data-stale")).toBe(true);
    expect(bridge.callsOf("read_workspace_changes")).toHaveLength(3);
  });
});

describe("the changes pane", () => {
  it("groups a file in both groups, stages the selection once however often it is pressed, and shows the reply", async () => {
    let release: (value: unknown) => void = () => {};
    const bridge = new FakeBridge({
      read_workspace_changes: () => view([file("a.txt", "modified", true, true), file("b.txt", "untracked", false, true)]),
      stage_workspace_changes: () => new Promise((done) => (release = done)),
    });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("b.txt");
    expect(document.querySelectorAll('[data-path="a.txt"]')).toHaveLength(2);
    fireEvent.click(screen.getByLabelText("Select b.txt"));
    // An untracked file can be staged but not discarded.
    expect(screen.getByText(/Untracked files cannot be discarded/)).toBeTruthy();
    expect((screen.getByText("Discard…") as HTMLButtonElement).disabled).toBe(true);
    const stage = screen.getByText("Stage") as HTMLButtonElement;
    fireEvent.click(stage);
    fireEvent.click(stage);
    expect(bridge.callsOf("stage_workspace_changes")).toHaveLength(1);
    expect((bridge.callsOf("stage_workspace_changes")[0]!.args.request as { paths: string[] }).paths).toEqual(["b.txt"]);
    await act(async () => release(view([file("a.txt", "modified", true, true), file("b.txt", "added", true, false)])));
    await waitFor(() => expect(document.querySelector('[data-group="staged"][data-path="b.txt"]')).not.toBeNull());
    // The write's reply is the view: no second read.
    expect(bridge.callsOf("read_workspace_changes")).toHaveLength(1);
  });

  it("asks before discarding, naming the files, and shows git's refusal beside the commit box", async () => {
    const bridge = new FakeBridge({
      read_workspace_changes: () => view([file("src/a.txt", "modified", false, true), file("c.txt", "modified", true, false)]),
      discard_workspace_changes: () => view([file("c.txt", "modified", true, false)]),
      commit_workspace_changes: () => commandError("git_failed", "Author identity unknown"),
    });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    fireEvent.click(await screen.findByLabelText("Select src/a.txt"));
    fireEvent.click(screen.getByText("Discard…"));
    expect(screen.getByRole("alertdialog").textContent).toContain("Discard the changes to src/a.txt?");
    expect(bridge.callsOf("discard_workspace_changes")).toHaveLength(0);
    fireEvent.click(screen.getByText("Discard"));
    await waitFor(() => expect(screen.queryByText("src/a.txt")).toBeNull());

    fireEvent.change(screen.getByLabelText("Commit message"), { target: { value: "bell \u0007" } });
    fireEvent.click(screen.getByText("Commit"));
    expect(screen.getByText(kCommitMessageRefusal)).toBeTruthy();
    expect(bridge.callsOf("commit_workspace_changes")).toHaveLength(0);
    fireEvent.change(screen.getByLabelText("Commit message"), { target: { value: "Add c" } });
    fireEvent.click(screen.getByText("Commit"));
    const failure = await screen.findByText("Author identity unknown");
    expect(failure.closest(".vz-commit")).not.toBeNull();
    expect((screen.getByLabelText("Commit message") as HTMLTextAreaElement).value).toBe("Add c");
  });
});

describe("the changes pane by keyboard", () => {
  it("keeps the focus on the list after Stage, and its Discard question takes the focus and closes on Escape", async () => {
    let release: (value: unknown) => void = () => {};
    const bridge = new FakeBridge({
      read_workspace_changes: () => view([file("a.txt", "modified", false, true), file("b.txt", "modified", false, true)]),
      stage_workspace_changes: () => new Promise((done) => (release = done)),
    });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    fireEvent.click(await screen.findByLabelText("Select a.txt"));

    const discard = screen.getByText("Discard…");
    fireEvent.click(discard);
    const question = screen.getByRole("alertdialog", { name: "Discard changes" });
    expect(document.activeElement).toBe(within(question).getByText("Cancel"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(discard);

    const stage = screen.getByText("Stage");
    stage.focus();
    fireEvent.click(stage);
    await act(async () => release(view([file("a.txt", "modified", true, false), file("b.txt", "modified", false, true)])));
    await waitFor(() => expect(document.activeElement).toBe(document.querySelector('[data-group="staged"][data-path="a.txt"] input')));
  });
});

describe("the other screens' warm-ups", () => {
  it("wait while the pane reads its changes and go on once the answer is drawn", async () => {
    let answer: (value: unknown) => void = () => {};
    const bridge = new FakeBridge({ read_workspace_changes: () => new Promise((done) => (answer = done)) });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("Reading changes…");
    const step = vi.fn();
    whenWarmupsFree(step);
    await new Promise((done) => setTimeout(done, 50));
    expect(step).not.toHaveBeenCalled();
    answer(view([file("a.txt", "modified", false, true)]));
    await screen.findByText("a.txt");
    await waitFor(() => expect(step).toHaveBeenCalledOnce());
  });
});

describe("a long list of changes", () => {
  afterEach(() => vi.restoreAllMocks());

  it("draws only the rows in sight, and a selection outlives a reply only for files it still lists, in the view's order", async () => {
    const many = Array.from({ length: 10000 }, (_, i) => file(`gen/f${String(i).padStart(5, "0")}.txt`, "untracked", false, true));
    let files = [file("a.txt", "modified", false, true), file("c.txt", "modified", true, true), ...many];
    const bridge = new FakeBridge({
      read_workspace_changes: () => view(files),
      stage_workspace_changes: () => view(files),
    });
    // The page has no layout here: the list is given a height to fill.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("a.txt");
    expect(document.querySelector('[data-group="unstaged"].vz-changes-heading')!.textContent).toBe("Changes 10002");
    expect(document.querySelectorAll(".vz-changes-file").length).toBeLessThan(100);

    fireEvent.click(screen.getByLabelText("Select gen/f00001.txt"));
    fireEvent.click(document.querySelector<HTMLInputElement>('[data-group="unstaged"][data-path="c.txt"] input')!);
    fireEvent.click(screen.getByLabelText("Select a.txt"));
    fireEvent.click(screen.getByText("Stage"));
    await waitFor(() => expect(bridge.callsOf("stage_workspace_changes")).toHaveLength(1));
    expect((bridge.callsOf("stage_workspace_changes")[0]!.args.request as { paths: string[] }).paths).toEqual(["a.txt", "c.txt", "gen/f00001.txt"]);

    files = files.filter((f) => f.path !== "a.txt");
    // A press while the staging is still out would be ignored.
    await waitFor(() => expect((screen.getByText("Refresh") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText("Refresh"));
    await waitFor(() => expect(screen.queryByText("a.txt")).toBeNull());
    await waitFor(() => expect((screen.getByText("Stage") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText("Stage"));
    await waitFor(() => expect(bridge.callsOf("stage_workspace_changes")).toHaveLength(2));
    expect((bridge.callsOf("stage_workspace_changes")[1]!.args.request as { paths: string[] }).paths).toEqual(["c.txt", "gen/f00001.txt"]);
  });
});

describe("the lanes", () => {
  it("refuse a slug against the rule, create one, and show a removal's refusal as it stands", async () => {
    const lanes: object[] = [];
    const changed = vi.fn();
    const bridge = new FakeBridge({
      list_manual_worktrees: () => ({ schemaVersion: 1, lanes, externalCount: 2 }),
      create_manual_worktree: (args) => {
        const slug = (args.request as { slug: string }).slug;
        lanes.push({ id: "5b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", slug, branch: `zenth/${slug}`, status: "ready", workspaceId: kWorkspace });
        return { schemaVersion: 1, lanes, externalCount: 2 };
      },
      remove_manual_worktree: () => {
        throw "This worktree has a retained terminal session. Keep it and remove it from the workspace list instead.";
      },
    });
    render(<LanesPanel client={new CommandClient(bridge)} workspaceId={kWorkspace} onWorkspacesChanged={changed} />);
    expect(await screen.findByText("2 other worktrees of this repository are not a lane.")).toBeTruthy();
    const name = screen.getByLabelText("New lane name");
    fireEvent.change(name, { target: { value: "Fix-" } });
    expect(screen.getByText("Use 1–48 lowercase letters, numbers, and interior hyphens.")).toBeTruthy();
    expect((screen.getByText("Create lane") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(name.closest("form")!);
    expect(bridge.callsOf("create_manual_worktree")).toHaveLength(0);
    fireEvent.change(name, { target: { value: "fix-1" } });
    fireEvent.click(screen.getByText("Create lane"));
    expect(await screen.findByText("zenth/fix-1")).toBeTruthy();
    expect(changed).toHaveBeenCalledTimes(1);
    // The question takes the focus, on Cancel; Escape closes it.
    fireEvent.click(screen.getByText("Remove…"));
    expect(document.activeElement).toBe(screen.getByText("Cancel"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(screen.getByText("Remove…"));
    fireEvent.click(screen.getByText("Remove…"));
    fireEvent.click(screen.getByText("Remove"));
    expect(await screen.findByText(/retained terminal session/)).toBeTruthy();
    expect(changed).toHaveBeenCalledTimes(1);
  });
});

const diffOf = (text: string) => ({
  lines: [
    { kind: "hunk", oldNumber: null, newNumber: null, text: "@@ -1 +1 @@" },
    { kind: "added", oldNumber: null, newNumber: 1, text },
  ],
  truncated: false,
});

const diffTexts = () => [...document.querySelectorAll(".vz-diff-line .vz-diff-text")].map((line) => line.textContent);

describe("the diff shown", () => {
  it("is always the named file's: another file's answer is never shown under its name, and it says it is reading", async () => {
    const answers = new Map<string, (value: unknown) => void>();
    const bridge = new FakeBridge({
      read_workspace_changes: () => view([file("a.txt", "modified", false, true), file("b.txt", "modified", false, true)]),
      read_workspace_file_diff: (args) => new Promise((done) => answers.set((args.request as { path: string }).path, done)),
    });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    fireEvent.click(await screen.findByText("a.txt"));
    expect(await screen.findByText("Reading the diff of a.txt…")).toBeTruthy();
    await act(async () => answers.get("a.txt")!(diffOf("from a")));
    await waitFor(() => expect(diffTexts()).toEqual(["@@ -1 +1 @@", "from a"]));

    // b is picked: a's diff goes at once, and b's title shows over nothing
    // but the note that it is being read.
    fireEvent.click(screen.getByText("b.txt"));
    expect(diffTexts()).toEqual([]);
    expect(screen.queryByLabelText("Diff of a.txt")).toBeNull();
    expect(screen.getByText("Reading the diff of b.txt…")).toBeTruthy();

    // a is read again and b picked before either answers: a's late answer
    // is dropped.
    fireEvent.click(screen.getByText("a.txt"));
    fireEvent.click(screen.getByText("b.txt"));
    await act(async () => answers.get("a.txt")!(diffOf("late a")));
    expect(diffTexts()).toEqual([]);
    await act(async () => answers.get("b.txt")!(diffOf("from b")));
    await waitFor(() => expect(diffTexts()).toEqual(["@@ -1 +1 @@", "from b"]));
    expect(screen.getByLabelText("Diff of b.txt")).toBeTruthy();
    expect(screen.queryByText(/Reading the diff/)).toBeNull();
  });
});

describe("a merge that stopped on conflicts", () => {
  const conflicted = view([file("src/both.txt", "conflicted", false, true), file("new.txt", "untracked", false, true), file("a.txt", "modified", true, false)]);
  const marked = { lines: [{ kind: "added", oldNumber: null, newNumber: 1, text: "<<<<<<< HEAD" }, { kind: "added", oldNumber: null, newNumber: 2, text: "=======" }, { kind: "added", oldNumber: null, newNumber: 3, text: ">>>>>>> topic" }], truncated: false };
  const resolved = { lines: [{ kind: "added", oldNumber: null, newNumber: 1, text: "both sides" }, { kind: "added", oldNumber: null, newNumber: 2, text: "=======" }], truncated: false };

  it("names the conflict with git's letter, says a merge is in progress, and asks before staging a file with markers", async () => {
    let diff: unknown = marked;
    const bridge = new FakeBridge({
      read_workspace_changes: () => conflicted,
      read_workspace_file_diff: () => diff,
      stage_workspace_changes: () => conflicted,
    });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("src/both.txt");
    const letter = (path: string) => document.querySelector(`[data-path="${path}"] .vz-changes-status`)!;
    expect(letter("src/both.txt").textContent).toBe("U");
    expect(letter("src/both.txt").getAttribute("title")).toBe("Conflict: not merged");
    expect(letter("new.txt").textContent).toBe("?");
    expect(screen.getByText("A merge is in progress: 1 file has conflicts. Resolve them, stage the files and commit to finish it.")).toBeTruthy();

    fireEvent.click(screen.getByLabelText("Select src/both.txt"));
    fireEvent.click(screen.getByText("Stage"));
    const question = await screen.findByRole("alertdialog", { name: "Stage conflicts" });
    expect(question.textContent).toContain("src/both.txt still holds conflict markers");
    expect(document.activeElement).toBe(screen.getByText("Cancel"));
    // Escape leaves it unstaged.
    fireEvent.keyDown(question, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(bridge.callsOf("stage_workspace_changes")).toHaveLength(0);

    fireEvent.click(screen.getByText("Stage"));
    fireEvent.click(await screen.findByText("Stage anyway"));
    await waitFor(() => expect(bridge.callsOf("stage_workspace_changes")).toHaveLength(1));

    // Once resolved (an "=======" alone is a heading's underline), it stages
    // without a question; so does a file that is no conflict.
    diff = resolved;
    await waitFor(() => expect((screen.getByText("Stage") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText("Stage"));
    await waitFor(() => expect(bridge.callsOf("stage_workspace_changes")).toHaveLength(2));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.queryByText(/A merge is in progress/)).toBeTruthy();
  });

  it("asks before Stage all too, and says nothing of a merge without conflicts", async () => {
    const bridge = new FakeBridge({
      read_workspace_changes: () => conflicted,
      read_workspace_file_diff: () => ({ ...resolved, truncated: true }),
      stage_all_workspace_changes: () => view([file("a.txt", "modified", true, false)]),
    });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    fireEvent.click(await screen.findByText("Stage all", { selector: "button" }));
    // A diff cut at its cap may hold markers further down.
    fireEvent.click(await screen.findByText("Stage anyway"));
    await waitFor(() => expect(bridge.callsOf("stage_all_workspace_changes")).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText(/A merge is in progress/)).toBeNull());
  });
});

describe("the pane follows the work tree", () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  // A core whose watch answers when the test says so.
  function watchedCore() {
    const waits: ((answer: unknown) => void)[] = [];
    let files = [file("a.txt", "modified", false, true)];
    const bridge = new FakeBridge({
      read_workspace_changes: () => view(files),
      wait_workspace_changes: () => new Promise((done) => waits.push(done)),
    });
    const reads = () => bridge.callsOf("read_workspace_changes").length;
    const answerWait = async (generation: number, watching = true) => {
      await waitFor(() => expect(waits.length).toBeGreaterThan(0));
      await act(async () => waits.shift()!({ generation, watching }));
    };
    return { bridge, reads, answerWait, setFiles: (next: typeof files) => (files = next) };
  }

  it("reads again soon after word of a change in its workspace, once for a burst, and never for another workspace's", async () => {
    const core = watchedCore();
    render(<ChangesPane client={new CommandClient(core.bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("a.txt");
    expect(core.reads()).toBe(1);

    workTreeTouched("5b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    core.setFiles([file("a.txt", "modified", false, true), file("saved.txt", "untracked", false, true)]);
    workTreeTouched(kWorkspace);
    workTreeTouched(kWorkspace);
    workTreeTouched(kWorkspace);
    expect(await screen.findByText("saved.txt", undefined, { timeout: 2000 })).toBeTruthy();
    await new Promise((done) => setTimeout(done, kSettleMs * 2));
    expect(core.reads()).toBe(2);

    // A task run of this workspace that ended; one of another does nothing.
    core.bridge.emit(kRunCompleted, { workspace: "5b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", sourceWorkspace: "5b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" });
    core.bridge.emit(kRunCompleted, { workspace: kWorkspace, sourceWorkspace: kWorkspace });
    await waitFor(() => expect(core.reads()).toBe(3), { timeout: 2000 });

    // The core's watch: its first answer is where it starts, each later
    // generation a change.
    await core.answerWait(1);
    await new Promise((done) => setTimeout(done, kSettleMs * 2));
    expect(core.reads()).toBe(3);
    await core.answerWait(2);
    await waitFor(() => expect(core.reads()).toBe(4), { timeout: 2000 });
    expect((core.bridge.callsOf("wait_workspace_changes").at(-1)!.args.request as { generation: number }).generation).toBe(2);
  });

  it("reads quietly, holding no control back, and never shows an older read's answer over a write's", async () => {
    let answerRead: (value: unknown) => void = () => {};
    let reads = 0;
    const bridge = new FakeBridge({
      read_workspace_changes: () => (++reads === 1 ? view([file("a.txt", "modified", false, true)]) : new Promise((done) => (answerRead = done))),
      stage_workspace_changes: () => view([file("a.txt", "modified", true, false)]),
      wait_workspace_changes: () => new Promise(() => {}),
    });
    render(<ChangesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    fireEvent.click(await screen.findByLabelText("Select a.txt"));
    workTreeTouched(kWorkspace);
    await waitFor(() => expect(reads).toBe(2), { timeout: 2000 });
    expect(screen.queryByRole("status")).toBeNull();
    const stage = screen.getByText("Stage") as HTMLButtonElement;
    expect(stage.disabled).toBe(false);
    fireEvent.click(stage);
    await waitFor(() => expect(document.querySelector('[data-group="staged"][data-path="a.txt"]')).not.toBeNull());
    await act(async () => answerRead(view([file("a.txt", "modified", false, true)])));
    expect(document.querySelector('[data-group="staged"][data-path="a.txt"]')).not.toBeNull();
    expect(document.querySelector('[data-group="unstaged"][data-path="a.txt"]')).toBeNull();
  });

  it("reads nothing while the window is hidden, and reads once when it shows again", async () => {
    const core = watchedCore();
    const hidden = vi.spyOn(document, "hidden", "get").mockReturnValue(false);
    render(<ChangesPane client={new CommandClient(core.bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("a.txt");
    hidden.mockReturnValue(true);
    workTreeTouched(kWorkspace);
    workTreeTouched(kWorkspace);
    await new Promise((done) => setTimeout(done, kSettleMs * 3));
    expect(core.reads()).toBe(1);
    hidden.mockReturnValue(false);
    document.dispatchEvent(new Event("visibilitychange"));
    await waitFor(() => expect(core.reads()).toBe(2), { timeout: 2000 });
    await new Promise((done) => setTimeout(done, kSettleMs * 2));
    expect(core.reads()).toBe(2);
  });

  it("stops waiting on a tree the core does not watch, and on a pane that closed", async () => {
    const core = watchedCore();
    const { unmount } = render(<ChangesPane client={new CommandClient(core.bridge)} workspaceId={kWorkspace} onClose={() => {}} onWorkspacesChanged={() => {}} />);
    await screen.findByText("a.txt");
    await core.answerWait(1, false);
    await new Promise((done) => setTimeout(done, kSettleMs));
    expect(core.bridge.callsOf("wait_workspace_changes")).toHaveLength(1);
    unmount();
    workTreeTouched(kWorkspace);
    await new Promise((done) => setTimeout(done, kSettleMs * 2));
    expect(core.reads()).toBe(1);
  });
});
