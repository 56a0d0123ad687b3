// The shell's plan-usage meter: a small gauge of the fullest window among
// the viewed accounts, and a popover with every account's windows. Opening
// the popover asks the core for fresh readings; so do an account that starts
// being shown, window focus and a five-minute timer while the meter is shown.
// Escape closes the popover.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";

import type { CommandClient } from "../bridge/command_client";
import {
  type RefreshAnswer,
  type RefreshAnswers,
  type UsageReading,
  UsageMeterPoll,
  type ViewedAccount,
  type ViewedAccounts,
  accountId,
  refreshViewed,
  startRefreshing,
} from "./usage_meter";
import { type MeterDisplay, type MeterRow, meterRows } from "./usage_meter_display";
import "./usage_meter.css";

export function UsageMeter({ client, viewed, display }: { client: CommandClient; viewed: ViewedAccounts; display: MeterDisplay }) {
  const [readings, setReadings] = useState<readonly UsageReading[]>([]);
  const [answers, setAnswers] = useState<ReadonlyMap<string, RefreshAnswer>>(() => new Map());
  // An account asked again goes on showing what the last ask came to until
  // this one is answered: loading is only for an account never answered.
  const told = useCallback<RefreshAnswers>((entry, answer) => {
    const id = accountId(entry.account);
    setAnswers((held) => (answer.kind === "asking" && held.has(id) ? held : new Map(held).set(id, answer)));
  }, []);
  const [open, setOpen] = useState(false);
  const subscribe = useCallback((listener: () => void) => viewed.subscribe(listener), [viewed]);
  const version = useSyncExternalStore(subscribe, () => viewed.version);
  const accounts = useMemo(() => (version >= 0 ? viewed.list() : []), [viewed, version]);
  // It follows the core only while it is shown and has accounts to show.
  const shown = display.showPlanUsage && accounts.length > 0;
  useEffect(() => {
    if (!shown) return;
    const poll = new UsageMeterPoll(client, (snapshot) => setReadings(snapshot.readings));
    poll.start();
    const stop = startRefreshing(client, () => viewed.list(), told);
    return () => {
      poll.stop();
      stop();
    };
  }, [client, viewed, shown, told]);
  usePullWhenShown(client, accounts, shown, told);
  const button = useRef<HTMLButtonElement | null>(null);
  const rows = meterRows(readings, accounts, display, Date.now(), answers);
  if (rows === null || rows.length === 0) return null;
  const peaks = rows.map((row) => row.peak).filter((peak) => peak !== null);
  const peak = peaks.length === 0 ? null : Math.max(...peaks);
  // What the gauge says beside its figure: the state of a reading not live.
  const note = rows.find((row) => row.note !== null)?.note ?? null;
  const toggle = () => {
    if (!open) void refreshViewed(client, accounts, "popover", told);
    setOpen(!open);
  };
  return (
    <div
      className="vz-usage-meter"
      onKeyDown={(event) => {
        if (event.key !== "Escape" || !open) return;
        event.preventDefault();
        setOpen(false);
        button.current?.focus();
      }}
    >
      <button
        ref={button}
        type="button"
        aria-label="Plan usage"
        aria-expanded={open}
        onClick={toggle}
        data-note={note ?? undefined}
        title={note ?? undefined}
        style={{ "--vz-usage-peak": `${peak ?? 0}%` } as React.CSSProperties}
      >
        {peak === null ? (note ?? "") : `${Math.round(peak)}%`}
      </button>
      {open ? <MeterPopover rows={rows} /> : null}
    </div>
  );
}

// An account that starts being shown asks for a reading at once (the core
// pulls only when it holds none or an old one), so the gauge does not wait
// for the first popover, focus or timer.
function usePullWhenShown(client: CommandClient, accounts: readonly ViewedAccount[], shown: boolean, told: RefreshAnswers) {
  const pulled = useRef(new Set<string>());
  useEffect(() => {
    const now = new Set(shown ? accounts.map((entry) => accountId(entry.account)) : []);
    const fresh = shown ? accounts.filter((entry) => !pulled.current.has(accountId(entry.account))) : [];
    pulled.current = now;
    if (fresh.length > 0) void refreshViewed(client, fresh, "focus", told);
  }, [client, accounts, shown, told]);
}

// Each viewed account: its title and plan, the state of a reading not live,
// and its windows.
function MeterPopover({ rows }: { rows: readonly MeterRow[] }) {
  return (
    <div role="dialog" aria-label="Plan usage">
      {rows.map((row) => (
        <section key={row.id} aria-label={row.title}>
          <h3>{row.plan ? `${row.title} (${row.plan})` : row.title}</h3>
          {row.note ? <p className="vz-usage-note">{row.note}</p> : null}
          {row.detail ? <p className="vz-usage-note">{row.detail}</p> : null}
          <ul>
            {row.windows.map((window, index) => (
              <li key={index}>
                {[window.label, window.exhausted ? "used up" : window.used, window.resets].filter(Boolean).join(" · ")}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
