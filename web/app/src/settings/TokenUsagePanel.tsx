// Settings: the tokens each agent program spent on this computer, read from
// the programs' own logs (today, 7 and 30 days, all time), refreshed on
// demand, and a share card of it saved where the user chooses.

import { useCallback, useEffect, useMemo, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { formatCount } from "../shared/number_format";
import { type UsageEngine, type UsageSnapshot, TokenUsageCommands, cardFileName, cardLines, dailyTotals, engineLabels, pngBase64Of } from "./token_usage";

type Loaded = { state: "loading" } | { state: "ready"; value: UsageSnapshot } | { state: "failed"; message: string };

// Draws the card; null when the web view cannot draw.
function drawCard(snapshot: UsageSnapshot): string | null {
  const canvas = document.createElement("canvas");
  canvas.width = 1200;
  canvas.height = 630;
  const context = canvas.getContext("2d");
  if (context === null) return null;
  const { title, rows } = cardLines(snapshot);
  context.fillStyle = "#101418";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = "#f2f4f7";
  context.font = "bold 52px sans-serif";
  context.fillText("Velmora Zenth · token usage", 64, 110);
  context.font = "36px sans-serif";
  context.fillText(title, 64, 180);
  context.font = "32px sans-serif";
  rows.forEach(([label, value], index) => {
    const y = 260 + index * 50;
    context.fillText(label, 64, y);
    context.fillText(value, 420, y);
  });
  return pngBase64Of(canvas.toDataURL("image/png"));
}

// While the logs are read the table and the chart hold their places, so the
// page does not move when the counts arrive.
export function TokenUsagePanel({ client }: { client: CommandClient }) {
  const usage = useMemo(() => new TokenUsageCommands(client), [client]);
  const [view, setView] = useState<Loaded>({ state: "loading" });
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<string | null>(null);

  // The first scan may be the one the frame asked for as the page opened;
  // the button always scans again.
  const refresh = useCallback(
    async (fresh: boolean) => {
      setView((current) => (current.state === "ready" ? current : { state: "loading" }));
      const outcome = await usage.snapshot(fresh);
      setView(outcome.ok ? { state: "ready", value: outcome.value } : { state: "failed", message: outcome.failure.message });
    },
    [usage],
  );

  useEffect(() => {
    void refresh(false);
  }, [refresh]);

  const save = async (snapshot: UsageSnapshot) => {
    const image = drawCard(snapshot);
    if (image === null) {
      setResult("The share card could not be drawn.");
      return;
    }
    setSaving(true);
    setResult(null);
    const outcome = await usage.saveCard(cardFileName(snapshot.generatedAtMs), image);
    setSaving(false);
    if (!outcome.ok) setResult(outcome.failure.message);
    else if (outcome.value !== null) setResult(`Saved to ${outcome.value}`);
  };

  return (
    <fieldset className="vz-setting vz-token-usage" aria-busy={view.state === "loading" || saving}>
      <legend>Token usage</legend>
      {view.state === "failed" ? <p className="vz-error">{view.message}</p> : null}
      {view.state !== "failed" ? <UsageTable snapshot={view.state === "ready" ? view.value : null} /> : null}
      {view.state !== "failed" ? <DailyChart snapshot={view.state === "ready" ? view.value : null} /> : null}
      {view.state === "ready" && view.value.refreshIncomplete ? (
        <p className="vz-hint">Some logs were too many or too large to count in full.</p>
      ) : null}
      <span className="vz-row">
        <button type="button" className="vz-button" disabled={view.state === "loading"} onClick={() => void refresh(true)}>
          Refresh usage
        </button>
        {view.state === "loading" ? <span className="vz-hint">Reading the agent programs' logs…</span> : null}
        {view.state === "ready" ? (
          <button type="button" className="vz-button" disabled={saving} onClick={() => void save(view.value)}>
            Save share card…
          </button>
        ) : null}
      </span>
      {result !== null ? <p role="status">{result}</p> : null}
    </fieldset>
  );
}

const kPendingCell = "…";
const kEngines = Object.keys(engineLabels) as UsageEngine[];

// The table of the snapshot, or, while there is none yet, of every program
// with its counts still to come.
function UsageTable({ snapshot }: { snapshot: UsageSnapshot | null }) {
  return (
    <table className="vz-usage-table" aria-label="Tokens by agent program">
      <thead>
        <tr>
          <th scope="col">Program</th>
          <th scope="col">Today</th>
          <th scope="col">7 days</th>
          <th scope="col">30 days</th>
          <th scope="col">All time</th>
          <th scope="col">Active days</th>
        </tr>
      </thead>
      <tbody>
        {snapshot === null
          ? kEngines.map((engine) => (
              <tr key={engine} data-engine={engine}>
                <th scope="row">{engineLabels[engine]}</th>
                {[0, 1, 2, 3, 4].map((cell) => (
                  <td key={cell}>{kPendingCell}</td>
                ))}
              </tr>
            ))
          : snapshot.agents.map((row) => (
              <tr key={row.engine} data-engine={row.engine}>
                <th scope="row">{engineLabels[row.engine]}</th>
                <td>{formatCount(row.today.total)}</td>
                <td>{formatCount(row.last7Days.total)}</td>
                <td>{formatCount(row.last30Days.total)}</td>
                <td>{formatCount(row.allTime.total)}</td>
                <td>{row.activeDays}</td>
              </tr>
            ))}
      </tbody>
    </table>
  );
}

const kChartWidth = 600;
const kChartHeight = 120;

// The last 30 days' tokens of all programs, one bar a day; no bars yet
// without a snapshot.
function DailyChart({ snapshot }: { snapshot: UsageSnapshot | null }) {
  const days = snapshot === null ? [] : dailyTotals(snapshot);
  const most = Math.max(1, ...days.map((day) => day.total));
  const slot = kChartWidth / days.length;
  return (
    <svg className="vz-usage-chart" role="img" aria-label="Tokens per day, last 30 days" viewBox={`0 0 ${kChartWidth} ${kChartHeight}`}>
      {days.map(({ day, total }, index) => {
        const height = total === 0 ? 0 : Math.max(2, (total / most) * (kChartHeight - 4));
        return (
          <rect key={day} data-day={day} x={index * slot + 1} y={kChartHeight - height} width={slot - 2} height={height} fill="currentColor">
            <title>{`${day}: ${formatCount(total)}`}</title>
          </rect>
        );
      })}
    </svg>
  );
}
