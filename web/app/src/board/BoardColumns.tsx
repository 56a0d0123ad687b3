// The status columns. A long column holds only the cards in view, and a
// few either side.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useRef } from "react";

import { observeOffset, observeRect, scrollColumn } from "./column_scroll";
import { type Board, type Run, type Status, type Task, latestRun, runStateLabel, stageOf } from "./board_view";

interface Props {
  board: Board;
  columns: Map<Status, Task[]>;
  runs: readonly Run[];
  selected: string | null;
  onOpen(taskId: string): void;
}

// Above this many cards a column holds only the ones in view. Every card
// has one height (the title shows at most two lines), so a long column is
// laid out from that height without measuring its cards.
const kVirtualAbove = 60;
const kCardPx = 80;
// A column's height before it is laid out: the window's less the board's
// head. The real one comes with the first layout.
const kColumnHeadPx = 220;

export function BoardColumns({ board, columns, runs, selected, onOpen }: Props) {
  return (
    <div className="vz-board-columns">
      {[...columns].map(([status, tasks]) => (
        <Column key={status} board={board} status={status} tasks={tasks} runs={runs} selected={selected} onOpen={onOpen} />
      ))}
    </div>
  );
}

function Column({ board, status, tasks, runs, selected, onOpen }: Omit<Props, "columns"> & { status: Status; tasks: Task[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = tasks.length > kVirtualAbove;
  const virtualizer = useVirtualizer({
    count: virtual ? tasks.length : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => kCardPx,
    initialRect: { width: 0, height: Math.max(window.innerHeight - kColumnHeadPx, kCardPx) },
    observeElementRect: observeRect,
    observeElementOffset: observeOffset,
    scrollToFn: scrollColumn,
    overscan: 3,
    // The columns' first layout changes their ranges together: one render
    // for all of them, not one forced render and layout per column.
    useFlushSync: false,
  });
  const shown = virtual
    ? virtualizer.getVirtualItems().map((item) => ({ index: item.index, offset: item.start as number | undefined }))
    : tasks.map((_, index) => ({ index, offset: undefined }));
  return (
    <section className="vz-board-column" aria-label={status}>
      <h2>
        {status} <span className="vz-board-count">{tasks.length}</span>
      </h2>
      <div className="vz-board-cards" ref={scroller}>
        <ul style={virtual ? { height: virtualizer.getTotalSize(), position: "relative" } : undefined}>
          {shown.map(({ index, offset }) => {
            const task = tasks[index]!;
            const run = latestRun(runs, task);
            const stage = stageOf(board, task);
            return (
              <li
                key={task.id}
                data-index={index}
                style={offset === undefined ? undefined : { position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${offset}px)` }}
              >
                <button type="button" className="vz-board-card" aria-pressed={selected === task.id} onClick={() => onOpen(task.id)}>
                  <span className="vz-board-card-head">
                    <span className="vz-board-card-id">{task.id}</span>
                    {stage !== null && (
                      <span className="vz-board-card-stage">
                        {stage.stage} stage of {stage.parent.id}
                      </span>
                    )}
                    {run !== null && <span className="vz-board-card-run">{runStateLabel(run)}</span>}
                  </span>
                  <span className="vz-board-card-title">{task.title}</span>
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    </section>
  );
}
