import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { findFileLinks, splitSpot } from "../shell/file_links";
import { onWorkTreeTouched } from "../shell/work_tree_signals";
import { Drafts, kDraftDelayMs, kDraftRetryMs } from "./drafts";
import { FilesCommands } from "./files_api";
import { FilesPane } from "./FilesPane";

const kWorkspace = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const kScope = "7b1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const kRevision = (n: number) => String(n).repeat(64).slice(0, 64);
const emptyDrafts = { schemaVersion: 1, revision: 0, files: [], readOnly: false };

afterEach(() => vi.useRealTimers());

describe("path-like words", () => {
  it.each([
    ["src/app.cpp", ["src/app.cpp"]],
    ["error in ./lib/x.ts:12:3", ["./lib/x.ts"]],
    ["see ~/notes.txt and ../README.md.", ["~/notes.txt", "../README.md"]],
    ["https://example.com/a/b.html", []],
    ["built /tmp/out/bin and Makefile", ["/tmp/out/bin"]],
    ["version 1.2 and x.y", ["x.y"]],
  ])("%j links %j", (line, links) => {
    expect(findFileLinks(line).map((link) => link.text)).toEqual(links);
  });
});

describe("a line after a path", () => {
  it.each([
    ["src/app.cpp:12: error: expected ';'", "src/app.cpp:12", { path: "src/app.cpp", line: 12 }],
    ["  at (lib/x.ts:40:7)", "lib/x.ts:40:7", { path: "lib/x.ts", line: 40, column: 7 }],
    ["FAILED tests/test_a.py:8.", "tests/test_a.py:8", { path: "tests/test_a.py", line: 8 }],
    ["see README.md: it says", "README.md", { path: "README.md" }],
    ["src/app.cpp:0", "src/app.cpp:0", { path: "src/app.cpp" }],
  ])("%j links %j, the file %j", (line, shown, spot) => {
    const [found] = findFileLinks(line);
    expect(found?.shown).toBe(shown);
    expect(line.slice(found!.start, found!.start + shown.length)).toBe(shown);
    expect(splitSpot(shown)).toEqual(spot);
  });
});

