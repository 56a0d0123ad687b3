// The form of a workspace session launch: how many seats, each seat's
// program, label and startup text, and the task; confirmed with Launch.

import { useState } from "react";

import { type Seat, engines, kMaxSeats } from "./launch";

interface Props {
  busy: boolean;
  onLaunch(seats: Seat[], task: string): void;
  onCancel(): void;
}

const blankSeat = (): Seat => ({ engine: "terminal", label: "", startup: "" });

export function LaunchPanel({ busy, onLaunch, onCancel }: Props) {
  const [seats, setSeats] = useState<Seat[]>([blankSeat()]);
  const [task, setTask] = useState("");
  const change = (index: number, patch: Partial<Seat>) =>
    setSeats((all) => all.map((seat, i) => (i === index ? { ...seat, ...patch } : seat)));

  return (
    <form
      className="vz-launch-panel"
      aria-label="Launch a session"
      onSubmit={(event) => {
        event.preventDefault();
        onLaunch(seats, task);
      }}
    >
      <label className="vz-row">
        Seats
        <select
          className="vz-input"
          value={seats.length}
          onChange={(event) => {
            const count = Number(event.target.value);
            setSeats((all) => [...all.slice(0, count), ...Array.from({ length: Math.max(0, count - all.length) }, blankSeat)]);
          }}
        >
          {Array.from({ length: kMaxSeats }, (_, i) => (
            <option key={i + 1} value={i + 1}>
              {i + 1}
            </option>
          ))}
        </select>
      </label>
      {seats.map((seat, index) => (
        <div key={index} className="vz-row vz-seat" aria-label={`Seat ${index + 1}`} role="group">
          <select className="vz-input" aria-label="Program" value={seat.engine} onChange={(e) => change(index, { engine: engines.find((engine) => engine.id === e.target.value)?.id ?? "terminal" })}>
            {engines.map((engine) => (
              <option key={engine.id} value={engine.id}>
                {engine.label}
              </option>
            ))}
          </select>
          <input className="vz-input" aria-label="Label" placeholder="Label" maxLength={32} value={seat.label} onChange={(e) => change(index, { label: e.target.value })} />
          <input className="vz-input" aria-label="Startup" placeholder="Startup text" value={seat.startup} onChange={(e) => change(index, { startup: e.target.value })} />
        </div>
      ))}
      <textarea className="vz-input" aria-label="Task" placeholder="Task for the agents" rows={3} value={task} onChange={(e) => setTask(e.target.value)} />
      <div className="vz-row">
        <button type="submit" className="vz-button vz-primary" disabled={busy}>
          Launch
        </button>
        <button type="button" className="vz-button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
