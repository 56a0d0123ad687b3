// What may cover a browser pane's surface. The surface is a native view
// laid over the window, above everything the page draws, so the pane hides
// it while a divider drag is under way (the pane moves every frame) and
// while a menu or dialog of the page overlaps it (the view would cover it).

type Listener = () => void;

const listeners = new Set<Listener>();
let drags = 0;
let observer: MutationObserver | null = null;
let framed = false;

// Menus, dialogs, pickers and popovers of the page.
const kOverlaySelector = [
  "dialog[open]",
  '[role="dialog"]',
  '[role="alertdialog"]',
  '[role="menu"]',
  '[role="listbox"]',
].join(", ");

// Whether a change of the page may have opened or closed a menu or dialog
// (the terminals' screens change all the time, and are no such change).
function touchesOverlays(records: MutationRecord[]): boolean {
  const holds = (node: Node) => node instanceof Element && (node.matches(kOverlaySelector) || node.querySelector(kOverlaySelector) !== null);
  return records.some((record) =>
    record.type === "attributes" ? holds(record.target) || record.attributeName === "role" : [...record.addedNodes, ...record.removedNodes].some(holds),
  );
}

function notify() {
  if (framed) return;
  framed = true;
  requestAnimationFrame(() => {
    framed = false;
    for (const listener of [...listeners]) listener();
  });
}

// Calls `listener` (once per frame at most) whenever a drag starts or ends
// or the page's menus and dialogs may have changed; answers the unsubscribe.
export function watchOverlays(listener: Listener): () => void {
  listeners.add(listener);
  if (observer === null && typeof MutationObserver !== "undefined") {
    observer = new MutationObserver((records) => {
      if (touchesOverlays(records)) notify();
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["open", "role", "hidden"] });
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) {
      observer?.disconnect();
      observer = null;
    }
  };
}

export function beginPaneDrag() {
  drags += 1;
  notify();
}

export function endPaneDrag() {
  drags = Math.max(0, drags - 1);
  notify();
}

export function paneDragUnderWay(): boolean {
  return drags > 0;
}

function overlapping(a: DOMRect, b: DOMRect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether a menu or dialog outside `pane` covers part of `box`.
export function coveredByOverlay(pane: Element, box: DOMRect): boolean {
  for (const element of document.querySelectorAll(kOverlaySelector)) {
    if (pane.contains(element) || !element.checkVisibility()) continue;
    const rect = element.getBoundingClientRect();
    if (rect.width > 0 && rect.height > 0 && overlapping(rect, box)) return true;
  }
  return false;
}
