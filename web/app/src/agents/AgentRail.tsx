// The rail of standing Agents: pinned ones first, each with its activity.
// An Agent moves within its group by dragging it or with Alt+Up and
// Alt+Down; the core answers every change with the whole arrangement.

import { useVirtualizer } from "@tanstack/react-virtual";
import { type MutableRefObject, type RefObject, useEffect, useRef, useState } from "react";

import { Pin } from "lucide-react";

import { markdownAsText } from "../chat/plain_text";
import { followPointer, guardClick } from "../shared/pointer_drag";

import {
  type AgentActivity,
  type ArrangedAgent,
  agentEngineLabels,
  dropIndex,
  stepIndex,
} from "./agent_types";
import { AgentAvatarMark } from "./AgentAvatarMark";

interface Props {
  arrangement: readonly ArrangedAgent[];
  activity: ReadonlyMap<string, AgentActivity>;
  selectedId: string | null;
  onOpen(id: string): void;
  onMove(id: string, toIndex: number): void;
  onPin(id: string, pinned: boolean): void;
}

interface Drag {
  id: string;
  startY: number;
  moving: boolean;
  over: { id: string; after: boolean } | null;
}

// How far the pointer travels before a press becomes a drag.
const kDragThreshold = 5;
// Above this many Agents only the rows in view are in the page.
const kVirtualAbove = 100;

export function AgentRail({ arrangement, activity, selectedId, onOpen, onMove, onPin }: Props) {
  const focusAfterMove = useRef<string | null>(null);
  const list = useRef<HTMLUListElement | null>(null);
  const scroller = useRef<HTMLDivElement | null>(null);
  const virtual = arrangement.length > kVirtualAbove;
  const virtualizer = useRailVirtualizer(arrangement, scroller, virtual);
  const { drag, start, suppressClick } = useRailDrag(list, arrangement, onMove);
  useFocusAfterMove(focusAfterMove, list, arrangement, virtual ? virtualizer : null);

  if (arrangement.length === 0) return null;
  const rows = virtual ? virtualizer.getVirtualItems().map((row) => ({ index: row.index, offset: row.start })) : allRows(arrangement);
  const open = (id: string) => {
    if (suppressClick.current) {
      suppressClick.current = false;
      return;
    }
    onOpen(id);
  };
  const step = (id: string, by: -1 | 1) => {
    const to = stepIndex(arrangement, id, by);
    if (to === null) return;
    focusAfterMove.current = id;
    onMove(id, to);
  };
  return (
    <div className="vz-agents-rail-scroll" ref={scroller}>
      <ul
        className={virtual ? "vz-agents-rail vz-agents-rail-virtual" : "vz-agents-rail"}
        aria-label="Agents"
        ref={list}
        data-count={arrangement.length}
        data-dragging={drag?.moving ? "" : undefined}
        style={virtual ? { height: virtualizer.getTotalSize() } : undefined}
      >
        {rows.map(({ index, offset }) => {
          const agent = arrangement[index]!;
          const over = drag?.moving && drag.over?.id === agent.id ? (drag.over.after ? "after" : "before") : undefined;
          return (
            <RailRow
              key={agent.id}
              agent={agent}
              seen={activity.get(agent.id)}
              firstUnpinned={!agent.pinned && index > 0 && arrangement[index - 1]!.pinned}
              over={over}
              dragged={drag?.moving === true && drag.id === agent.id}
              selected={agent.id === selectedId}
              index={virtual ? index : undefined}
              measure={virtual ? virtualizer.measureElement : undefined}
              offset={offset}
              onPress={(startY) => start({ id: agent.id, startY, moving: false, over: null })}
              onOpen={() => open(agent.id)}
              onStep={(by) => step(agent.id, by)}
              onPin={() => onPin(agent.id, !agent.pinned)}
            />
          );
        })}
      </ul>
    </div>
  );
}

function allRows(arrangement: readonly ArrangedAgent[]) {
  return arrangement.map((_, index) => ({ index, offset: undefined as number | undefined }));
}

