// Settings: Voice. How dictation transcribes (on this computer or in the
// Velmora cloud), the on-device engine, the spoken language, the
// microphone, the sound cues and the push-to-talk shortcut, saved as they
// are changed; the line that says whether dictation can start now, with its
// one action (enabling the microphone or choosing the Whisper model); the
// import from Vocalyn; and live voice.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import { newId } from "../shared/ids";
import { useOnSessionChange } from "../shell/session";
import { shortcutChanged } from "../voice/Dictation";
import { LiveVoice } from "../voice/LiveVoice";
import { endCall } from "./call_end";
import { type DictationApi, type DictationSettings, dictationOf, liveVoiceApi } from "../voice/voice_api";
import { ShortcutChoice } from "./VoiceShortcut";
import { VocalynImport } from "./VocalynImport";

type Availability = ReplyOf<"read_dictation_availability">;
type Devices = ReplyOf<"list_dictation_input_devices">;

export const kRecoverySentence = "Voice settings are from a newer version or need recovery. Existing preferences were preserved.";

const kLanguages: [string, string][] = [
  ["auto", "Detect automatically"],
  ...(["en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "tr", "sv", "no", "da", "fi", "cs", "el", "he", "ar", "hi", "id", "ja", "ko", "zh", "th", "vi", "uk", "ro", "hu", "ca"].map(
    (code): [string, string] => [code, new Intl.DisplayNames(["en"], { type: "language" }).of(code) ?? code],
  )),
  ["zh-Hant", "Chinese (Traditional)"],
];

type Loaded = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; settings: DictationSettings };

function useVoiceSettings(api: DictationApi) {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [availability, setAvailability] = useState<Availability | null>(null);
  const [devices, setDevices] = useState<Devices | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    const [settings, available, listed] = await Promise.all([api.settings(), api.availability(), api.devices()]);
    setLoaded(settings.ok ? { state: "ready", settings: settings.value } : { state: "failed", message: settings.failure.message });
    setAvailability(available.ok ? available.value : null);
    setDevices(listed.ok ? listed.value : null);
    if (!available.ok && settings.ok) setMessage(available.failure.message);
    else if (!listed.ok && settings.ok) setMessage(listed.failure.message);
    else setMessage(null);
  }, [api]);
  useEffect(() => void refresh(), [refresh]);

  // Changes are saved one after the other, each on top of the one before,
  // so a quick second change never sends the first one's old value.
  const saving = useRef<{ queue: Promise<void>; wanted: DictationSettings | null; confirmed: DictationSettings | null }>({
    queue: Promise.resolve(),
    wanted: null,
    confirmed: null,
  });
  const save = (part: Partial<DictationSettings>) => {
    const base = saving.current.wanted ?? (loaded.state === "ready" ? loaded.settings : null);
    if (base === null) return;
    const next = { ...base, ...part };
    saving.current.wanted = next;
    saving.current.queue = saving.current.queue.then(() => store(next));
  };
  const store = async (next: DictationSettings) => {
    const saved = await api.saveSettings(next);
    const last = saving.current.wanted === next;
    if (last) saving.current.wanted = null;
    if (!saved.ok) {
      saving.current.wanted = null;
      const confirmed = saving.current.confirmed;
      if (confirmed !== null) setLoaded({ state: "ready", settings: confirmed });
      return setMessage(saved.failure.message);
    }
    saving.current.confirmed = saved.value;
    setMessage(null);
    shortcutChanged(saved.value.shortcut);
    if (!last) return;
    setLoaded({ state: "ready", settings: saved.value });
    const available = await api.availability();
    setAvailability(available.ok ? available.value : null);
  };
  // An action that answers the availability anew.
  const act = async (action: Promise<{ ok: true; value: Availability } | { ok: false; failure: { message: string } }>) => {
    const answered = await action;
    if (!answered.ok) return setMessage(answered.failure.message);
    setMessage(null);
    setAvailability(answered.value);
  };
  return { loaded, availability, devices, message, save, act, refresh };
}

// Settings refused (signed out when Settings opened, say) are read again
// when the section comes into sight.
function useReadAgainInSight(element: React.RefObject<HTMLElement | null>, failed: boolean, refresh: () => Promise<void>) {
  useEffect(() => {
    if (!failed || element.current === null || typeof IntersectionObserver === "undefined") return;
    let seen = false;
    const sight = new IntersectionObserver((entries) => {
      const shown = entries[entries.length - 1]!.isIntersecting;
      if (shown && !seen) void refresh();
      seen = shown;
    });
    sight.observe(element.current);
    return () => sight.disconnect();
  }, [element, failed, refresh]);
}

