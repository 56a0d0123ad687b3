// The values a form's user has typed so far, kept as one record: one member
// changes at a time, the rest stay as they are. `setField` keeps its identity
// across renders, so it can be handed to the form's parts without memoizing.

import { useCallback, useState } from "react";

export type SetField<T> = <K extends keyof T>(key: K, value: T[K]) => void;

export function useDraft<T extends object>(initial: T): [T, SetField<T>] {
  const [draft, setDraft] = useState(initial);
  // The same value again keeps the same record, so nothing re-renders.
  const setField = useCallback<SetField<T>>((key, value) => {
    setDraft((current) => (Object.is(current[key], value) ? current : { ...current, [key]: value }));
  }, []);
  return [draft, setField];
}