describe("the stored drafts", () => {
  it("are saved a moment after typing stops, and a failed save is tried again with the revision it named", async () => {
    vi.useFakeTimers();
    const saves: number[] = [];
    let fail = true;
    const bridge = new FakeBridge({
      save_files_drafts: (args) => {
        const request = args.request as { expectedRevision: number };
        saves.push(request.expectedRevision);
        if (fail) commandError("internal_error", "Velmora could not complete that operation.");
        return { ...emptyDrafts, revision: request.expectedRevision + 1 };
      },
      load_files_drafts: () => ({ ...emptyDrafts, revision: 4 }),
    });
    const states: (string | null)[] = [];
    const drafts = new Drafts(new FilesCommands(new CommandClient(bridge), kWorkspace), kScope, (state) => states.push(state.failure));
    await drafts.load();
    drafts.keep(["a.txt"], "one", kRevision(1));
    drafts.keep(["a.txt"], "one two", kRevision(1));
    await vi.advanceTimersByTimeAsync(kDraftDelayMs);
    expect(saves).toEqual([4]);
    expect(states.at(-1)).toMatch(/could not be kept/);
    fail = false;
    await vi.advanceTimersByTimeAsync(kDraftRetryMs);
    expect(saves).toEqual([4, 4]);
    expect(states.at(-1)).toBeNull();
    drafts.drop(["a.txt"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(saves).toEqual([4, 4, 5]);
    const last = bridge.callsOf("save_files_drafts").at(-1)!.args.request as { files: unknown[] };
    expect(last.files).toEqual([]);
  });

  it("that this build cannot read are never written over, and their message is shown with a way to copy the edits out", async () => {
    const bridge = new FakeBridge({
      ensure_files_resource: () => ({ schemaVersion: 1, resourceId: kScope, root: { entryId: "r", displayName: "w", kind: "directory" } }),
      list_files_directory: () => ({ schemaVersion: 1, resourceId: kScope, parentEntryId: "r", entries: [] }),
      load_files_drafts: () => ({ ...emptyDrafts, readOnly: true, recoveryMessage: "Saved Files drafts could not be read by this build. The original recovery data is preserved." }),
      close_files_resource: () => ({ closed: true }),
    });
    render(<FilesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} resourceId={kScope} />);
    expect(await screen.findByText(/could not be read by this build/)).toBeTruthy();
    expect(bridge.callsOf("save_files_drafts")).toHaveLength(0);
  });
});

describe("the tree by keyboard", () => {
  it("is one stop of the Tab key whose arrow keys move, open and close, and whose Enter opens a file", async () => {
    const entry = (entryId: string, displayName: string, kind: string) => ({ entryId, displayName, kind, byteSize: 1 });
    const listings: Record<string, object[]> = {
      r: [entry("src", "src", "directory"), entry("top", "top.txt", "file")],
      src: [entry("lib", "lib", "directory"), entry("a", "a.cpp", "file")],
      lib: [entry("b", "b.cpp", "file")],
    };
    const bridge = new FakeBridge({
      ensure_files_resource: () => ({ schemaVersion: 1, resourceId: kScope, root: { entryId: "r", displayName: "w", kind: "directory" } }),
      list_files_directory: (args) => {
        const parent = (args.request as { entryId: string }).entryId;
        return { schemaVersion: 1, resourceId: kScope, parentEntryId: parent, entries: listings[parent] };
      },
      load_files_drafts: () => emptyDrafts,
      read_files_text: () => ({ schemaVersion: 1, resourceId: kScope, entryId: "a", text: "int a;\n", revision: kRevision(1), encoding: "utf8", lineEnding: "lf", editable: true }),
      close_files_resource: () => ({ closed: true }),
    });
    render(<FilesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} resourceId={kScope} />);
    const tree = await screen.findByRole("tree", { name: "Files" });
    await screen.findByText("top.txt");
    expect(tree.tabIndex).toBe(0);
    expect([...tree.querySelectorAll("button, [tabindex]")]).toEqual([]);
    const active = () => document.getElementById(tree.getAttribute("aria-activedescendant") ?? "")?.dataset.path;
    const press = async (...keys: string[]) => {
      for (const key of keys) await act(async () => void fireEvent.keyDown(tree, { key }));
    };

    tree.focus();
    expect(active()).toBe("src");
    await press("ArrowRight");
    await screen.findByText("a.cpp");
    expect(screen.getByRole("treeitem", { name: "src" }).getAttribute("aria-expanded")).toBe("true");
    await press("ArrowRight", "ArrowRight");
    await screen.findByText("b.cpp");
    await press("ArrowRight");
    expect(active()).toBe("src/lib/b.cpp");
    expect(screen.getByRole("treeitem", { name: "b.cpp" }).getAttribute("aria-level")).toBe("3");
    await press("ArrowLeft");
    expect(active()).toBe("src/lib");
    await press("ArrowLeft");
    expect(screen.queryByText("b.cpp")).toBeNull();
    await press("ArrowDown");
    expect(active()).toBe("src/a.cpp");
    const place = screen.getByRole("treeitem", { name: "a.cpp" });
    expect([place.getAttribute("aria-posinset"), place.getAttribute("aria-setsize")]).toEqual(["2", "2"]);
    await press("Enter");
    expect(await screen.findByLabelText("Text of a.cpp")).toBeTruthy();
    await press("End", "ArrowUp", "Home");
    expect(active()).toBe("src");
  });
});

