// The phone link as Settings, Remote reads and changes it: the core's
// status view (remote_status), the actions that answer with the next view
// (remote_action), and the pure rules of the screen: which permissions
// depend on which, how codes are grouped for reading, and the QR code's
// drawing area.

import type { ReplyOf, RequestOf } from "@vz/commands";

import type { CommandClient } from "../../bridge/command_client";
import type { Outcome } from "../../bridge/failure";

export type RemoteStatus = ReplyOf<"remote_status">;
export type PairingStatus = NonNullable<RemoteStatus["pairing"]>;
export type PhoneStatus = RemoteStatus["phones"][number];
export type RemoteDecision = NonNullable<RemoteStatus["remoteDecision"]>;
export type RemoteAction = RequestOf<"remote_action">["request"];

// How often the page asks for the view while it is open.
export const kRemotePollMs = 2000;

export class RemoteCommands {
  constructor(private readonly client: CommandClient) {}

  status(): Promise<Outcome<RemoteStatus>> {
    return this.client.call("remote_status");
  }
  act(request: RemoteAction): Promise<Outcome<RemoteStatus>> {
    return this.client.call("remote_action", { request });
  }
  // Whether nobody is signed in to a hosted service: the account's screen
  // is then the way on.
  async needsAccount(): Promise<boolean> {
    const outcome = await this.client.call("auth_snapshot");
    if (!outcome.ok) return true;
    return outcome.value.local === true || outcome.value.phase.kind !== "signedIn";
  }
}

// The permissions a phone can be given, in the order they are offered.
export type Permission = "control" | "manage" | "filesRead" | "filesWrite" | "terminalControl" | "approve" | "approveSession";
export type Permissions = Record<Permission, boolean>;

// Each with what it lets the phone do, shown beside it at pairing.
export const kPermissions: readonly { key: Permission; label: string; allows: string; requires: readonly Permission[] }[] = [
  { key: "control", label: "Control", allows: "Start and stop chats, send messages into them and run routines.", requires: [] },
  { key: "manage", label: "Manage", allows: "Rename, set up and archive chats.", requires: [] },
  { key: "filesRead", label: "Read files", allows: "List and read the files of your workspaces and see their git changes.", requires: [] },
  { key: "filesWrite", label: "Write files", allows: "Save changes to the files of your workspaces.", requires: [] },
  {
    key: "terminalControl",
    label: "Terminal control",
    allows: "With Control and Write files, lets the agents the phone starts change files and run commands; without it they only read.",
    requires: ["control", "filesWrite"],
  },
  { key: "approve", label: "Approve", allows: "Allow or deny an agent's request for approval, one request at a time.", requires: [] },
  {
    key: "approveSession",
    label: "Approve for a session",
    allows: "Allow an agent's requests for the rest of its session (never for commands or writes outside the workspace).",
    requires: ["approve"],
  },
];

// The line for a phone's request that its permissions did not allow: the
// core's own sentence, then which permission it needed.
export function refusedRequestLine(refused: NonNullable<RemoteStatus["refusedRequest"]>): string {
  const label = kPermissions.find((entry) => entry.key === refused.permission)?.label ?? refused.permission;
  return `This action is not enabled for this phone. ${refused.phone} asked for something that needs “${label}”, which it was not given; to allow it, remove the phone and pair it again with ${label}.`;
}

export const kNoPermissions: Permissions = {
  control: false,
  manage: false,
  filesRead: false,
  filesWrite: false,
  terminalControl: false,
  approve: false,
  approveSession: false,
};

export const permissionAllowed = (permissions: Permissions, key: Permission) =>
  kPermissions.find((entry) => entry.key === key)!.requires.every((needed) => permissions[needed]);

// Sets one permission; a permission whose prerequisite goes is cleared
// with it, so the set sent is always one the core accepts.
export function choosePermission(permissions: Permissions, key: Permission, on: boolean): Permissions {
  const next = { ...permissions, [key]: on && permissionAllowed(permissions, key) };
  for (const entry of kPermissions) if (next[entry.key] && !permissionAllowed(next, entry.key)) next[entry.key] = false;
  return next;
}

// What a paired phone may do, as one line.
export function phonePermissions(phone: PhoneStatus): string {
  const granted = kPermissions.filter((entry) => phone[entry.key]).map((entry) => entry.label);
  return granted.length === 0 ? "View only" : granted.join(", ");
}

// The pairing code in groups of four: "ABCD EFGH".
export const groupedCode = (code: string) => code.match(/.{1,4}/g)?.join(" ") ?? code;
// The six-digit verification code in groups of three: "123 456".
export const groupedDigits = (code: string) => code.match(/.{1,3}/g)?.join(" ") ?? code;
// The digits of a typed verification code, spaces and dashes left out.
export const typedDigits = (text: string) => text.replace(/[\s-]/g, "");

// The QR code's SVG viewBox: the modules with a quiet zone of four on every side.
export const kQuietModules = 4;
export const qrViewBox = (size: number) => `${-kQuietModules} ${-kQuietModules} ${size + 2 * kQuietModules} ${size + 2 * kQuietModules}`;
// Drawn at four pixels a module at least, which a camera (and zbarimg) reads.
export const qrPixels = (size: number) => (size + 2 * kQuietModules) * 4;

// Seconds left until `expiresAt` (Unix seconds) at `nowMs`, never below 0.
export const secondsLeft = (expiresAt: number, nowMs: number) => Math.max(0, Math.ceil(expiresAt - nowMs / 1000));
export const countdownText = (seconds: number) => `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;

// The refusals and errors whose way out is "Reset Remote".
export const offersReset = (message: string) => message.includes("Reset Remote");

const kDecisionWords: Record<RemoteDecision["decision"], string> = {
  allowOnce: "allowed once",
  allowForSession: "allowed for the session",
  deny: "denied",
  denyAndStop: "denied and stopped",
};
export const decisionWords = (decision: RemoteDecision) => kDecisionWords[decision.decision];

let localFormat: Intl.DateTimeFormat | null = null;
// A Unix time in seconds as the local date and time.
export function localTime(unixSeconds: number): string {
  localFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return localFormat.format(new Date(unixSeconds * 1000));
}
