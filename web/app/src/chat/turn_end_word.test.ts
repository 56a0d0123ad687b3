import { afterEach, describe, expect, it } from "vitest";

import { onWorkTreeTouched } from "../shell/work_tree_signals";
import type { ChatApi } from "./chat_api";
import { ChatRuns } from "./chat_runs";
import type { ChatThread } from "./chat_types";

const kWorkspace = "8a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

let stop = () => {};
afterEach(() => stop());

// A core whose turn ends with the first read of its updates.
const endingApi = { updates: async () => ({ ok: true, value: { resyncRequired: false, events: [{ sequence: 1, kind: "finished", ok: true }], nextSequence: 2, revision: "2" } }) } as unknown as ChatApi;

const thread = (workspaceId?: string) => ({ id: crypto.randomUUID(), items: [], status: "running", ...(workspaceId ? { workspaceId } : {}) }) as unknown as ChatThread;

describe("a followed turn that ends", () => {
  it.each([
    ["in a workspace tells its changes pane", kWorkspace, [kWorkspace]],
    ["in no workspace tells nobody", undefined, []],
  ])("%s", async (_, workspaceId, told) => {
    const heard: string[] = [];
    stop = onWorkTreeTouched((touched) => heard.push(touched));
    const runs = new ChatRuns(endingApi);
    const followed = thread(workspaceId);
    const ended = new Promise<void>((done) => runs.subscribe(followed.id, (turn) => turn.ended !== null && done()));
    runs.follow(crypto.randomUUID(), followed);
    await ended;
    expect(heard).toEqual(told);
  });
});
