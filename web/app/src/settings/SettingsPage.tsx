// Settings: appearance and palette, zoom, the shell terminals start with,
// the terminal host, the agent programs' token usage, what quitting does to
// running sessions, the assistant Tavren, notifications, Discord presence,
// updates, the crash-report choices, importing from the Mac app, voice, the
// phone link (Remote), and the account and hosted service.
// Changes apply at once and are saved as they are made.

import { useEffect, useRef } from "react";

import type { CommandClient } from "../bridge/command_client";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { ImportSettings } from "../import/ImportSettings";
import {
  type Appearance,
  type DarkTheme,
  type LightTheme,
  type QuitBehavior,
  type TerminalPreference,
  kMaxZoomPercent,
  kMinZoomPercent,
  paletteOf,
} from "../shell/preferences";
import type { ShellState } from "../shell/shell_state";
import { clampZoom } from "../theme/apply";
import { type Palette, palettesOf } from "../theme/palettes";
import { type TelemetryPreferences, readTelemetry, saveTelemetry } from "./telemetry";
import { type SettingsEffect, type SettingsEvent, type SettingsState, reduceSettings, startSettings } from "./settings_reducer";
import { AccountPanel } from "./AccountPanel";
import { PersonaPanel } from "./PersonaPanel";
import { ProviderAccountsPanel } from "./ProviderAccountsPanel";
import { RemotePanel } from "./RemotePanel";
import { TerminalHostPanel } from "./TerminalHostPanel";
import { markSettingsWarm } from "./settings_warmup";
import { TokenUsagePanel } from "./TokenUsagePanel";
import { NotificationSettingsPanel } from "./NotificationSettingsPanel";
import { KeepAliveSection, PresencePanel } from "./PresencePanel";
import { UpdatesPanel } from "./UpdatesPanel";
import { VoicePanel } from "./VoicePanel";
import { listTerminalProfiles, profileKey, profileLabel, sameProfile } from "./terminal_profiles";

export { warmSettings } from "./settings_warmup";

interface Props {
  client: CommandClient;
  shell: ShellState;
}

// Calls the core for the page's own sections, and hands a chosen terminal
// profile to the shell.
function settingsRunner(client: CommandClient, shell: () => ShellState): Runner<SettingsEffect, SettingsEvent> {
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "listProfiles":
          void listTerminalProfiles(client).then((outcome) => dispatch({ kind: "profilesListed", outcome }));
          return;
        case "readTelemetry":
          void readTelemetry(client).then((outcome) => dispatch({ kind: "telemetryRead", outcome }));
          return;
        case "useProfile":
          shell().update({ terminalPreference: effect.profile });
          return;
        case "saveTelemetry":
          void saveTelemetry(client, effect.preferences).then((outcome) => dispatch({ kind: "telemetrySaved", outcome }));
      }
    },
  };
}

export default function SettingsPage({ client, shell }: Props) {
  const unsaved = shell.saveFailure?.kind === "unavailable";
  useEffect(markSettingsWarm, []);
  const latestShell = useRef(shell);
  latestShell.current = shell;
  const [state, dispatch] = useMachine(reduceSettings, startSettings, () => settingsRunner(client, () => latestShell.current));
  return (
    <section className="vz-page vz-settings" aria-labelledby="vz-settings-title">
      <h1 id="vz-settings-title" className="vz-page-title">
        Settings
      </h1>
      {unsaved && <p className="vz-hint">These settings apply to this window; this build cannot save them yet.</p>}
      <AppearanceSection shell={shell} />
      <ZoomSection shell={shell} />
      <TerminalSection shell={shell} state={state} dispatch={dispatch} />
      <TerminalHostPanel client={client} />
      <TokenUsagePanel client={client} />
      <ProviderAccountsPanel client={client} />
      <PersonaPanel client={client} />
      <RemotePanel client={client} />
      <QuitSection shell={shell} />
      <KeepAliveSection client={client} />
      <NotificationSettingsPanel client={client} />
      <PresencePanel client={client} />
      <UpdatesPanel client={client} />
      <CrashReportSection state={state} dispatch={dispatch} />
      <ImportSettings client={client} />
      {/* Last: it fills in as the core answers, and nothing below it moves. */}
      <AccountPanel client={client} />
      {/* Voice needs the account: below it, it moves nothing of the rest. */}
      <VoicePanel client={client} />
    </section>
  );
}

function AppearanceSection({ shell }: { shell: ShellState }) {
  const { preferences, update } = shell;
  const current = paletteOf(preferences);
  const choose = (palette: Palette) =>
    update(
      palette.appearance === "dark"
        ? { appearance: "dark", darkTheme: palette.id as DarkTheme }
        : { appearance: "light", lightTheme: palette.id as LightTheme },
    );
  return (
    <fieldset className="vz-setting">
      <legend>Appearance</legend>
      <Choice<Appearance>
        name="appearance"
        value={preferences.appearance}
        options={[
          ["dark", "Dark"],
          ["light", "Light"],
        ]}
        onChange={(appearance) => update({ appearance })}
      />
      {(["dark", "light"] as const).map((appearance) => (
        <div key={appearance} className="vz-palettes" role="radiogroup" aria-label={`${appearance === "dark" ? "Dark" : "Light"} palettes`}>
          {palettesOf(appearance).map((palette) => (
            <button
              key={palette.id}
              type="button"
              role="radio"
              aria-checked={palette.id === current}
              className="vz-palette"
              data-palette-id={palette.id}
              onClick={() => choose(palette)}
            >
              <span className="vz-swatch" aria-hidden="true">
                <span style={{ background: palette.canvas }} />
                <span style={{ background: palette.accent }} />
              </span>
              {palette.label}
            </button>
          ))}
        </div>
      ))}
    </fieldset>
  );
}

