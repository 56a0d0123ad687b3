// The window's preferences while it runs: every change shows at once and is
// saved with `save_shell_state`, the newest change last.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { type ShellPreferences, paletteOf } from "../shell/preferences";
import type { PreferencesChange, ShellState } from "../shell/shell_state";
import { applyTheme, applyZoom } from "../theme/apply";
import { LatestOnly } from "../shared/latest_only";


export function saveShellState(client: CommandClient, preferences: ShellPreferences) {
  return client.call("save_shell_state", { request: { preferences } });
}

export function useShellState(client: CommandClient, initial: ShellPreferences): ShellState {
  const [preferences, setPreferences] = useState(initial);
  const [saveFailure, setSaveFailure] = useState<Failure | null>(null);
  const latest = useRef(initial);

  const saver = useMemo(
    () =>
      new LatestOnly<ShellPreferences>(async (value) => {
        const outcome = await saveShellState(client, value);
        setSaveFailure(outcome.ok ? null : outcome.failure);
      }),
    [client],
  );

  useEffect(() => {
    applyTheme(preferences.appearance, paletteOf(preferences));
  }, [preferences.appearance, preferences.darkTheme, preferences.lightTheme]);

  useEffect(() => {
    applyZoom(preferences.zoomPercent);
  }, [preferences.zoomPercent]);

  const update = useCallback(
    (change: PreferencesChange) => {
      const next = { ...latest.current, ...change };
      latest.current = next;
      setPreferences(next);
      void saver.submit(next);
    },
    [saver],
  );

  return { preferences, update, saveFailure };
}
