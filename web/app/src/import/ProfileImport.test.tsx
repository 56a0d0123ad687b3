import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { kDisabledMigration } from "../../test/migration_views";
import { CommandClient } from "../bridge/command_client";
import { kUnreadableReplyMessage } from "../bridge/failure";
import { ImportSettings } from "./ImportSettings";
import { kSkipSentences } from "./report_text";

const kFingerprint = "3f".repeat(32);
const kFailed = "Import could not complete. Original source files remain unchanged. Choose the folder again to retry.";

function source(outcome: string, seen: number, imported: number, reasons: [string, number][] = []) {
  const skipped = reasons.reduce((sum, [, times]) => sum + times, 0);
  return {
    outcome,
    sourceBytes: outcome === "missing" ? 0 : 4096,
    rowsSeen: seen,
    rowsImported: imported,
    rowsSkipped: skipped,
    reasons: reasons.map(([reason, times]) => ({ reason, count: times })),
  };
}

const kMissing = source("missing", 0, 0);

function report(members: object = {}) {
  return {
    reportVersion: 1,
    fingerprint: kFingerprint,
    disposition: "planned",
    agents: source("loaded", 2, 2),
    workspaces: source("loaded", 2, 2),
    routines: kMissing,
    chats: kMissing,
    implicitPlaceCount: 0,
    overdueRoutinesPaused: 0,
    ...members,
  };
}

const kPlaces = [
  { importId: "9b1d3c58-6a3e-4f0a-8a57-2a1c0e4d5f60", displayName: "p0" },
  { importId: "9b1d3c58-6a3e-4f0a-8a57-2a1c0e4d5f61", displayName: "Legacy Place" },
];

const kAgents = [
  { importId: "5c2a1e40-7b3f-4d18-9e6a-0f1b2c3d4e50", name: "Ada" },
  { importId: "5c2a1e40-7b3f-4d18-9e6a-0f1b2c3d4e51", name: "Scout" },
];

function preview(previewId: string, reportMembers: object = {}, applied = false) {
  return { previewId, report: report(reportMembers), places: kPlaces, applied, agents: applied ? [] : kAgents };
}

// Every reason of the twelve, spread over the sources as the planner counts
// them: routines and chats salvaged, the Agents file rejected whole.
const kEveryReason = {
  agents: source("rejected", 0, 0, [["limit-exceeded", 1]]),
  workspaces: source("salvaged", 6, 2, [["invalid-json", 1], ["unsafe-path", 2], ["unsupported-location", 1]]),
  routines: source("salvaged", 9, 3, [
    ["invalid-shape", 1],
    ["invalid-id", 1],
    ["duplicate-source-id", 1],
    ["invalid-timestamp", 1],
    ["missing-owner", 1],
    ["id-collision", 1],
  ]),
  chats: source("salvaged", 5, 2, [["unknown-enum", 2], ["missing-routine", 1]]),
  implicitPlaceCount: 1,
  overdueRoutinesPaused: 2,
};

// A core whose picks answer `picks` in turn; the apply answers the pending
// preview applied, as the core does, or `applyFails`.
function core(picks: unknown[], applyFails: (() => unknown) | null = null) {
  let pending: { previewId: string } | null = null;
  return new FakeBridge({
    legacy_import_pick: () => {
      const next = picks.shift();
      if (typeof next === "function") return next();
      pending = next as { previewId: string } | null;
      return next;
    },
    legacy_import_apply: (args) => {
      if (applyFails) return applyFails();
      const { previewId } = args.request as { previewId: string };
      if (pending === null || pending.previewId !== previewId) return commandError("legacy_import_failed", kFailed);
      return { ...pending, applied: true };
    },
    legacy_swift_migration_status: () => kDisabledMigration,
  });
}

function show(bridge: FakeBridge) {
  render(<ImportSettings client={new CommandClient(bridge)} />);
}

async function pick() {
  fireEvent.click(await screen.findByRole("button", { name: "Import from a profile folder…" }));
}

const added = () => within(screen.getByRole("list", { name: "Added" })).getAllByRole("listitem").map((item) => item.textContent);

