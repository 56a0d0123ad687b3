// The import and Mac app migration commands, as the screens of this folder
// use them. Replies come through the generated checks: a reply that does not
// fit (a count past what a number holds exactly, say) is refused whole.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";

export type ImportPreview = NonNullable<ReplyOf<"legacy_import_pick">>;
export type ImportReport = ImportPreview["report"];
export type SourceReport = ImportReport["agents"];
export type SkipReason = SourceReport["reasons"][number]["reason"];
export type MigrationStatus = ReplyOf<"legacy_swift_migration_status">;
export type StagedNote = NonNullable<ReplyOf<"legacy_swift_migration_scratchpad">["note"]>;

export const kMigrationChanged = "legacy-swift-migration-changed";

const request = { request: { schemaVersion: 1 } } as const;

export function importApi(client: Pick<CommandClient, "call" | "listen">) {
  return {
    // The folder chooser, then the preview of the chosen folder; null when
    // the chooser was closed without a choice.
    pick: () => client.call("legacy_import_pick", request),
    apply: (previewId: string) => client.call("legacy_import_apply", { request: { schemaVersion: 1, previewId } }),
    status: () => client.call("legacy_swift_migration_status", request),
    retry: () => client.call("legacy_swift_migration_retry", request),
    dismiss: () => client.call("legacy_swift_migration_dismiss_notice", request),
    scratchpad: () => client.call("legacy_swift_migration_scratchpad", request),
    // Settles with the function that ends the subscription.
    onMigrationChanged: (callback: () => void) => client.listen(kMigrationChanged, callback),
  };
}

export type ImportApi = ReturnType<typeof importApi>;
