// The routines, of one Agent or of all: enabled first and then by next run
// (the core's order), each with its cadence, its next run in local time, its
// last run with what it came to and a link to that chat, and its last error,
// kept current while the list shows (routine_runs.ts). A routine is
// created and edited here, paused and enabled, run now and deleted (the
// core asks the builder in its own dialog first). An answer naming changed
// routines reloads the list and says so.

import { useVirtualizer } from "@tanstack/react-virtual";
import { type ReactNode, useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { SignInAction } from "../shell/sign_in_action";
import { RoutineEditor, type RoutinePlace } from "./RoutineEditor";
import { kRoutinesMarks } from "./routines_api";
import { type Routine, describeCadence, localTime } from "./routine_view";
import { useRoutines } from "./use_routines";
import { type RunOutcome, kFailedInChat, kOutcomeWords, lastOutcome, useRoutineRefresh, useRunOutcomes } from "./routine_runs";
import "./routines.css";

export { kRoutineConflictCode } from "./routines_reducer";

interface Props {
  client: CommandClient;
  // One Agent's routines; every Agent's when none.
  agentId?: string;
  // The Agents a routine can be made for, and the names the list shows.
  agents: readonly { id: string; name: string }[];
  workspaces: readonly RoutinePlace[];
  onOpenChat(agentId: string, threadId: string): void;
  // Opens the Agents screen on a new Agent, for a list with no Agent yet.
  onMakeAgent?(): void;
}

// Above this many routines only the rows in view are in the page.
const kVirtualAbove = 100;
const kRowEstimatePx = 110;
const kRowGapPx = 8;

// The last runs' outcomes, and the list read again while it shows.
function useCurrentRuns(client: CommandClient, routines: ReturnType<typeof useRoutines>, shown: readonly Routine[] | null) {
  const outcomes = useRunOutcomes(client, shown);
  const running = shown?.some((routine) => lastOutcome(routine, outcomes) === "running") ?? false;
  useRoutineRefresh(routines.reload, routines.snapshot?.routines ?? null, running);
  return outcomes;
}

// Marks the frame that first shows a list (a visit's first paint).
function usePaintedMark(shown: boolean) {
  useEffect(() => {
    if (shown) requestAnimationFrame(() => performance.mark(kRoutinesMarks.painted));
  }, [shown]);
}

export function RoutinesList({ client, agentId, agents, workspaces, onOpenChat, onMakeAgent }: Props) {
  const routines = useRoutines(client);
  const { snapshot, loadFailure, refusal, editing, setEditing, busy } = routines;
  const shown = useMemo(
    () => (snapshot === null ? null : agentId === undefined ? snapshot.routines : snapshot.routines.filter((r) => r.agentId === agentId)),
    [snapshot, agentId],
  );
  const outcomes = useCurrentRuns(client, routines, shown);
  usePaintedMark(snapshot !== null);
  if (snapshot === null || shown === null) {
    return loadFailure ? <LoadFailure failure={loadFailure} /> : <p className="vz-loading">Loading routines…</p>;
  }

  const nameOf = new Map(agents.map((agent) => [agent.id, agent.name]));
  const run = snapshot.runNowAvailability;
  return (
    <section className="vz-routines" aria-label="Routines">
      <RoutinesHead
        agentId={agentId}
        agents={agents}
        editing={editing !== null}
        runUnavailable={run.available ? null : run.reason}
        onNew={(id) => setEditing({ routine: null, agentId: id })}
      />
      {editing !== null ? (
        <RoutineEditor key={editing.routine?.id ?? "new"} routine={editing.routine} workspaces={workspaces}
          failure={refusal?.at === "editor" ? refusal.failure : null} busy={busy === "editor"}
          onSave={(contents) => void routines.save(contents)} onCancel={routines.closeEditor} />
      ) : null}
      {shown.length === 0 ? <NoRoutines noAgent={agents.length === 0} onMakeAgent={onMakeAgent} /> : null}
      <RoutineRows
        count={shown.length}
        keyOf={(index) => shown[index]!.id}
        row={(index, place) => {
          const routine = shown[index]!;
          return (
            <RoutineRow
              key={routine.id}
              place={place}
              routine={routine}
              outcome={lastOutcome(routine, outcomes)}
              agentName={agentId === undefined ? (nameOf.get(routine.agentId) ?? null) : null}
              runAvailable={run.available}
              busy={busy === routine.id}
              failure={refusal?.at === routine.id ? refusal.failure : null}
              onOpenChat={onOpenChat}
              onEdit={() => setEditing({ routine, agentId: routine.agentId })}
              onToggle={() => void routines.setEnabled(routine)}
              onRun={() => void routines.runNow(routine)}
              onDelete={() => void routines.remove(routine)}
            />
          );
        }}
      />
    </section>
  );
}

function LoadFailure({ failure }: { failure: Failure }) {
  return (
    <p className="vz-routine-failure" role="alert">
      {failure.message}
      <SignInAction failure={failure} />
    </p>
  );
}

// An empty list says what a routine is; with no Agent yet, how to get one.
function NoRoutines({ noAgent, onMakeAgent }: { noAgent: boolean; onMakeAgent?: () => void }) {
  return (
    <div className="vz-routines-empty">
      <p>No routines yet.</p>
      <p className="vz-muted">A routine runs one of your Agents on a prompt of yours, on a schedule: every morning, every hour, on weekdays.</p>
      {noAgent && onMakeAgent !== undefined ? (
        <p>
          Routines belong to an Agent. Make an Agent first.{" "}
          <button type="button" className="vz-button" onClick={onMakeAgent}>
            New Agent
          </button>
        </p>
      ) : null}
    </div>
  );
}

// The list's head: a new routine for the Agent shown (or a choice of Agent
// on the Routines screen) while no editor is open, and why run now is off.
function RoutinesHead(props: {
  agentId: string | undefined;
  agents: Props["agents"];
  editing: boolean;
  runUnavailable: string | null;
  onNew(agentId: string): void;
}) {
  const { agentId, agents, editing, runUnavailable, onNew } = props;
  const newFor = agentId ?? agents[0]?.id;
  return (
    <div className="vz-routines-head">
      {agentId === undefined && agents.length > 0 && !editing ? (
        <NewRoutineFor agents={agents} onChoose={onNew} />
      ) : newFor !== undefined && !editing ? (
        <button type="button" className="vz-button" onClick={() => onNew(newFor)}>
          New routine
        </button>
      ) : null}
      {runUnavailable === null ? null : <p className="vz-muted">{runUnavailable}</p>}
    </div>
  );
}

interface RowsProps {
  count: number;
  keyOf(index: number): string;
  row(index: number, place: RowPlace | undefined): ReactNode;
}

// The list's rows: every one for a short list; for a long one only those in
// view and a few either side, in a scroller of their own, each placed at its
// measured offset (so the page order, and so the keyboard's, stays the list's).
function RoutineRows({ count, keyOf, row }: RowsProps) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const virtual = count > kVirtualAbove;
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => kRowEstimatePx,
    gap: kRowGapPx,
    overscan: 6,
    getItemKey: keyOf,
    enabled: virtual,
    // The scroller is never taller than the window: its first rows render
    // with the first pass, not after the scroller is measured.
    initialRect: { width: 0, height: window.innerHeight },
  });
  // The scroller's ref is set only after the first layout: render once more
  // so the virtualizer finds it.
  const [, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);

  const rows = virtual
    ? virtualizer.getVirtualItems().map((item) => ({ index: item.index, offset: item.start as number | undefined }))
    : Array.from({ length: count }, (_, index) => ({ index, offset: undefined }));
  const list = (
    <ul
      className={virtual ? "vz-routine-list vz-routine-list-virtual" : "vz-routine-list"}
      data-count={count}
      style={virtual ? { height: virtualizer.getTotalSize() } : undefined}
    >
      {rows.map(({ index, offset }) =>
        row(
          index,
          offset === undefined
            ? undefined
            : { "data-index": index, ref: virtualizer.measureElement, style: { transform: `translateY(${offset}px)` } },
        ),
      )}
    </ul>
  );
  return virtual ? (
    <div className="vz-routine-scroll" ref={scroller}>
      {list}
    </div>
  ) : (
    list
  );
}