// A workspace with one file, a.txt, whose saves are refused unless they name
// the revision on disk.
function oneFile(first: { text: string; revision: string }) {
  const disk = { current: first };
  const textView = () => ({ schemaVersion: 1, resourceId: kScope, entryId: "f", ...disk.current, encoding: "utf8", lineEnding: "lf", editable: true });
  const bridge = new FakeBridge({
    ensure_files_resource: () => ({ schemaVersion: 1, resourceId: kScope, root: { entryId: "r", displayName: "w", kind: "directory" } }),
    list_files_directory: () => ({ schemaVersion: 1, resourceId: kScope, parentEntryId: "r", entries: [{ entryId: "f", displayName: "a.txt", kind: "file", byteSize: 4 }] }),
    load_files_drafts: () => emptyDrafts,
    save_files_drafts: (args) => ({ ...emptyDrafts, revision: (args.request as { expectedRevision: number }).expectedRevision + 1 }),
    read_files_text: textView,
    save_files_text: (args) => {
      const request = args.request as { expectedRevision: string; text: string };
      if (request.expectedRevision !== disk.current.revision) {
        commandError("files_revision_conflict", "The file changed on disk. Your draft is retained; reload the file before saving again.");
      }
      disk.current = { text: request.text, revision: kRevision(9) };
      return textView();
    },
    close_files_resource: () => ({ closed: true }),
  });
  return { bridge, disk };
}

const savedRevisions = (bridge: FakeBridge) =>
  bridge.callsOf("save_files_text").map((call) => (call.args.request as { expectedRevision: string }).expectedRevision);

