// The dictation, Voice settings, Vocalyn import and live voice commands as
// the screens call them: one function per command, the schema version
// filled in. The dictation settings travel as an opaque object in the
// catalog, so their shape is checked here before a screen sees it.

import type { CommandClient } from "../bridge/command_client";
import * as c from "../bridge/check";

const v = 1;

export const kShortcutKeys = ["Space", ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ"] as const;
export type ShortcutKey = (typeof kShortcutKeys)[number];

export interface ShortcutChord {
  meta: boolean;
  control: boolean;
  alt: boolean;
  shift: boolean;
  key: ShortcutKey;
}

export type DictationShortcut = { kind: "standard" } | { kind: "off" } | { kind: "custom"; chord: ShortcutChord };

export interface DictationSettings {
  schemaVersion: number;
  mode: "local" | "cloud";
  localEngine: "whisper" | "parakeet" | null;
  language: string;
  deviceId: string | null;
  cuesEnabled: boolean;
  shortcut: DictationShortcut;
}

const chordCheck = c.object(
  { meta: c.boolean, control: c.boolean, alt: c.boolean, shift: c.boolean, key: c.oneOf(kShortcutKeys) },
  {},
);

const shortcutCheck: c.Check<DictationShortcut> = (value, path = "$") => {
  const kind = c.object({ kind: c.oneOf(["standard", "off", "custom"]) }, { chord: chordCheck })(value, path);
  if (kind.kind !== "custom") return { kind: kind.kind };
  if (kind.chord === undefined) throw new c.ReplyShapeError(`${path}.chord`, "object");
  return { kind: "custom", chord: kind.chord };
};

const settingsShape = c.object(
  { schemaVersion: c.integer(0, 65535), mode: c.oneOf(["local", "cloud"]), language: c.string, cuesEnabled: c.boolean },
  { localEngine: c.oneOf(["whisper", "parakeet"]), deviceId: c.string, shortcut: shortcutCheck },
);

export const settingsCheck: c.Check<DictationSettings> = (value, path = "$") => {
  const read = settingsShape(value, path);
  return {
    schemaVersion: read.schemaVersion,
    mode: read.mode,
    localEngine: read.localEngine ?? null,
    language: read.language,
    deviceId: read.deviceId ?? null,
    cuesEnabled: read.cuesEnabled,
    shortcut: read.shortcut ?? { kind: "standard" },
  };
};

// The settings as the core reads them: the standard shortcut is left out.
export function settingsJson(settings: DictationSettings): Record<string, unknown> {
  const { shortcut, ...rest } = settings;
  return shortcut.kind === "standard" ? rest : { ...rest, shortcut };
}

export function dictationApi(client: CommandClient) {
  const take = (requestId: string) => ({ request: { supportedSchemaVersion: v, requestId } });
  const read = { request: { supportedSchemaVersion: v } };
  return {
    start: (requestId: string) => client.call("start_dictation", take(requestId)),
    read: (requestId: string) => client.call("read_dictation", take(requestId)),
    stop: (requestId: string) => client.call("stop_dictation", take(requestId)),
    cancel: (requestId: string) => client.call("cancel_dictation", take(requestId)),
    settings: () => client.callWith("read_dictation_settings", settingsCheck, read),
    saveSettings: (settings: DictationSettings) =>
      client.callWith("update_dictation_settings", settingsCheck, {
        request: { supportedSchemaVersion: v, settings: settingsJson(settings) },
      }),
    availability: () => client.call("read_dictation_availability", read),
    devices: () => client.call("list_dictation_input_devices", read),
    requestPermission: (requestId: string) => client.call("request_dictation_permission", take(requestId)),
    chooseWhisperModel: () => client.call("select_dictation_whisper_model", read),
    previewVocalyn: (includeHistory: boolean) =>
      client.call("preview_vocalyn_import", { request: { supportedSchemaVersion: v, includeHistory } }),
    applyVocalyn: (previewId: string) =>
      client.call("apply_vocalyn_import", { request: { supportedSchemaVersion: v, previewId } }),
  };
}

export type DictationApi = ReturnType<typeof dictationApi>;

// One set per client, so that every field of a window shares it.
const apis = new WeakMap<CommandClient, DictationApi>();
export function dictationOf(client: CommandClient): DictationApi {
  let api = apis.get(client);
  if (api === undefined) apis.set(client, (api = dictationApi(client)));
  return api;
}

export function liveVoiceApi(client: CommandClient) {
  return {
    session: () => client.call("voice_live_session", { request: {} }),
    connect: (ticket: string, events: string) => client.call("voice_live_connect", { request: { ticket }, events }),
    send: (socket: number, data: string) => client.call("voice_live_send", { request: { socket, data } }),
    close: (socket: number) => client.call("voice_live_close", { request: { socket } }),
    listen: (events: string, callback: (payload: unknown) => void) => client.listen(events, callback),
  };
}

export type LiveVoiceApi = ReturnType<typeof liveVoiceApi>;

export type VoiceCreateEngine = "claude-code" | "codex" | "open-code" | "cursor" | "grok";

export function voiceCreateApi(client: CommandClient) {
  const run = (requestId: string) => ({ request: { supportedSchemaVersion: v, requestId } });
  return {
    availability: () => client.call("read_agent_voice_input_availability", { request: { supportedSchemaVersion: v } }),
    requestPermission: (requestId: string) => client.call("request_agent_voice_input_permission", run(requestId)),
    start: (requestId: string, desiredEngine: VoiceCreateEngine) =>
      client.call("start_agent_voice_create", { request: { supportedSchemaVersion: v, requestId, desiredEngine } }),
    read: (requestId: string) => client.call("read_agent_voice_create", run(requestId)),
    stop: (requestId: string) => client.call("stop_agent_voice_create", run(requestId)),
    cancel: (requestId: string) => client.call("cancel_agent_voice_create", run(requestId)),
  };
}

export type VoiceCreateApi = ReturnType<typeof voiceCreateApi>;
