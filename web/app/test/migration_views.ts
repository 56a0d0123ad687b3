// The Mac app migration's status view as the core gives it on Linux, where
// the migration is built off: no journal, no items, nothing to report.

export const kNoCarriedPreferences = {
  remoteKeepAlive: null,
  terminalFontSize: null,
  filesAutoSave: null,
  sideBrowserOpen: null,
  chatChangesPanel: null,
  dashboardGrouping: null,
  sideFilesMode: null,
  sideFilesTreeShown: null,
  scratchpad: false,
};

export const kEmptySummary = {
  outcome: "none",
  carriedItems: [],
  attentionItems: [],
  carried: 0,
  gaps: [],
  importedAccounts: { claude: [], codex: [] },
  notice: false,
};

export const kDisabledMigration = {
  schemaVersion: 1,
  state: "disabled",
  items: [],
  canRetry: false,
  carriedPreferences: kNoCarriedPreferences,
  summary: kEmptySummary,
};
