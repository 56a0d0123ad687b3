// Creating or editing one routine: its name, the prompt it sends, its
// cadence and, optionally, the workspace its chats are pinned to.

import { useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { useEscapeCloses } from "../shared/dialog_keys";
import type { RoutineContents } from "./routines_api";
import {
  type CadenceForm,
  type CadenceUnit,
  type Routine,
  cadenceOfForm,
  formOfCadence,
  kNewCadenceForm,
  kWeekdays,
} from "./routine_view";

export interface RoutinePlace {
  id: string;
  displayName: string;
}

interface Props {
  // The routine edited; none for a new one.
  routine: Routine | null;
  workspaces: readonly RoutinePlace[];
  failure: Failure | null;
  busy: boolean;
  onSave(contents: RoutineContents): void;
  onCancel(): void;
}

export function RoutineEditor({ routine, workspaces, failure, busy, onSave, onCancel }: Props) {
  const [name, setName] = useState(routine?.name ?? "");
  const [prompt, setPrompt] = useState(routine?.prompt ?? "");
  const [form, setForm] = useState<CadenceForm>(() => (routine ? formOfCadence(routine.cadence) : kNewCadenceForm));
  const [workspaceId, setWorkspaceId] = useState<string>(routine?.workspaceId ?? "");
  const [problem, setProblem] = useState<string | null>(null);
  const editor = useRef<HTMLFormElement | null>(null);
  useEscapeCloses(editor, onCancel);

  const save = () => {
    const read = cadenceOfForm(form);
    if ("problem" in read) return setProblem(read.problem);
    setProblem(null);
    onSave({ name: name.trim(), prompt: prompt.trim(), cadence: read.cadence, workspaceId: workspaceId || null });
  };

  return (
    <form
      ref={editor}
      className="vz-routine-editor"
      aria-label={routine ? `Edit ${routine.name}` : "New routine"}
      onSubmit={(event) => {
        event.preventDefault();
        save();
      }}
    >
      <label>
        Name
        <input value={name} maxLength={160} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>
        Prompt
        <textarea value={prompt} rows={4} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      <CadenceFields form={form} onChange={setForm} />
      <label>
        Workspace
        <select value={workspaceId} onChange={(e) => setWorkspaceId(e.target.value)}>
          <option value="">None</option>
          {workspaces.map((w) => (
            <option key={w.id} value={w.id}>
              {w.displayName}
            </option>
          ))}
        </select>
      </label>
      <EditorFailure problem={problem} failure={failure} />
      <div className="vz-routine-actions">
        <button type="submit" className="vz-button" disabled={busy}>
          {routine ? "Save" : "Create routine"}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function EditorFailure({ problem, failure }: { problem: string | null; failure: Failure | null }) {
  if (!(problem ?? failure)) return null;
  return (
    <p className="vz-routine-failure" role="alert">
      {problem ?? failure?.message}
    </p>
  );
}

// The cadence: every so many minutes, hours or days, or at a time of day on
// chosen weekdays.
function CadenceFields({ form, onChange }: { form: CadenceForm; onChange(update: (form: CadenceForm) => CadenceForm): void }) {
  const change = (part: Partial<CadenceForm>) => onChange((current) => ({ ...current, ...part }));
  const toggleDay = (day: number) =>
    change({ weekdays: form.weekdays.includes(day) ? form.weekdays.filter((d) => d !== day) : [...form.weekdays, day] });
  return (
    <fieldset className="vz-routine-cadence">
      <legend>When it runs</legend>
      <label>
        <input type="radio" name="kind" checked={form.kind === "interval"} onChange={() => change({ kind: "interval" })} />
        Every
      </label>
      <input
        aria-label="How often"
        inputMode="numeric"
        value={form.every}
        disabled={form.kind !== "interval"}
        onChange={(e) => change({ every: e.target.value })}
      />
      <select
        aria-label="Unit"
        value={form.unit}
        disabled={form.kind !== "interval"}
        onChange={(e) => change({ unit: e.target.value as CadenceUnit })}
      >
        <option value="minutes">minutes</option>
        <option value="hours">hours</option>
        <option value="days">days</option>
      </select>
      <label>
        <input type="radio" name="kind" checked={form.kind === "clock"} onChange={() => change({ kind: "clock" })} />
        At
      </label>
      <input
        type="time"
        aria-label="Time of day"
        value={form.time}
        disabled={form.kind !== "clock"}
        onChange={(e) => change({ time: e.target.value })}
      />
      <span className="vz-routine-days" role="group" aria-label="Weekdays">
        {kWeekdays.map(({ day, label }) => (
          <label key={day}>
            <input
              type="checkbox"
              disabled={form.kind !== "clock"}
              checked={form.weekdays.includes(day)}
              onChange={() => toggleDay(day)}
            />
            {label}
          </label>
        ))}
      </span>
    </fieldset>
  );
}
