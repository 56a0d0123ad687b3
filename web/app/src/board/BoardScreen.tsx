// The ticket board: the tasks of the storage folder by status, filtered by
// project, label, assignee and text, with a task's detail beside them, the
// MCP connections, and task runs. Every text of the board is shown as plain
// text.

import { useCallback, useEffect, useLayoutEffect, useMemo } from "react";

import type { CommandClient } from "../bridge/command_client";
import { useAgentNames } from "../shell/agent_names";
import { BoardColumns } from "./BoardColumns";
import { BoardFilters } from "./BoardFilters";
import { ConnectionsPanel } from "./ConnectionsPanel";
import { NewTaskForm } from "./NewTaskForm";
import { RunBanner } from "./RunBanner";
import { type RunAgent, type RunPlace } from "./RunDialog";
import { TaskDetail } from "./TaskDetail";
import { firstPaintDone, mark, markPainted } from "./board_marks";
import { markBoardWarm } from "./board_warmup";
import { type BoardState, type Side, useBoard } from "./board_state";
import { type Board, type Filters, columnsOf, isReadOnly, kNewerBoard, kNotOnBoard, taskById } from "./board_view";
import "./board.css";

export { warmBoard } from "./board_warmup";
export { readBoardEarly } from "./board_api";

interface Props {
  client: CommandClient;
  // The Agents the window started with, until they are read again.
  agents: readonly RunAgent[];
  workspaces: readonly RunPlace[];
  onOpenChat(agentId: string, threadId: string): void;
  // Opens the Agents screen on a new Agent.
  onMakeAgent(): void;
}

// The task the address names: /tickets/ZTH-12.
function taskInAddress(): string | null {
  const [, name, id] = window.location.pathname.split("/");
  if (name !== "tickets" || !id) return null;
  try {
    return decodeURIComponent(id);
  } catch {
    return null;
  }
}

function showInAddress(taskId: string | null) {
  const path = taskId === null ? "/tickets" : `/tickets/${encodeURIComponent(taskId)}`;
  if (window.location.pathname !== path) window.history.replaceState(window.history.state, "", path);
}

// The ticket open when the board was left, shown again when it comes back.
const openOfClient = new WeakMap<CommandClient, string | null>();

// The columns' first render, and the frame after it.
function useFirstPaintMark(shown: boolean) {
  useLayoutEffect(() => {
    if (!shown || firstPaintDone()) return;
    mark("rendered");
    requestAnimationFrame(markPainted);
  }, [shown]);
}

function grouped(board: Board, filters: Filters) {
  mark("grouping");
  const columns = columnsOf(board, filters);
  mark("grouped");
  return columns;
}

export default function BoardScreen({ client, agents: first, workspaces, onOpenChat, onMakeAgent }: Props) {
  const opened = useCallback(() => taskInAddress() ?? openOfClient.get(client) ?? null, [client]);
  const show = useCallback(
    (taskId: string | null) => {
      showInAddress(taskId);
      openOfClient.set(client, taskId);
    },
    [client],
  );
  // Shown: the board draws itself, and its outline has nothing left to warm.
  useEffect(markBoardWarm, []);
  const state = useBoard(client, opened, show);
  const agents = useAgentNames(client, first);
  const { board, runs, filters, selected, side, dispatch } = state;
  const columns = useMemo(() => (board === null ? null : grouped(board, filters)), [board, filters]);
  useFirstPaintMark(columns !== null);
  const task = board === null || selected === null ? null : taskById(board, selected);
  const readOnly = board !== null && isReadOnly(board);
  const open = useCallback((taskId: string) => dispatch({ kind: "open", taskId }), [dispatch]);
  const setSide = useCallback((side: Side) => dispatch({ kind: "side", side }), [dispatch]);
  const setFilters = useCallback((filters: Filters) => dispatch({ kind: "filter", filters }), [dispatch]);

  return (
    <section className="vz-page vz-board-page" aria-labelledby="vz-board-title">
      <BoardHead state={state} readOnly={readOnly} onSide={setSide} />
      <RunBanner state={state} />
      {board !== null && <BoardFilters board={board} filters={filters} onChange={setFilters} />}
      <div className="vz-board-body">
        {columns !== null && board !== null && <BoardColumns board={board} columns={columns} runs={runs?.runs ?? []} selected={selected} onOpen={open} />}
        {side === "task" && selected !== null && board !== null && task === null && (
          <aside className="vz-board-side" role="alert">{kNotOnBoard}</aside>
        )}
        {side === "task" && task !== null && board !== null && (
          <TaskDetail
            key={task.id}
            state={state}
            board={board}
            task={task}
            readOnly={readOnly}
            agents={agents}
            workspaces={workspaces}
            onOpen={open}
            onOpenChat={onOpenChat}
            onMakeAgent={onMakeAgent}
            onClose={() => setSide(null)}
          />
        )}
        {side === "new" && board !== null && (
          <NewTaskForm state={state} onCreated={open} onClose={() => setSide(null)} />
        )}
        {side === "connections" && board !== null && (
          <ConnectionsPanel state={state} board={board} onClose={() => setSide(null)} />
        )}
      </div>
    </section>
  );
}

// The title and the board's actions, with what the board as a whole says.
function BoardHead({ state, readOnly, onSide }: { state: BoardState; readOnly: boolean; onSide(side: Side): void }) {
  const { board, loadFailure, refusal, notice } = state;
  return (
    <>
      <header className="vz-board-head">
        <h1 id="vz-board-title">Tickets</h1>
        <button type="button" disabled={board === null || readOnly} onClick={() => onSide("new")}>
          New task
        </button>
        <button type="button" onClick={() => onSide("connections")}>
          Connections
        </button>
        <button type="button" onClick={() => void state.reload()}>
          Reload
        </button>
      </header>
      {loadFailure !== null && <p role="alert">{loadFailure.message}</p>}
      {readOnly && <p role="status" className="vz-board-banner">{kNewerBoard}</p>}
      {refusal?.at === "board" && <p role="alert">{refusal.message}</p>}
      {notice !== null && (
        <p role="status" className="vz-board-notice">
          {notice}
          <button type="button" onClick={() => state.dispatch({ kind: "dismissNotice" })}>Dismiss</button>
        </p>
      )}
    </>
  );
}
