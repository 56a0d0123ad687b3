// The strip of an Agent's chat tabs, in the order the user gives them: by
// dragging a tab or with Alt+Left and Alt+Right. A long strip holds only the
// tabs in view.

import { type Virtualizer, useVirtualizer } from "@tanstack/react-virtual";
import { type KeyboardEvent, type MutableRefObject, type RefObject, useEffect, useRef, useState } from "react";

import { shownTitle } from "../chat/chat_titles";
import { followPointer, guardClick } from "../shared/pointer_drag";
import type { AgentChatSummary } from "./agent_types";

interface StripProps {
  tabs: readonly AgentChatSummary[];
  openId: string | null;
  onOpen(id: string): void;
  onMove(id: string, index: number): void;
}

interface TabDrag {
  id: string;
  startX: number;
  moving: boolean;
  over: { id: string; after: boolean } | null;
}

// A tab to focus once it is in the page: one moved by the keyboard (once
// the tabs in their new order are in, with it at `to`), or the next one
// Tab goes to.
interface PendingFocus {
  id: string;
  move: { to: number; before: readonly AgentChatSummary[] } | null;
  scrolled: boolean;
}

type TabVirtualizer = Virtualizer<HTMLDivElement, Element>;

// Above this many chats only the tabs in view are in the page.
const kVirtualAbove = 100;
const kTabEstimatePx = 120;

export function TabStrip({ tabs, openId, onOpen, onMove }: StripProps) {
  const strip = useRef<HTMLDivElement | null>(null);
  const pendingFocus = useRef<PendingFocus | null>(null);
  // Renders the strip again for a focus to come (the tab order is unchanged).
  const [, setFocusing] = useState<string | null>(null);
  const virtual = tabs.length > kVirtualAbove;
  const virtualizer = useTabVirtualizer(tabs, strip, virtual);
  usePendingFocus(pendingFocus, strip, tabs, virtual ? virtualizer : null);
  const { shown, start, suppressClick } = useTabDrag(strip, tabs, onMove);

  const inView = virtual ? virtualizer.getVirtualItems() : null;
  const keys = (event: KeyboardEvent, tab: AgentChatSummary, index: number) => {
    if (event.key === "Tab" && inView && !event.altKey && !event.ctrlKey && !event.metaKey) {
      // The next tab may not be in the page yet: the focus goes to it,
      // not past the strip.
      const next = tabs[index + (event.shiftKey ? -1 : 1)];
      if (next === undefined || inView.some((item) => item.key === next.id)) return;
      event.preventDefault();
      pendingFocus.current = { id: next.id, move: null, scrolled: false };
      setFocusing(next.id);
      return;
    }
    if (!event.altKey || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
    event.preventDefault();
    const to = index + (event.key === "ArrowLeft" ? -1 : 1);
    if (to < 0 || to >= tabs.length) return;
    pendingFocus.current = { id: tab.id, move: { to, before: tabs }, scrolled: false };
    onMove(tab.id, to);
  };
  const open = (id: string) => {
    if (suppressClick.current) {
      suppressClick.current = false;
      return;
    }
    onOpen(id);
  };
  const indices = inView ? inView.map((item) => item.index) : tabs.map((_, index) => index);
  const buttons = indices.map((index) =>
    tabButton(tabs[index]!, index, { virtualizer: virtual ? virtualizer : null, openId, shown, start, open, keys }),
  );
  // A long strip holds the tabs in view between the room of those before and
  // after them, so it scrolls as if it held them all.
  const before = inView?.[0]?.start ?? 0;
  const after = inView && inView.length > 0 ? virtualizer.getTotalSize() - inView[inView.length - 1]!.end : 0;
  return (
    <div className="vz-agents-chat-strip" role="tablist" aria-label="Agent chats" ref={strip} data-count={tabs.length}>
      {inView ? (
        <div className="vz-agents-chat-run" style={{ paddingLeft: before, paddingRight: after }}>
          {buttons}
        </div>
      ) : (
        buttons
      )}
    </div>
  );
}

interface TabHandlers {
  // Set in a long strip, where tabs are measured.
  virtualizer: TabVirtualizer | null;
  openId: string | null;
  shown: TabDrag | null;
  start(drag: TabDrag): void;
  open(id: string): void;
  keys(event: KeyboardEvent, tab: AgentChatSummary, index: number): void;
}

// One tab, drawn by a plain call so that a long strip adds no component per tab.
function tabButton(tab: AgentChatSummary, index: number, { virtualizer, openId, shown, start, open, keys }: TabHandlers) {
  return (
    <button
      key={tab.id}
      type="button"
      role="tab"
      data-index={virtualizer ? index : undefined}
      ref={virtualizer ? virtualizer.measureElement : undefined}
      data-thread-id={tab.id}
      data-status={tab.status}
      data-drop={shown?.moving && shown.over?.id === tab.id ? (shown.over.after ? "after" : "before") : undefined}
      aria-selected={tab.id === openId}
      aria-keyshortcuts="Alt+ArrowLeft Alt+ArrowRight"
      className="vz-agents-chat-tab"
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        start({ id: tab.id, startX: event.clientX, moving: false, over: null });
      }}
      onClick={() => open(tab.id)}
      onKeyDown={(event) => keys(event, tab, index)}
    >
      {shownTitle(tab.title)}
      {tab.status === "running" || tab.status === "waiting" ? <span className="vz-agents-chat-running" aria-label="running" /> : null}
    </button>
  );
}

