// What a row that is dragged by the pointer needs beside its own drop: the
// window's pointer events for the one drag, and a guard that keeps the
// click ending a drag from opening the row.

// Follows the pointer on the window until the drag ends; returns the undoing.
export function followPointer(onMove: (event: PointerEvent) => void, onEnd: () => void): () => void {
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onEnd);
  window.addEventListener("pointercancel", onEnd);
  return () => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onEnd);
    window.removeEventListener("pointercancel", onEnd);
  };
}

// The click that ends a drag opens nothing; a drag that ends elsewhere gets
// no click, so the guard lasts only this task.
export function guardClick(guard: { current: boolean }) {
  guard.current = true;
  setTimeout(() => (guard.current = false), 0);
}
