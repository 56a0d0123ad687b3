// Stand-in for the generated command catalog: the same shape, with only the
// commands the front end calls so far. The build reads the generated file
// from the build tree once the catalog writes it.
export const commandArguments = {
  app_quit_ready: ["request"],
  bootstrap: ["request"],
  save_shell_state: ["request"],
  telemetry_preferences: [],
  telemetry_set_preferences: ["preferences"],
  voice_context_read: ["workspaceId", "request"],
} as const;

export type CommandName = keyof typeof commandArguments;

export const mainWindowCommands: readonly CommandName[] = [
  "app_quit_ready",
  "bootstrap",
  "save_shell_state",
  "telemetry_preferences",
  "telemetry_set_preferences",
  "voice_context_read",
];
