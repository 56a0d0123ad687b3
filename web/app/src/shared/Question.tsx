// A question a pane asks before it does what cannot be taken back: its text,
// the answer that goes on and Cancel. As the page's other such questions, it
// gives the focus to Cancel when it opens, and Escape cancels it.

import { type ReactNode, useId, useRef } from "react";

import { useEscapeCloses } from "./dialog_keys";

interface Props {
  label: string;
  className: string;
  // The answer that goes on, and its `data-action`.
  answer: string;
  action: string;
  danger?: boolean;
  onAnswer(): void;
  onCancel(): void;
  children: ReactNode;
}

export function Question({ label, className, answer, action, danger = false, onAnswer, onCancel, children }: Props) {
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const text = useId();
  useEscapeCloses(dialog, onCancel, cancel);
  return (
    <div ref={dialog} className={className} role="alertdialog" aria-label={label} aria-describedby={text}>
      <p id={text}>{children}</p>
      <button type="button" className={danger ? "vz-button vz-danger" : "vz-button"} data-action={action} onClick={onAnswer}>
        {answer}
      </button>
      <button ref={cancel} type="button" className="vz-button" data-action="cancel" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}
