// The Routines screen's list drawn once out of sight when the window readies
// the screen's code: a long list of made-up routines, read through the same
// reply check and drawn by the same components, answered in the page
// (nothing goes to the core). The first visit after a start otherwise pays
// for that code running cold, for the page meeting the list's font sizes,
// weights and form controls for the first time and for the first local time
// written: about a third of a second, a later visit a tenth of that. Hidden
// from assistive technology, inert, gone a few frames after it was drawn.

import { createRoot } from "react-dom/client";

import { CommandClient } from "../bridge/command_client";
import type { ShellBridge } from "../bridge/shell_bridge";
import { hiddenHolder } from "../shared/hidden_holder";
import { whenWarmupsFree } from "../shared/warmup_hold";
import { RoutinesList } from "./RoutinesList";

const kAgent = "00000000-0000-4000-8000-0000000000a1";
// Enough for the list to hold only the rows in view, as a long one does.
const kRoutines = 160;
// Frames the outline stays up at most, drawn or not.
const kMostFrames = 30;

function outlineRoutine(index: number) {
  const hex = index.toString(16).padStart(12, "0");
  return {
    id: `00000000-0000-4000-8000-${hex}`,
    agentId: kAgent,
    name: `Routine ${index}`,
    prompt: "Sum up.",
    cadence: index % 2 === 0 ? { kind: "interval", seconds: 7200 } : { kind: "clock", hour: 9, minute: 0, weekdays: [2, 3] },
    enabled: index % 3 !== 0,
    author: "builder",
    createdAtUnixMs: 1,
    nextRunAtUnixMs: Date.now() + index * 60_000,
    ...(index % 2 === 0 ? { lastRunAtUnixMs: Date.now(), lastRunThreadId: kAgent, lastError: "The engine stopped." } : {}),
  };
}

const outlineBridge: ShellBridge = {
  invoke: async (command) => {
    if (command !== "list_routines") throw { code: "invalid_request", message: "Not in the outline." };
    return {
      schemaVersion: 1,
      routines: Array.from({ length: kRoutines }, (_, index) => outlineRoutine(index)),
      agentRevisions: [{ agentId: kAgent, revision: "0".repeat(64) }],
      runNowAvailability: { available: true, reason: "" },
    };
  },
  listen: async () => async () => {},
};

let asked = false;

// Draws the outline once, starting after the next frame (and once the
// window draws nothing the user asked for, shared/warmup_hold.ts), and takes
// it away two frames after its rows were drawn.
export function warmRoutines(): void {
  if (asked) return;
  asked = true;
  requestAnimationFrame(() => setTimeout(() => whenWarmupsFree(drawOutline), 0));
}

function drawOutline(): void {
  const holder = hiddenHolder("vz-routines-warmup");
  const root = createRoot(holder);
  root.render(
    <RoutinesList
      client={new CommandClient(outlineBridge)}
      agents={[{ id: kAgent, name: "Agent 0123456789" }]}
      workspaces={[]}
      onOpenChat={() => {}}
    />,
  );
  let frames = 0;
  let drawn = 0;
  const frame = () => {
    if (holder.querySelector(".vz-routine") !== null) drawn++;
    if (drawn < 3 && ++frames < kMostFrames) {
      requestAnimationFrame(frame);
      return;
    }
    root.unmount();
    holder.remove();
  };
  requestAnimationFrame(frame);
}