export function VoicePanel({ client }: { client: CommandClient }) {
  const api = useMemo(() => dictationOf(client), [client]);
  const live = useMemo(() => liveVoiceApi(client), [client]);
  const voice = useVoiceSettings(api);
  const { loaded, availability } = voice;
  const section = useRef<HTMLFieldSetElement>(null);
  useReadAgainInSight(section, loaded.state === "failed", voice.refresh);
  // Dictation is the account's: read again after a sign-in or a sign-out.
  useOnSessionChange(client, () => void voice.refresh());
  return (
    <fieldset ref={section} className="vz-setting vz-voice" aria-busy={loaded.state === "loading"}>
      <legend>Voice</legend>
      {loaded.state === "loading" ? <p className="vz-hint">Reading the Voice settings…</p> : null}
      {loaded.state === "failed" ? (
        <p className="vz-row">
          <span className="vz-error">{loaded.message}</span>
          <button type="button" className="vz-button" onClick={() => void voice.refresh()}>
            Try again
          </button>
        </p>
      ) : null}
      {availability?.guidance === kRecoverySentence ? (
        <p className="vz-error" role="alert">
          {kRecoverySentence} Saving settings here replaces the stored ones.
        </p>
      ) : null}
      {loaded.state === "ready" ? (
        <>
          <VoiceChoices settings={loaded.settings} availability={availability} devices={voice.devices} save={voice.save} />
          <AvailabilityLine
            settings={loaded.settings}
            availability={availability}
            onEnable={() => void voice.act(api.requestPermission(newId()))}
            onChooseModel={() => void voice.act(api.chooseWhisperModel())}
          />
        </>
      ) : null}
      {voice.message !== null ? (
        <p className="vz-error" role="alert">
          {voice.message}
        </p>
      ) : null}
      <VocalynImport api={api} />
      <LiveVoice api={live} onCallEnded={(call) => void endCall(client, call)} />
    </fieldset>
  );
}

interface ChoicesProps {
  settings: DictationSettings;
  availability: Availability | null;
  devices: Devices | null;
  save(part: Partial<DictationSettings>): void;
}

function VoiceChoices({ settings, availability, devices, save }: ChoicesProps) {
  const change = save;
  const engines = availability?.localEngines ?? [];
  const selected = settings.deviceId ?? "";
  const listed = devices?.devices ?? [];
  return (
    <>
      <div className="vz-choice" role="radiogroup" aria-label="Transcription">
        <label className="vz-radio">
          <input type="radio" name="voice-mode" checked={settings.mode === "local"} onChange={() => change({ mode: "local" })} />
          On this computer (Whisper)
        </label>
        <label className="vz-radio">
          <input type="radio" name="voice-mode" checked={settings.mode === "cloud"} onChange={() => change({ mode: "cloud" })} />
          Velmora cloud
        </label>
      </div>
      <label className="vz-row">
        Local engine
        <select value={settings.localEngine ?? "whisper"} onChange={(e) => change({ localEngine: e.target.value as "whisper" | "parakeet" })}>
          {engines.length === 0 ? <option value="whisper">Whisper</option> : null}
          {engines.map((engine) => (
            <option key={engine.id} value={engine.id} title={engine.detail}>
              {engine.available ? engine.label : `${engine.label} (not ready)`}
            </option>
          ))}
        </select>
      </label>
      <label className="vz-row">
        Language
        <select value={settings.language} onChange={(e) => change({ language: e.target.value })}>
          {kLanguages.map(([code, label]) => (
            <option key={code} value={code}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label className="vz-row">
        Microphone
        <select value={selected} onChange={(e) => change({ deviceId: e.target.value === "" ? null : e.target.value })}>
          <option value="">Automatic (never a Bluetooth microphone)</option>
          {listed.map((device) => (
            <option key={device.id} value={device.id}>
              {device.isBluetooth ? `${device.name} (Bluetooth)` : device.name}
            </option>
          ))}
          {selected !== "" && !listed.some((device) => device.id === selected) ? <option value={selected}>Disconnected microphone</option> : null}
        </select>
      </label>
      <label className="vz-check">
        <input type="checkbox" checked={settings.cuesEnabled} onChange={(e) => change({ cuesEnabled: e.target.checked })} />
        Play sounds when a take starts, is sent and fails
      </label>
      <ShortcutChoice shortcut={settings.shortcut} onChange={(shortcut) => change({ shortcut })} />
    </>
  );
}

interface LineProps {
  settings: DictationSettings;
  availability: Availability | null;
  onEnable(): void;
  onChooseModel(): void;
}

// The availability's guidance with at most one action: the microphone
// probe where it may be asked for, else the Whisper model where local
// dictation lacks it.
function AvailabilityLine({ settings, availability, onEnable, onChooseModel }: LineProps) {
  if (availability === null || availability.guidance === kRecoverySentence) return null;
  const whisper = availability.localEngines.find((engine) => engine.id === "whisper");
  const needsModel = settings.mode === "local" && settings.localEngine !== "parakeet" && whisper?.available === false;
  return (
    <p className="vz-row vz-voice-availability" data-state={availability.state}>
      <span role="status">{availability.guidance}</span>
      {availability.canRequestPermission ? (
        <button type="button" className="vz-button" onClick={onEnable}>
          Enable microphone
        </button>
      ) : needsModel ? (
        <button type="button" className="vz-button" onClick={onChooseModel}>
          Choose model…
        </button>
      ) : null}
    </p>
  );
}