function ZoomSection({ shell }: { shell: ShellState }) {
  const { preferences, update } = shell;
  const zoom = preferences.zoomPercent;
  return (
    <fieldset className="vz-setting">
      <legend>Zoom</legend>
      <div className="vz-row">
        <button type="button" className="vz-button" aria-label="Zoom out" disabled={zoom <= kMinZoomPercent}
          onClick={() => update({ zoomPercent: clampZoom(zoom - 10) })}>
          −
        </button>
        <output className="vz-zoom-value" aria-live="polite">{zoom}%</output>
        <button type="button" className="vz-button" aria-label="Zoom in" disabled={zoom >= kMaxZoomPercent}
          onClick={() => update({ zoomPercent: clampZoom(zoom + 10) })}>
          +
        </button>
        <button type="button" className="vz-button" disabled={zoom === 100} onClick={() => update({ zoomPercent: 100 })}>
          Reset
        </button>
        <span className="vz-hint">Ctrl+= and Ctrl+− zoom, Ctrl+0 resets.</span>
      </div>
    </fieldset>
  );
}

interface SectionProps {
  state: SettingsState;
  dispatch: Dispatch<SettingsEvent>;
}

// Offers the profiles this machine can start. A stored profile that is not
// among them stays chosen, marked unavailable, until the user picks another:
// rewriting it behind the user's back would lose it on a machine that only
// lacks it for now.
function TerminalSection({ shell, state, dispatch }: SectionProps & { shell: ShellState }) {
  const preference = shell.preferences.terminalPreference;
  const { profiles: catalog, invalidProfile: invalid } = state;
  const choose = (profile: TerminalPreference) => dispatch({ kind: "profileChosen", profile });

  const offered = catalog.state === "ready" ? catalog.value : [];
  const storedOffered = catalog.state !== "ready" || offered.some((profile) => sameProfile(profile, preference));
  const options = catalog.state === "ready" ? offered : [preference];
  return (
    <fieldset className="vz-setting" aria-busy={catalog.state === "loading"}>
      <legend>Terminals start with</legend>
      <div className="vz-choice">
        {options.map((profile) => (
          <label key={profileKey(profile)} className="vz-radio">
            <input
              type="radio"
              name="terminal"
              value={profileKey(profile)}
              checked={sameProfile(profile, preference)}
              onChange={() => choose(profile)}
            />
            {profileLabel(profile)}
          </label>
        ))}
        {!storedOffered && (
          <label className="vz-radio">
            <input type="radio" name="terminal" value={profileKey(preference)} checked disabled readOnly />
            {`${profileLabel(preference)} (not available on this computer)`}
          </label>
        )}
      </div>
      {catalog.state === "failed" && (
        <p className={catalog.failure.kind === "unavailable" ? "vz-hint" : "vz-error"}>{catalog.failure.message}</p>
      )}
      {invalid && (
        <p className="vz-error" role="alert">
          The terminal preference is invalid.
        </p>
      )}
    </fieldset>
  );
}

function QuitSection({ shell }: { shell: ShellState }) {
  const { preferences, update } = shell;
  return (
    <fieldset className="vz-setting">
      <legend>When Velmora quits</legend>
      <Choice<QuitBehavior>
        name="quit"
        value={preferences.quitBehavior}
        options={[
          ["keepSessionsRunning", "Keep terminal sessions running"],
          ["endSessions", "End terminal sessions"],
        ]}
        onChange={(quitBehavior) => update({ quitBehavior })}
      />
    </fieldset>
  );
}

function CrashReportSection({ state, dispatch }: SectionProps) {
  const { telemetry: view, telemetryFailure: saveFailure } = state;
  const change = (preferences: TelemetryPreferences) => dispatch({ kind: "telemetryChanged", preferences });

  return (
    <fieldset className="vz-setting vz-crash-reports" aria-busy={view.state === "loading"}>
      <legend>Crash reports</legend>
      {view.state === "loading" && <p className="vz-hint">Loading…</p>}
      {view.state === "failed" && <p className={view.failure.kind === "unavailable" ? "vz-hint" : "vz-error"}>{view.failure.message}</p>}
      {view.state === "ready" && (
        <>
          <label className="vz-check">
            <input
              type="checkbox"
              checked={view.value.diagnostics}
              onChange={(event) => change({ ...view.value, diagnostics: event.target.checked })}
            />
            Send crash reports
          </label>
          <label className="vz-check">
            <input
              type="checkbox"
              checked={view.value.analytics}
              onChange={(event) => change({ ...view.value, analytics: event.target.checked })}
            />
            Share anonymous usage analytics
          </label>
        </>
      )}
      {saveFailure && (
        <p className="vz-error" role="alert">
          {saveFailure.message}
        </p>
      )}
    </fieldset>
  );
}

interface ChoiceProps<T extends string> {
  name: string;
  value: T;
  options: [T, string][];
  onChange(value: T): void;
}

function Choice<T extends string>({ name, value, options, onChange }: ChoiceProps<T>) {
  return (
    <div className="vz-choice">
      {options.map(([option, label]) => (
        <label key={option} className="vz-radio">
          <input type="radio" name={name} value={option} checked={option === value} onChange={() => onChange(option)} />
          {label}
        </label>
      ))}
    </div>
  );
}
