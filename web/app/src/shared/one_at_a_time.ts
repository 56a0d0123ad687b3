// One action of a screen at a time: while an action's call is out, another
// (a second click of a double click, a click on a neighbouring button) is
// dropped, not sent. The flag is a ref, so a click that lands before the page
// has drawn the disabled buttons is dropped too; `busy` is for drawing them.

import { useCallback, useRef, useState } from "react";

export function useOneAtATime() {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async <T>(action: () => Promise<T>): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    try {
      return await action();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run };
}
