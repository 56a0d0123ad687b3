import { describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { layoutOf, terminalTab } from "../../test/fake_layouts";
import { record } from "../../test/fake_notifications";
import { CommandClient } from "../bridge/command_client";
import { notificationSnapshot } from "../notifications/snapshot";
import { takePaneToFocus } from "../shell/window_requests";
import { openRecord } from "./open_record";

const kPane = "0190c4f2-5a3b-7c1d-8e9f-0000000000d1";
const [kEmpty, kHolding] = ["0190c4f2-5a3b-7c1d-8e9f-0000000000e1", "0190c4f2-5a3b-7c1d-8e9f-0000000000e2"];
const kAgent = "0190c4f2-5a3b-7c1d-8e9f-0000000000f1";
const kThread = "0190c4f2-5a3b-7c1d-8e9f-0000000000f2";

// Two stored layouts: the second holds the agent pane in its second tab.
function layouts() {
  return new FakeBridge({
    load_workspace_layout: (args) => {
      const workspaceId = (args.request as { workspaceId: string }).workspaceId;
      const tabs = workspaceId === kHolding ? [terminalTab(1, null), terminalTab(2, kPane)] : [terminalTab(3, null)];
      return { layout: layoutOf(workspaceId, tabs), recoveryNotices: [], readOnly: false };
    },
  });
}

const checked = (shape: Parameters<typeof record>[0]) => notificationSnapshot({
  schemaVersion: 1, revision: 1, records: [record(shape)], unreadCount: 1, openInputRequestCount: 0,
  authorization: "denied", preferences: { osNotificationsEnabled: false, finishSoundEnabled: false, inputRequestsEnabled: true },
  archiveReadOnly: false,
}).records[0]!;

describe("opening a notification's record", () => {
  it.each([
    ["a terminal goes to the workspace holding its pane", { source: "codeTerminal", targetId: kPane }, { kind: "workspace", workspaceId: kHolding }],
    ["a terminal no layout holds goes to Code", { source: "codeTerminal", targetId: "0190c4f2-5a3b-7c1d-8e9f-0000000000d9" }, { kind: "work", mode: "code" }],
    ["an Agent's chat goes to the Agents screen", { source: "agentChat", targetId: kThread, profileId: kAgent }, { kind: "work", mode: "agent" }],
    ["a chat goes to the Chat screen", { source: "codeThread" }, { kind: "work", mode: "chat" }],
    ["a task goes to Code", { source: "task" }, { kind: "work", mode: "code" }],
  ] as const)("%s", async (_, shape, screen) => {
    const navigate = vi.fn();
    await openRecord(new CommandClient(layouts()), checked({ at: 1, ...shape }), [kEmpty, kHolding], navigate);
    expect(navigate.mock.calls).toEqual([[screen]]);
  });

  it("asks the workspace to bring the terminal's pane forward", async () => {
    await openRecord(new CommandClient(layouts()), checked({ at: 1, source: "codeTerminal", targetId: kPane }), [kEmpty, kHolding], vi.fn());
    expect(takePaneToFocus(kHolding)).toBe(kPane);
    expect(takePaneToFocus(kHolding)).toBeNull();
  });

  it("opens the Agent's chat on the Agents screen", async () => {
    const client = new CommandClient(layouts());
    await openRecord(client, checked({ at: 1, source: "agentChat", targetId: kThread, profileId: kAgent }), [], vi.fn());
    const open = await import("../agents/agent_open");
    expect(open.openOfClient.get(client)).toBe(kAgent);
    expect(open.openChatOfAgent.get(kAgent)).toBe(kThread);
  });
});
