// The account and the hosted service as the core keeps them: the sign-in
// snapshot (auth_*), the hosted service setting, the credit balance, and
// what a sign-out would end. The window keeps no token or account id of its
// own: everything it shows comes from these replies.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { runningTerminals } from "../shell/running_terminals";
import { type AuthSnapshot, type SessionWatch, sessionOf } from "../shell/session";

export { type AuthSnapshot, isLocal, isSignedIn, kSignInPollMs } from "../shell/session";
export type HostedSettingsView = ReplyOf<"hosted_service_settings">;
export type HostedSettings = NonNullable<HostedSettingsView["settings"]>;
export type CreditBalance = ReplyOf<"credits_balance">;
export type AccountPage = "signup" | "terms" | "privacy";

const kSchema = { schemaVersion: 1 } as const;

// The sentence for a sign-in in progress, or null when none runs.
export function stepSentence(snapshot: AuthSnapshot): string | null {
  if (snapshot.phase.kind !== "signingIn") return null;
  switch (snapshot.phase.step) {
    case "waitingForBrowser":
      return "Waiting for the browser. Finish signing in there.";
    case "exchanging":
      return "Finishing sign-in…";
    default:
      return "Starting sign-in…";
  }
}

// Who is signed in, as the snapshot names them.
export function userLabel(snapshot: AuthSnapshot): string {
  const { email, name } = snapshot.user ?? {};
  if (name && email) return `${name} (${email})`;
  return email ?? name ?? "Signed in";
}

// The running terminals and chats a sign-out ends, one line each: the
// terminal host's sessions and the terminals of this window.
export interface RunningWork {
  terminals: string[];
  chats: string[];
}

export class AccountCommands {
  // The window's one follower of the session, which every answer below that
  // carries a snapshot is handed to.
  readonly session: SessionWatch;

  constructor(private readonly client: CommandClient) {
    this.session = sessionOf(client);
  }

  bootstrap(): Promise<Outcome<AuthSnapshot>> {
    return this.client.call("auth_bootstrap");
  }
  snapshot(): Promise<Outcome<AuthSnapshot>> {
    return this.session.read();
  }
  prewarm(): Promise<Outcome<AuthSnapshot>> {
    return this.client.call("auth_prewarm_sign_in");
  }
  begin(): Promise<Outcome<AuthSnapshot>> {
    return this.client.call("auth_begin_sign_in");
  }
  cancel(): Promise<Outcome<AuthSnapshot>> {
    return this.client.call("auth_cancel_sign_in");
  }
  reopen(): Promise<Outcome<AuthSnapshot>> {
    return this.client.call("auth_reopen_sign_in");
  }
  signOut(): Promise<Outcome<AuthSnapshot>> {
    return this.client.call("auth_sign_out");
  }
  open(page: AccountPage): Promise<Outcome<AuthSnapshot>> {
    if (page === "signup") return this.client.call("auth_open_signup");
    return page === "terms" ? this.client.call("auth_open_terms") : this.client.call("auth_open_privacy");
  }
  rejections(): Promise<Outcome<string[]>> {
    return this.client.call("auth_sign_in_diagnostics").then((outcome) => (outcome.ok ? { ok: true, value: outcome.value.rejections } : outcome));
  }
  credits(): Promise<Outcome<CreditBalance>> {
    return this.client.call("credits_balance");
  }
  hostedSettings(): Promise<Outcome<HostedSettingsView>> {
    return this.client.call("hosted_service_settings", { request: { ...kSchema } });
  }
  // `settings` null removes the setting.
  saveHostedSettings(settings: HostedSettings | null): Promise<Outcome<HostedSettingsView>> {
    const request = settings === null ? { ...kSchema } : { ...kSchema, settings };
    return this.client.call("save_hosted_service_settings", { request });
  }

  async runningWork(): Promise<RunningWork> {
    const [sessions, chats] = await Promise.all([
      this.client.call("terminal_host_sessions_list", { request: { ...kSchema } }),
      this.client.call("list_live_chat_runs", { request: { supportedSchemaVersion: 1 } }),
    ]);
    const terminals = new Map(runningTerminals());
    for (const session of sessions.ok ? sessions.value.sessions : []) {
      if (session.alive) terminals.set(session.sessionId, session.title ?? session.workspaceName ?? "Terminal");
    }
    return { terminals: [...terminals.values()], chats: chats.ok ? chats.value.map((run) => run.title) : [] };
  }
}

// The setting as the form holds it: text fields, the certificate optional.
export interface HostedForm {
  apiOrigin: string;
  webOrigin: string;
  caFile: string;
}

export function formOf(settings: HostedSettings | undefined): HostedForm {
  return { apiOrigin: settings?.apiOrigin ?? "", webOrigin: settings?.webOrigin ?? "", caFile: settings?.caFile ?? "" };
}

export function settingsOf(form: HostedForm): HostedSettings {
  const caFile = form.caFile.trim();
  return { ...kSchema, apiOrigin: form.apiOrigin.trim(), webOrigin: form.webOrigin.trim(), ...(caFile === "" ? {} : { caFile }) };
}
