// The keyboard of a dialog or an inline form: it takes the focus when it
// opens (its first field, or the one named: a question whose answer cannot
// be undone gives it to Cancel), and Escape closes it while the focus is
// inside it. Only there: Escape typed into a terminal or another pane is
// theirs.

import { type RefObject, useEffect, useRef } from "react";

const kFields = "input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled])";

export function firstField(element: HTMLElement): HTMLElement | null {
  return element.querySelector<HTMLElement>(kFields);
}

export function useEscapeCloses(ref: RefObject<HTMLElement | null>, onClose: () => void, focused?: RefObject<HTMLElement | null>) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const element = ref.current;
    if (element === null) return;
    // A press on the dialog's own background keeps the focus inside it.
    if (!element.hasAttribute("tabindex")) element.tabIndex = -1;
    (focused?.current ?? firstField(element) ?? element).focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
      event.preventDefault();
      // An inner dialog closes alone, not the form around it.
      event.stopPropagation();
      close.current();
    };
    element.addEventListener("keydown", onKey);
    return () => element.removeEventListener("keydown", onKey);
  }, [ref, focused]);
}