// A row's place in a long list: its index, where the virtualizer put it and
// the ref that measures it.
export interface RowPlace {
  "data-index": number;
  ref(element: Element | null): void;
  style: { transform: string };
}

function NewRoutineFor({ agents, onChoose }: { agents: Props["agents"]; onChoose(agentId: string): void }) {
  const [chosen, setChosen] = useState(agents[0]!.id);
  return (
    <span className="vz-routine-new">
      <select aria-label="Agent" value={chosen} onChange={(e) => setChosen(e.target.value)}>
        {agents.map((agent) => (
          <option key={agent.id} value={agent.id}>
            {agent.name}
          </option>
        ))}
      </select>
      <button type="button" className="vz-button" onClick={() => onChoose(chosen)}>
        New routine
      </button>
    </span>
  );
}

interface RowProps {
  place: RowPlace | undefined;
  routine: Routine;
  outcome: RunOutcome | null;
  agentName: string | null;
  runAvailable: boolean;
  busy: boolean;
  failure: Failure | null;
  onOpenChat(agentId: string, threadId: string): void;
  onEdit(): void;
  onToggle(): void;
  onRun(): void;
  onDelete(): void;
}

function RoutineRow({ place, routine, outcome, agentName, runAvailable, busy, failure, onOpenChat, ...actions }: RowProps) {
  const threadId = routine.lastRunThreadId;
  return (
    <li className="vz-routine" data-routine-id={routine.id} data-enabled={routine.enabled} {...place}>
      <div className="vz-routine-names">
        <strong>{routine.name}</strong>
        {agentName !== null ? <span className="vz-muted"> · {agentName}</span> : null}
        {routine.enabled ? null : <span className="vz-routine-paused">Paused</span>}
      </div>
      <p className="vz-muted">
        {describeCadence(routine.cadence)}
        {routine.enabled ? ` · Next run ${localTime(routine.nextRunAtUnixMs)}` : ""}
      </p>
      {routine.lastRunAtUnixMs !== undefined ? (
        <p className="vz-muted">
          Last run {localTime(routine.lastRunAtUnixMs)}
          {outcome !== null ? (
            <>
              {" · "}
              <span className="vz-routine-outcome" data-outcome={outcome}>
                {kOutcomeWords[outcome]}
              </span>
            </>
          ) : null}
          {threadId !== undefined ? (
            <>
              {" · "}
              <button type="button" className="vz-link" onClick={() => onOpenChat(routine.agentId, threadId)}>
                Open its chat
              </button>
            </>
          ) : null}
        </p>
      ) : null}
      {routine.lastError !== undefined ? <p className="vz-routine-error">{routine.lastError}</p> : null}
      {routine.lastError === undefined && outcome === "failed" ? <p className="vz-routine-error">{kFailedInChat}</p> : null}
      <div className="vz-routine-actions">
        <button type="button" disabled={busy} onClick={actions.onEdit}>
          Edit
        </button>
        <button type="button" disabled={busy} onClick={actions.onToggle}>
          {routine.enabled ? "Pause" : "Enable"}
        </button>
        <button type="button" disabled={busy || !runAvailable} onClick={actions.onRun}>
          Run now
        </button>
        <button type="button" disabled={busy} onClick={actions.onDelete}>
          Delete
        </button>
      </div>
      {failure !== null ? (
        <p className="vz-routine-failure" role="alert" data-code={failure.kind === "error" ? failure.code : undefined}>
          {failure.message}
          <SignInAction failure={failure} />
        </p>
      ) : null}
    </li>
  );
}