function useRailVirtualizer(arrangement: readonly ArrangedAgent[], scroller: RefObject<HTMLDivElement | null>, virtual: boolean) {
  const virtualizer = useVirtualizer({
    count: arrangement.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 44,
    overscan: 12,
    getItemKey: (index) => arrangement[index]!.id,
    enabled: virtual,
    // The rail is never taller than the window: its first rows render with
    // the first pass, laid out once, not after the scroller is measured.
    initialRect: { width: 0, height: window.innerHeight },
  });
  // The scrolling element's ref is set only after the first layout: render
  // once more so the virtualizer finds it.
  const [, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return virtualizer;
}

// A press on a row becomes a drag once the pointer travels; the drop moves
// the Agent to where the pointer is over.
function useRailDrag(list: RefObject<HTMLUListElement | null>, arrangement: readonly ArrangedAgent[], onMove: Props["onMove"]) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const suppressClick = useRef(false);
  const update = (next: Drag | null) => {
    dragRef.current = next;
    setDrag(next);
  };

  useEffect(() => {
    if (drag === null) return;
    const onMovePointer = (event: PointerEvent) => {
      const current = dragRef.current;
      if (current === null) return;
      const moving = current.moving || Math.abs(event.clientY - current.startY) > kDragThreshold;
      update({ ...current, moving, over: overRow(list.current, event) });
    };
    const onUp = () => {
      const current = dragRef.current;
      update(null);
      if (current === null || !current.moving) return;
      guardClick(suppressClick);
      if (current.over === null) return;
      const index = dropIndex(arrangement, current.id, current.over.id, current.over.after);
      if (index !== null) onMove(current.id, index);
    };
    return followPointer(onMovePointer, onUp);
    // Listeners live for one drag; the arrangement does not change during it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drag !== null]);
  return { drag, start: update, suppressClick };
}

// The row of the rail under the pointer, and which half of it.
function overRow(list: HTMLUListElement | null, event: PointerEvent): Drag["over"] {
  const row = (document.elementFromPoint(event.clientX, event.clientY) as Element | null)?.closest<HTMLElement>("[data-agent-id]");
  if (!row || !list?.contains(row)) return null;
  const box = row.getBoundingClientRect();
  return { id: row.dataset.agentId!, after: event.clientY > box.top + box.height / 2 };
}

// Keep the keyboard on the Agent that was moved once the new order shows.
function useFocusAfterMove(
  focusAfterMove: MutableRefObject<string | null>,
  list: RefObject<HTMLUListElement | null>,
  arrangement: readonly ArrangedAgent[],
  virtualizer: { scrollToIndex(index: number): void } | null,
) {
  useEffect(() => {
    const id = focusAfterMove.current;
    if (id === null) return;
    focusAfterMove.current = null;
    const find = () => list.current?.querySelector<HTMLElement>(`[data-agent-id="${id}"] .vz-agents-rail-item`);
    const button = find();
    if (button) {
      if (document.activeElement !== button) button.focus();
      return;
    }
    // Out of view in a long rail: bring it in, then focus it.
    const index = arrangement.findIndex((agent) => agent.id === id);
    if (index < 0 || virtualizer === null) return;
    virtualizer.scrollToIndex(index);
    requestAnimationFrame(() => find()?.focus());
    // Runs when the new order arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [arrangement]);
}

interface RowProps {
  agent: ArrangedAgent;
  seen: AgentActivity | undefined;
  firstUnpinned: boolean;
  over: "before" | "after" | undefined;
  dragged: boolean;
  selected: boolean;
  // Set in a long rail, where rows are measured and placed.
  index: number | undefined;
  measure: ((element: Element | null) => void) | undefined;
  offset: number | undefined;
  onPress(startY: number): void;
  onOpen(): void;
  onStep(by: -1 | 1): void;
  onPin(): void;
}

function RailRow({ agent, seen, firstUnpinned, over, dragged, selected, index, measure, offset, onPress, onOpen, onStep, onPin }: RowProps) {
  const line = seen?.line ? markdownAsText(seen.line) : null;
  return (
    <li
      data-agent-id={agent.id}
      data-pinned={agent.pinned ? "" : undefined}
      data-drop={over}
      data-dragged={dragged ? "" : undefined}
      className={firstUnpinned ? "vz-agents-rail-row vz-agents-rail-break" : "vz-agents-rail-row"}
      data-index={index}
      ref={measure}
      style={offset === undefined ? undefined : { transform: `translateY(${offset}px)` }}
      onPointerDown={(event) => {
        if (event.button !== 0 || (event.target as Element).closest(".vz-agents-rail-pin")) return;
        onPress(event.clientY);
      }}
    >
      <button
        type="button"
        className="vz-agents-rail-item"
        aria-current={selected ? "page" : undefined}
        aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown"
        title={line ?? agent.purpose}
        onClick={onOpen}
        onKeyDown={(event) => {
          if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
          event.preventDefault();
          onStep(event.key === "ArrowUp" ? -1 : 1);
        }}
      >
        <AgentAvatarMark avatar={agent.avatar} name={agent.name} />
        <span className="vz-agents-rail-text">
          <span className="vz-agents-rail-name">{agent.name}</span>
          <span className="vz-agents-rail-detail">{line || agentEngineLabels[agent.engine]}</span>
        </span>
        <ActivityBadge activity={seen} />
      </button>
      <button
        type="button"
        className="vz-agents-rail-pin"
        aria-pressed={agent.pinned}
        aria-label={`${agent.pinned ? "Unpin" : "Pin"} ${agent.name}`}
        title={agent.pinned ? "Unpin" : "Pin"}
        onClick={onPin}
      >
        <Pin aria-hidden />
      </button>
    </li>
  );
}

function ActivityBadge({ activity }: { activity: AgentActivity | undefined }) {
  if (activity === undefined) return null;
  if (activity.needsYou) {
    return (
      <span className="vz-agents-rail-badge" data-kind="needs-you">
        Needs you
      </span>
    );
  }
  if (activity.runningCount > 0) {
    return (
      <span className="vz-agents-rail-badge" data-kind="running">
        {activity.runningCount} running
      </span>
    );
  }
  return null;
}
