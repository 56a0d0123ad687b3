// The rail of standing Agents: pinned ones first, each with its activity.
// An Agent moves within its group by dragging it or with Alt+Up and
// Alt+Down; the core answers every change with the whole arrangement.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef, useState } from "react";

import { Pin } from "lucide-react";

import { markdownAsText } from "../chat/plain_text";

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
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const suppressClick = useRef(false);
  const focusAfterMove = useRef<string | null>(null);
  const list = useRef<HTMLUListElement | null>(null);
  const scroller = useRef<HTMLDivElement | null>(null);
  const virtual = arrangement.length > kVirtualAbove;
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
      const row = (document.elementFromPoint(event.clientX, event.clientY) as Element | null)?.closest<HTMLElement>(
        "[data-agent-id]",
      );
      let over: Drag["over"] = null;
      if (row && list.current?.contains(row)) {
        const box = row.getBoundingClientRect();
        over = { id: row.dataset.agentId!, after: event.clientY > box.top + box.height / 2 };
      }
      update({ ...current, moving, over });
    };
    const onUp = () => {
      const current = dragRef.current;
      update(null);
      if (current === null || !current.moving) return;
      // The click that ends a drag opens nothing; a drag that ends
      // elsewhere gets no click, so the guard lasts only this task.
      suppressClick.current = true;
      setTimeout(() => (suppressClick.current = false), 0);
      if (current.over === null) return;
      const index = dropIndex(arrangement, current.id, current.over.id, current.over.after);
      if (index !== null) onMove(current.id, index);
    };
    window.addEventListener("pointermove", onMovePointer);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
    return () => {
      window.removeEventListener("pointermove", onMovePointer);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
    };
    // Listeners live for one drag; the arrangement does not change during it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drag !== null]);

  // Keep the keyboard on the Agent that was moved once the new order shows.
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
    if (index < 0 || !virtual) return;
    virtualizer.scrollToIndex(index);
    requestAnimationFrame(() => find()?.focus());
    // Runs when the new order arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [arrangement]);

  if (arrangement.length === 0) return null;
  const rows = virtual
    ? virtualizer.getVirtualItems().map((row) => ({ index: row.index, offset: row.start }))
    : arrangement.map((_, index) => ({ index, offset: undefined as number | undefined }));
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
          const seen = activity.get(agent.id);
          const line = seen?.line ? markdownAsText(seen.line) : null;
          const firstUnpinned = !agent.pinned && index > 0 && arrangement[index - 1]!.pinned;
          const over = drag?.moving && drag.over?.id === agent.id ? (drag.over.after ? "after" : "before") : undefined;
          return (
            <li
              key={agent.id}
              data-agent-id={agent.id}
              data-pinned={agent.pinned ? "" : undefined}
              data-drop={over}
              data-dragged={drag?.moving && drag.id === agent.id ? "" : undefined}
              className={firstUnpinned ? "vz-agents-rail-row vz-agents-rail-break" : "vz-agents-rail-row"}
              data-index={virtual ? index : undefined}
              ref={virtual ? virtualizer.measureElement : undefined}
              style={offset === undefined ? undefined : { transform: `translateY(${offset}px)` }}
              onPointerDown={(event) => {
                if (event.button !== 0 || (event.target as Element).closest(".vz-agents-rail-pin")) return;
                update({ id: agent.id, startY: event.clientY, moving: false, over: null });
              }}
            >
              <button
                type="button"
                className="vz-agents-rail-item"
                aria-current={agent.id === selectedId ? "page" : undefined}
                aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown"
                title={line ?? agent.purpose}
                onClick={() => {
                  if (suppressClick.current) {
                    suppressClick.current = false;
                    return;
                  }
                  onOpen(agent.id);
                }}
                onKeyDown={(event) => {
                  if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
                  event.preventDefault();
                  const to = stepIndex(arrangement, agent.id, event.key === "ArrowUp" ? -1 : 1);
                  if (to === null) return;
                  focusAfterMove.current = agent.id;
                  onMove(agent.id, to);
                }}
              >
                <AgentAvatarMark avatar={agent.avatar} name={agent.name} />
                <span className="vz-agents-rail-text">
                  <span className="vz-agents-rail-name">{agent.name}</span>
                  <span className="vz-agents-rail-detail">
                    {line || agentEngineLabels[agent.engine]}
                  </span>
                </span>
                <ActivityBadge activity={seen} />
              </button>
              <button
                type="button"
                className="vz-agents-rail-pin"
                aria-pressed={agent.pinned}
                aria-label={`${agent.pinned ? "Unpin" : "Pin"} ${agent.name}`}
                title={agent.pinned ? "Unpin" : "Pin"}
                onClick={() => onPin(agent.id, !agent.pinned)}
              >
                <Pin aria-hidden />
              </button>
            </li>
          );
        })}
      </ul>
    </div>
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
