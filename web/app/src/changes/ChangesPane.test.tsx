import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { commitMessageRefusal, kCommitMessageRefusal, retryingBusy, workspacePath } from "./changes_api";
import { ChangesPane } from "./ChangesPane";
import { slugFits } from "./lanes_api";
import { LanesPanel } from "./LanesPanel";
import { whenWarmupsFree } from "../shared/warmup_hold";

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