function useTabVirtualizer(tabs: readonly AgentChatSummary[], strip: RefObject<HTMLDivElement | null>, virtual: boolean) {
  return useVirtualizer({
    horizontal: true,
    count: tabs.length,
    getScrollElement: () => strip.current,
    estimateSize: () => kTabEstimatePx,
    gap: 2,
    overscan: 8,
    getItemKey: (index) => tabs[index]!.id,
    // A tab is measured by the resize observer, after the frame's own
    // layout, never by asking for its width while the page is built (which
    // lays the page out once more before its first frame).
    measureElement: (element, entry, instance) => {
      const box = entry?.borderBoxSize?.[0];
      if (box) return Math.round(box.inlineSize);
      const index = instance.indexFromElement(element);
      return instance.itemSizeCache.get(instance.options.getItemKey(index)) ?? kTabEstimatePx;
    },
    enabled: virtual,
    // The strip is never wider than the window: its first tabs render with
    // the first pass.
    initialRect: { width: window.innerWidth, height: 0 },
  });
}

// A tab moved by the keyboard keeps the focus, and Tab goes from tab to
// tab. In a long strip the tab may not be among those held in the page:
// the strip scrolls to it, and the render that brings it in focuses it.
function usePendingFocus(
  pendingFocus: MutableRefObject<PendingFocus | null>,
  strip: RefObject<HTMLDivElement | null>,
  tabs: readonly AgentChatSummary[],
  virtualizer: TabVirtualizer | null,
) {
  useEffect(() => {
    const pending = pendingFocus.current;
    // Not before the new order is in (a render already under way when the
    // key came has the old one).
    if (pending === null || tabs === pending.move?.before) return;
    const index = tabs.findIndex((t) => t.id === pending.id);
    if (index < 0 || (pending.move !== null && index !== pending.move.to)) {
      pendingFocus.current = null;
      return;
    }
    if (virtualizer !== null && !virtualizer.getVirtualItems().some((item) => item.index === index)) {
      if (!pending.scrolled) virtualizer.scrollToIndex(index);
      pending.scrolled = true;
      return;
    }
    const tab = strip.current?.querySelector<HTMLElement>(`[data-thread-id="${pending.id}"]`);
    if (!tab) return;
    pendingFocus.current = null;
    tab.focus();
  });
}

// A press on a tab becomes a drag once the pointer travels; the drop moves
// the chat to where the pointer is over.
function useTabDrag(strip: RefObject<HTMLDivElement | null>, tabs: readonly AgentChatSummary[], onMove: StripProps["onMove"]) {
  const drag = useRef<TabDrag | null>(null);
  const [shown, setShown] = useState<TabDrag | null>(null);
  const suppressClick = useRef(false);
  const update = (next: TabDrag | null) => {
    drag.current = next;
    setShown(next);
  };
  useEffect(() => {
    if (shown === null) return;
    const onMovePointer = (event: PointerEvent) => {
      const current = drag.current;
      if (current === null) return;
      const moving = current.moving || Math.abs(event.clientX - current.startX) > 5;
      update({ ...current, moving, over: overTab(strip.current, event) });
    };
    const onUp = () => {
      const current = drag.current;
      update(null);
      if (current === null || !current.moving) return;
      guardClick(suppressClick);
      if (current.over === null || current.over.id === current.id) return;
      const rest = tabs.filter((t) => t.id !== current.id);
      const index = rest.findIndex((t) => t.id === current.over!.id) + (current.over.after ? 1 : 0);
      if (index !== tabs.findIndex((t) => t.id === current.id)) onMove(current.id, index);
    };
    return followPointer(onMovePointer, onUp);
    // Listeners live for one drag.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown !== null]);
  return { shown, start: update, suppressClick };
}

// The tab of the strip under the pointer, and which half of it.
function overTab(strip: HTMLDivElement | null, event: PointerEvent): TabDrag["over"] {
  const tab = (document.elementFromPoint(event.clientX, event.clientY) as Element | null)?.closest<HTMLElement>("[data-thread-id]");
  if (!tab || !strip?.contains(tab)) return null;
  const box = tab.getBoundingClientRect();
  return { id: tab.dataset.threadId!, after: event.clientX > box.left + box.width / 2 };
}
