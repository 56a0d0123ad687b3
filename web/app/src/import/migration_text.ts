// The words of the Mac app migration's status view. Names the core may add
// later fall back to their own words ("someNewItem" reads "some new item").

const kItems: Readonly<Record<string, string>> = {
  signIn: "Sign-in",
  profileData: "Agents and profile",
  workspaces: "Workspaces",
  routines: "Routines",
  preferences: "Preferences",
  layouts: "Tab layouts",
  chats: "Chats",
  archivedChats: "Archived chats",
  threadGrid: "Chat grid",
  agentHomes: "Agent memory and skills",
  managedAccounts: "Agent program accounts",
  pluginCredentials: "Plugin connections",
  agentSessions: "Agent sessions",
  launchPresets: "Launch presets",
  prompts: "Saved prompts",
  voiceSettings: "Voice settings",
  tickets: "Tickets",
  tavrenMemory: "Tavren's memory",
  agentMail: "Agent mail",
  scratchpad: "Scratchpad",
  voiceLibrary: "Voice library",
  sshKnownHosts: "SSH known hosts",
  otherStores: "Other data",
};

const kStatuses: Readonly<Record<string, string>> = {
  pending: "Not copied yet",
  running: "Copying…",
  migrated: "Copied",
  partial: "Partly copied",
  notPresent: "Nothing to copy",
  skipped: "Skipped",
  waitingForSignIn: "Waits for you to sign in",
  blocked: "Waits for another item",
  failed: "Failed",
};

const kStates: Readonly<Record<string, string>> = {
  notPresent: "No data of the Mac app was found on this computer.",
  notStarted: "Copying from the Mac app has not started yet.",
  running: "Still copying chats, Agent memory and accounts from the Mac app.",
  waitingForMacApp: "Quit the earlier Velmora Zenth Mac app to finish copying its data.",
  completed: "The Mac app's data was copied.",
  needsAttention: "Some Mac app data didn’t carry over. Retry when you are ready.",
};

export function words(name: string): string {
  const spaced = name.replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export const itemLabel = (item: string) => kItems[item] ?? words(item);
export const statusLabel = (status: string) => kStatuses[status] ?? words(status);
export const stateSentence = (state: string) => kStates[state] ?? words(state);
