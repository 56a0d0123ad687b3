// Whether a transcript's view keeps to its end after a scroll: the chat's
// own following (ChatView.tsx) and the long transcript's list
// (ChatItems.tsx) both ask it.

// A view this close to the end keeps to it.
export const kEndSlack = 48;

// Whether the view of `element`, scrolled from `from` to where it stands
// now, keeps to the end, `kept` saying whether it did before. A view near
// the end does; one the scroll moved up, away from it, does not; a scroll
// down, or one that left the top where it was, changes nothing. The reply
// may grow below a jump to its end before the jump's scroll is told, so
// that the view stands short of the end though nobody moved it up: only
// the user moves a view up.
export function keepsToEnd(element: HTMLElement, from: number, kept: boolean): boolean {
  if (element.scrollHeight - element.scrollTop - element.clientHeight < kEndSlack) return true;
  return element.scrollTop < from - 1 ? false : kept;
}
