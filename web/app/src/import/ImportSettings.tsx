// Settings → Import: the profile folder import and the Mac app migration.

import { useMemo } from "react";

import type { CommandClient } from "../bridge/command_client";
import { importApi } from "./import_api";
import { MacMigration } from "./MacMigration";
import { ProfileImport } from "./ProfileImport";

export function ImportSettings({ client }: { client: CommandClient }) {
  const api = useMemo(() => importApi(client), [client]);
  return (
    <fieldset className="vz-setting vz-import" aria-labelledby="vz-import-title">
      <legend id="vz-import-title">Import</legend>
      <ProfileImport api={api} />
      <h3 className="vz-setting-subtitle">Mac app migration</h3>
      <MacMigration api={api} />
    </fieldset>
  );
}
