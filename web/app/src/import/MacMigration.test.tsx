import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { kDisabledMigration, kEmptySummary } from "../../test/migration_views";
import { CommandClient } from "../bridge/command_client";
import { importApi, kMigrationChanged } from "./import_api";
import { MacMigration } from "./MacMigration";

function row(item: string, status: string, migrated = 0, skipped = 0, reasons: [string, number][] = []) {
  return { item, status, migrated, skipped, reasons: reasons.map(([reason, count]) => ({ reason, count })) };
}

function status(state: string, items: object[], members: object = {}) {
  return { ...kDisabledMigration, state, items, ...members };
}

function show(bridge: FakeBridge) {
  render(<MacMigration api={importApi(new CommandClient(bridge))} />);
}

describe("the Mac app migration view", () => {
  it("says on Linux that the migration is not available and points to the profile folder import", async () => {
    const bridge = new FakeBridge({ legacy_swift_migration_status: () => kDisabledMigration });
    show(bridge);
    expect(await screen.findByText("Copying data from the Velmora Zenth Mac app is not available on this computer.")).toBeTruthy();
    expect(screen.getByText(/use Import from a profile folder… above/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Dismiss" })).toBeNull();
    expect(bridge.callsOf("legacy_swift_migration_scratchpad")).toEqual([]);
    expect(bridge.callsOf("legacy_swift_migration_status").map((call) => call.args.request)).toEqual([{ schemaVersion: 1 }]);
  });

  it("follows the change event, retries and dismisses the report from the same view", async () => {
    let current: object = status("running", [row("signIn", "migrated", 1), row("chats", "running")]);
    const bridge = new FakeBridge({
      legacy_swift_migration_status: () => current,
      legacy_swift_migration_scratchpad: () => ({ schemaVersion: 1, note: null }),
      legacy_swift_migration_retry: () => {
        current = status("running", [row("signIn", "migrated", 1), row("chats", "running")]);
        return current;
      },
      legacy_swift_migration_dismiss_notice: () => {
        current = { ...(current as object), summary: { ...kEmptySummary, outcome: "needsAttention" } };
        return current;
      },
    });
    show(bridge);
    expect(await screen.findByText("Still copying chats, Agent memory and accounts from the Mac app.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Retry" }) as HTMLButtonElement).disabled).toBe(true);

    current = status("needsAttention", [row("signIn", "migrated", 1), row("chats", "failed", 0, 0, [["targetUnavailable", 1]])], {
      canRetry: true,
      summary: { ...kEmptySummary, outcome: "needsAttention", carriedItems: ["signIn"], attentionItems: ["chats"], carried: 1, gaps: [{ reason: "targetUnavailable", count: 1 }], notice: true },
    });
    bridge.emit(kMigrationChanged, { schemaVersion: 1, item: "chats", status: "failed", settled: true });
    const report = await screen.findByRole("region", { name: "What carried over from the Mac app" });
    expect(report.textContent).toContain("Needs a look: Chats.");
    expect(within(report).getByRole("list", { name: "Left behind" }).textContent).toBe("Target unavailable: 1");
    const chats = within(screen.getByRole("list", { name: "Mac app items" })).getByText("Chats").closest("li")!;
    expect(chats.textContent).toContain("Failed");

    fireEvent.click(within(report).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: "What carried over from the Mac app" })).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("Still copying chats, Agent memory and accounts from the Mac app.")).toBeTruthy();
    expect(bridge.callsOf("legacy_swift_migration_retry")).toHaveLength(1);
    expect(bridge.callsOf("legacy_swift_migration_dismiss_notice")).toHaveLength(1);
  });

  it("shows the sentence of a dismissal the core could not write", async () => {
    const bridge = new FakeBridge({
      legacy_swift_migration_status: () => status("completed", [row("chats", "migrated", 2)], { summary: { ...kEmptySummary, outcome: "complete", carriedItems: ["chats"], carried: 2, notice: true } }),
      legacy_swift_migration_scratchpad: () => ({ schemaVersion: 1, note: null }),
      legacy_swift_migration_dismiss_notice: () => commandError("invalid_request", "The notice couldn’t be closed. Try again."),
    });
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Dismiss" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The notice couldn’t be closed. Try again.");
    expect(screen.getByRole("region", { name: "What carried over from the Mac app" })).toBeTruthy();
  });

  it("offers the staged scratchpad note with its formatting", async () => {
    const bridge = new FakeBridge({
      legacy_swift_migration_status: () => status("completed", [row("scratchpad", "migrated")]),
      legacy_swift_migration_scratchpad: () => ({
        schemaVersion: 1,
        note: {
          schemaVersion: 2,
          text: "😀 Hello there",
          runs: [
            { location: 0, length: 2, bold: true, italic: false, underline: false },
            { location: 3, length: 5, bold: false, italic: true, underline: true },
          ],
        },
      }),
    });
    show(bridge);
    const note = await screen.findByRole("region", { name: "Scratchpad note from the Mac app" });
    expect(note.querySelector("strong")?.textContent).toBe("😀");
    expect(note.querySelector("u em")?.textContent).toBe("Hello");
    expect(note.querySelector("blockquote")?.textContent).toBe("😀 Hello there");
  });

  it("shows the unreadable-reply sentence for a view that does not fit", async () => {
    show(new FakeBridge({ legacy_swift_migration_status: () => ({ ...kDisabledMigration, canRetry: "no" }) }));
    expect(await screen.findByText("Velmora received an answer it could not read.")).toBeTruthy();
  });
});
