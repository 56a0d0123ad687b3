import { render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { FakeTerminals, FakeView, fakeViews } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { onWorkTreeTouched } from "../shell/work_tree_signals";
import type { TerminalOwner } from "./terminal_commands";
import { createXtermView, isCommandEnd } from "./terminal_view";
import { TerminalPane } from "./TerminalPane";

const kWorkspace = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

describe("the shell integration's marks", () => {
  it.each([
    ["D", true],
    ["D;0", true],
    ["D;1;token", true],
    ["A;token", false],
    ["C;token", false],
    ["Dx", false],
    ["", false],
  ])("%j is a command's end: %s", (data, ended) => {
    expect(isCommandEnd(data)).toBe(ended);
  });

  it("are heard from what the screen parses, across chunks, and nothing else is", async () => {
    const view = createXtermView();
    const ended = vi.fn();
    view.onCommandEnd!(ended);
    const parsed = (bytes: string) => new Promise<void>((done) => view.write(bytes, done));
    await parsed("$ make\r\n\x1b]133;C;tok\x1b\\building\r\n");
    expect(ended).not.toHaveBeenCalled();
    await parsed("done\r\n\x1b]133;D;0;t");
    await parsed("ok\x1b\\\x1b]133;A;tok\x1b\\$ ");
    expect(ended).toHaveBeenCalledOnce();
    view.dispose();
  });
});

describe("a command that ended in a terminal", () => {
  it.each<[string, TerminalOwner, string[]]>([
    ["a workspace's shell", { kind: "workspace", workspaceId: kWorkspace, profile: { kind: "default" } }, [kWorkspace]],
    ["a workspace launch's seat", { kind: "workspaceLaunch", workspaceId: kWorkspace, paneId: "p", engine: "codex" }, [kWorkspace]],
    ["an Agent's own terminal", { kind: "agent", agentId: "a", paneId: "p" }, []],
  ])("in %s tells the workspace's changes pane: %j", async (_, owner, told) => {
    const terminals = new FakeTerminals();
    const bridge = new FakeBridge();
    terminals.install(bridge);
    const heard: string[] = [];
    const stop = onWorkTreeTouched((workspaceId) => heard.push(workspaceId));
    const session = crypto.randomUUID();
    render(<TerminalPane client={new CommandClient(bridge)} sessionId={session} owner={owner} focused={false} onFocus={() => {}} onRestart={() => {}} createView={fakeViews} />);
    await waitFor(() => expect(terminals.terminals.has(session)).toBe(true));
    FakeView.made.at(-1)!.endCommand();
    expect(heard).toEqual(told);
    stop();
  });
});