describe("a save over a change on disk", () => {
  it("keeps the user's text once compared and asked, saved over the file as compared", async () => {
    const { bridge, disk } = oneFile({ text: "old\n", revision: kRevision(1) });
    const touched = vi.fn();
    const stop = onWorkTreeTouched(touched);
    render(<FilesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} resourceId={kScope} />);
    fireEvent.click(await screen.findByText("a.txt"));
    fireEvent.change(await screen.findByLabelText("Text of a.txt"), { target: { value: "mine\n" } });
    disk.current = { text: "theirs\n", revision: kRevision(2) };
    fireEvent.click(screen.getByText("Save"));
    expect(await screen.findByText(/The file changed on disk/)).toBeTruthy();
    // Save again is refused again: only a comparison offers to keep the text.
    expect(screen.queryByText("Keep mine")).toBeNull();
    fireEvent.click(screen.getByText("Compare"));
    expect(((await screen.findByLabelText("On disk: a.txt")) as HTMLTextAreaElement).value).toBe("theirs\n");

    // The question takes the focus; Escape cancels it and saves nothing.
    fireEvent.click(screen.getByText("Keep mine"));
    const question = screen.getByRole("alertdialog", { name: "Keep your text" });
    expect(question.textContent).toContain("The changes made to it on disk will be lost.");
    expect(document.activeElement).toBe(screen.getByText("Cancel"));
    fireEvent.keyDown(question, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(savedRevisions(bridge)).toEqual([kRevision(1)]);

    // Changed once more after the comparison: refused, and compared anew.
    disk.current = { text: "theirs again\n", revision: kRevision(3) };
    fireEvent.click(screen.getByText("Keep mine"));
    fireEvent.click(screen.getByText("Save mine"));
    await waitFor(() => expect((screen.getByLabelText("On disk: a.txt") as HTMLTextAreaElement).value).toBe("theirs again\n"));
    expect(disk.current.text).toBe("theirs again\n");
    expect(touched).not.toHaveBeenCalled();

    fireEvent.click(screen.getByText("Keep mine"));
    fireEvent.click(screen.getByText("Save mine"));
    await waitFor(() => expect(disk.current.text).toBe("mine\n"));
    expect(savedRevisions(bridge)).toEqual([kRevision(1), kRevision(2), kRevision(3)]);
    await waitFor(() => expect(screen.queryByLabelText("On disk: a.txt")).toBeNull());
    expect(screen.queryByText(/The file changed on disk/)).toBeNull();
    expect(screen.getByLabelText("Text of a.txt").closest("[data-unsaved]")).toBeNull();
    // The changes pane of the workspace hears of the save.
    expect(touched).toHaveBeenCalledWith(kWorkspace);
    stop();
  });

  it("asks before Reload drops unsaved text, and keeps it when the user cancels", async () => {
    const { bridge, disk } = oneFile({ text: "old\n", revision: kRevision(1) });
    render(<FilesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} resourceId={kScope} />);
    fireEvent.click(await screen.findByText("a.txt"));
    const text = (await screen.findByLabelText("Text of a.txt")) as HTMLTextAreaElement;
    fireEvent.change(text, { target: { value: "mine\n" } });
    disk.current = { text: "theirs\n", revision: kRevision(2) };
    fireEvent.click(screen.getByText("Save"));
    fireEvent.click(await screen.findByText("Reload"));
    const question = screen.getByRole("alertdialog", { name: "Reload the file" });
    expect(question.textContent).toBe("Reload a.txt from disk? Your unsaved edits will be lost.ReloadCancel");
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(text.value).toBe("mine\n");
    expect(bridge.callsOf("read_files_text")).toHaveLength(1);
  });

  it("keeps the user's text, then saves what was reloaded with the file's new revision", async () => {
    let disk = { text: "old\n", revision: kRevision(1) };
    const textView = () => ({ schemaVersion: 1, resourceId: kScope, entryId: "f", ...disk, encoding: "utf8", lineEnding: "lf", editable: true });
    const bridge = new FakeBridge({
      ensure_files_resource: () => ({ schemaVersion: 1, resourceId: kScope, root: { entryId: "r", displayName: "w", kind: "directory" } }),
      list_files_directory: () => ({ schemaVersion: 1, resourceId: kScope, parentEntryId: "r", entries: [{ entryId: "f", displayName: "a.txt", kind: "file", byteSize: 4 }] }),
      load_files_drafts: () => emptyDrafts,
      save_files_drafts: (args) => ({ ...emptyDrafts, revision: (args.request as { expectedRevision: number }).expectedRevision + 1 }),
      read_files_text: textView,
      save_files_text: (args) => {
        const request = args.request as { expectedRevision: string; text: string };
        if (request.expectedRevision !== disk.revision) {
          commandError("files_revision_conflict", "The file changed on disk. Your draft is retained; reload the file before saving again.");
        }
        disk = { text: request.text, revision: kRevision(3) };
        return textView();
      },
      close_files_resource: () => ({ closed: true }),
    });
    render(<FilesPane client={new CommandClient(bridge)} workspaceId={kWorkspace} resourceId={kScope} />);
    fireEvent.click(await screen.findByText("a.txt"));
    const text = (await screen.findByLabelText("Text of a.txt")) as HTMLTextAreaElement;
    fireEvent.change(text, { target: { value: "mine\n" } });
    disk = { text: "theirs\n", revision: kRevision(2) };
    fireEvent.click(screen.getByText("Save"));
    expect(await screen.findByText(/The file changed on disk/)).toBeTruthy();
    expect(text.value).toBe("mine\n");
    fireEvent.click(screen.getByText("Reload"));
    // The edit is unsaved: Reload asks first.
    expect(screen.getByRole("alertdialog").textContent).toContain("Your unsaved edits will be lost.");
    fireEvent.click(screen.getByText("Reload", { selector: "[data-action=confirmReload]" }));
    await waitFor(() => expect((screen.getByLabelText("Text of a.txt") as HTMLTextAreaElement).value).toBe("theirs\n"));
    fireEvent.change(screen.getByLabelText("Text of a.txt"), { target: { value: "theirs and mine\n" } });
    await act(async () => fireEvent.click(screen.getByText("Save")));
    await waitFor(() => expect(disk.text).toBe("theirs and mine\n"));
    const saves = bridge.callsOf("save_files_text").map((call) => (call.args.request as { expectedRevision: string }).expectedRevision);
    expect(saves).toEqual([kRevision(1), kRevision(2)]);
  });
});