describe("the profile folder import", () => {
  it("previews what the folder adds, imports it on Import and shows the report", async () => {
    const bridge = core([preview("11111111-1111-4111-8111-111111111111", { routines: source("loaded", 3, 3), overdueRoutinesPaused: 1 })]);
    show(bridge);
    await pick();
    const shown = await screen.findByRole("region", { name: "Import preview" });
    expect(added()).toEqual(["2 Agents", "3 routines (1 overdue routine paused)", "0 chats", "2 places"]);
    expect(within(shown).getAllByRole("listitem").filter((item) => item.closest('[aria-label="Agents"]')).map((item) => item.textContent)).toEqual(["Ada", "Scout"]);
    expect(within(shown).getByRole("list", { name: "Places" }).textContent).toBe("p0Legacy Place");
    expect(within(shown).getByText("Not in the folder: chats.json.")).toBeTruthy();
    expect(bridge.callsOf("legacy_import_apply")).toEqual([]);

    fireEvent.click(within(shown).getByRole("button", { name: "Import" }));
    const imported = await screen.findByRole("status", { name: "Import report" });
    expect(within(imported).getByText("Imported")).toBeTruthy();
    expect(bridge.callsOf("legacy_import_apply").map((call) => call.args.request)).toEqual([
      { schemaVersion: 1, previewId: "11111111-1111-4111-8111-111111111111" },
    ]);
    expect(screen.queryByRole("region", { name: "Import preview" })).toBeNull();
  });

  it("says in one sentence why rows were left out, for every reason", async () => {
    show(core([preview("22222222-2222-4222-8222-222222222222", kEveryReason)]));
    await pick();
    await screen.findByRole("region", { name: "Import preview" });
    for (const sentence of Object.values(kSkipSentences)) expect(screen.getAllByText(sentence)).toHaveLength(1);
    expect(Object.keys(kSkipSentences)).toHaveLength(12);
    expect(screen.getByRole("region", { name: "Agents left out" }).textContent).toContain("agents.json could not be used.");
    expect(screen.getByRole("region", { name: "Routines left out" }).textContent).toContain("Routines: 6 entries of 9 left out.");
    expect(screen.getByRole("region", { name: "Places left out" }).textContent).toContain("(2 times)");
    expect(added()).toEqual(["0 Agents", "3 routines (2 overdue routines paused)", "2 chats", "3 places"]);
  });

  it("says a folder was imported already and offers no second import", async () => {
    const known = {
      ...preview("33333333-3333-4333-8333-333333333333", { disposition: "alreadyApplied", agents: kMissing, workspaces: kMissing }, true),
    };
    show(core([known]));
    await pick();
    const shown = await screen.findByRole("region", { name: "Import preview" });
    expect(within(shown).getByText("This folder was imported already: importing it again would add nothing.")).toBeTruthy();
    expect(within(shown).queryByRole("button", { name: "Import" })).toBeNull();
  });

  it("offers no Import for a preview that would add nothing, and says so", async () => {
    const nothing = { ...preview("cccccccc-cccc-4ccc-8ccc-cccccccccccc", { agents: source("loaded", 1, 0, [["id-collision", 1]]), workspaces: kMissing }), places: [], agents: [] };
    show(core([nothing]));
    await pick();
    const shown = await screen.findByRole("region", { name: "Import preview" });
    expect(within(shown).queryByRole("button", { name: "Import" })).toBeNull();
    expect(within(shown).getByRole("status").textContent).toBe("Nothing in this folder would be added, so there is nothing to import.");
  });

  it("takes the largest exact count and refuses a count past 2^53 whole", async () => {
    const largest = Number.MAX_SAFE_INTEGER;
    const past = 2 ** 53;
    show(
      core([
        preview("44444444-4444-4444-8444-444444444444", { chats: source("loaded", largest, largest) }),
        preview("55555555-5555-4555-8555-555555555555", { chats: source("loaded", past, past) }),
      ]),
    );
    await pick();
    await screen.findByRole("region", { name: "Import preview" });
    expect(added()[2]).toBe(`${largest.toLocaleString("en-US")} chats`);

    await pick();
    expect((await screen.findByRole("alert")).textContent).toBe(kUnreadableReplyMessage);
    expect(screen.queryByRole("region", { name: "Import preview" })).toBeNull();
  });

  it.each([
    ["a member missing", { previewId: "66666666-6666-4666-8666-666666666666", places: [], applied: false }],
    ["a reason it does not know", preview("77777777-7777-4777-8777-777777777777", { agents: source("salvaged", 2, 1, [["new-reason", 1]]) })],
    ["a negative count", preview("88888888-8888-4888-8888-888888888888", { implicitPlaceCount: -1 })],
    ["a count written as text", preview("99999999-9999-4999-8999-999999999999", { overdueRoutinesPaused: "1" })],
  ])("shows nothing of a preview with %s", async (_, reply) => {
    show(core([reply]));
    await pick();
    expect((await screen.findByRole("alert")).textContent).toBe(kUnreadableReplyMessage);
    expect(screen.queryByRole("region", { name: "Import preview" })).toBeNull();
  });

  it("shows nothing after a cancelled chooser and the command's sentence after a refused pick", async () => {
    const bridge = core([null, () => commandError("invalid_request", "Finish the open picker first.")]);
    show(bridge);
    await pick();
    await waitFor(() => expect(screen.getByRole("button", { name: "Import from a profile folder…" }).hasAttribute("disabled")).toBe(false));
    expect(screen.queryByRole("region", { name: "Import preview" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    await pick();
    expect((await screen.findByRole("alert")).textContent).toBe("Finish the open picker first.");
  });

  it("asks for the folder again when the import fails, and never sends the old preview after a new pick", async () => {
    let fail = true;
    const first = preview("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    const second = preview("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
    const bridge = core([first, second]);
    const apply = bridge.handlerOf("legacy_import_apply");
    bridge.on("legacy_import_apply", (args) => (fail ? commandError("legacy_import_failed", kFailed) : apply(args)));
    show(bridge);
    await pick();
    fireEvent.click(await screen.findByRole("button", { name: "Import" }));
    expect((await screen.findByRole("alert")).textContent).toBe(kFailed);
    expect(screen.queryByRole("region", { name: "Import preview" })).toBeNull();

    fail = false;
    await pick();
    fireEvent.click(await screen.findByRole("button", { name: "Import" }));
    await screen.findByRole("status", { name: "Import report" });
    expect(bridge.callsOf("legacy_import_apply").map((call) => (call.args.request as { previewId: string }).previewId)).toEqual([
      first.previewId,
      second.previewId,
    ]);
  });

  it("shows the sentence of an import whose reply does not fit, not a report", async () => {
    show(core([preview("cccccccc-cccc-4ccc-8ccc-cccccccccccc")], () => ({ applied: true })));
    await pick();
    fireEvent.click(await screen.findByRole("button", { name: "Import" }));
    expect((await screen.findByRole("alert")).textContent).toBe(kUnreadableReplyMessage);
    expect(screen.queryByRole("status", { name: "Import report" })).toBeNull();
  });
});
