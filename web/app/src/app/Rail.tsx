// The navigation rail: the three work modes, the destinations, the
// workspaces and settings.

import { type Destination, type WorkMode, destinations, workModes } from "../shell/preferences";
import { type Screen, destinationLabels, workModeLabels } from "./routes";

interface Props {
  screen: Screen;
  onNavigate(screen: Screen): void;
  // The workspaces, between the destinations and settings.
  children?: React.ReactNode;
}

function same(a: Screen, b: Screen): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function Rail({ screen, onNavigate, children }: Props) {
  const item = (target: Screen, label: string, key: string) => (
    <li key={key}>
      <button
        type="button"
        className="vz-rail-item"
        aria-current={same(screen, target) ? "page" : undefined}
        onClick={() => onNavigate(target)}
      >
        {label}
      </button>
    </li>
  );
  return (
    <nav className="vz-rail" aria-label="Main">
      <ul className="vz-rail-group" aria-label="Work modes">
        {workModes.map((mode: WorkMode) => item({ kind: "work", mode }, workModeLabels[mode], mode))}
      </ul>
      <ul className="vz-rail-group" aria-label="Destinations">
        {destinations.map((destination: Destination) =>
          item({ kind: "destination", destination }, destinationLabels[destination], destination),
        )}
      </ul>
      {children}
      <ul className="vz-rail-group vz-rail-end">{item({ kind: "settings" }, "Settings", "settings")}</ul>
    </nav>
  );
}
