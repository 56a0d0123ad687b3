// The routines a list shows and what it does to them (routines_reducer.ts),
// with the runner that calls the core for it.

import { useMemo } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { type Runner, useMachine } from "../shared/screen_machine";
import { type RoutineContents, routinesApi } from "./routines_api";
import { type Edit, type Editing, type RoutinesEffect, type RoutinesEvent, reduceRoutines, startRoutines } from "./routines_reducer";
import type { Routine, RoutineSnapshot } from "./routine_view";

type RoutinesApi = ReturnType<typeof routinesApi>;

function routinesRunner(api: RoutinesApi): Runner<RoutinesEffect, RoutinesEvent> {
  return {
    run(effect, dispatch) {
      const answer = (edit: Edit, at: string, reply: Promise<Outcome<RoutineSnapshot>>) =>
        void reply.then((outcome) => dispatch({ kind: "answered", edit, at, outcome }));
      const snapshotOf = <T extends { snapshot: RoutineSnapshot }>(outcome: Outcome<T>): Outcome<RoutineSnapshot> =>
        outcome.ok ? { ok: true, value: outcome.value.snapshot } : outcome;
      switch (effect.kind) {
        case "list":
          void api.list().then((outcome) => dispatch({ kind: "listed", outcome }));
          return;
        case "create":
          return answer("save", "editor", api.create(effect.agentId, effect.revision, effect.contents));
        case "update":
          return answer("save", "editor", api.update(effect.agentId, effect.routineId, effect.revision, effect.contents));
        case "setEnabled": {
          const { routine } = effect;
          return answer("toggle", routine.id, api.setEnabled(routine.agentId, routine.id, effect.enabled, effect.revision));
        }
        case "runNow":
          return answer("run", effect.request.routineId, api.runNow(effect.request).then(snapshotOf));
        case "remove": {
          const { routine } = effect;
          return answer("delete", routine.id, api.remove(routine.agentId, routine.id, effect.revision).then(snapshotOf));
        }
      }
    },
  };
}

export function useRoutines(client: CommandClient) {
  const api = useMemo(() => routinesApi(client), [client]);
  const [state, dispatch] = useMachine(reduceRoutines, startRoutines, () => routinesRunner(api));
  // The calls stay the same from one state to the next (the list's refresh
  // timer follows `reload`).
  const calls = useMemo(
    () => ({
      reload: async () => dispatch({ kind: "reload" }),
      setEditing: (editing: Editing) => dispatch({ kind: "edit", editing }),
      closeEditor: () => dispatch({ kind: "closeEditor" }),
      save: (contents: RoutineContents) => dispatch({ kind: "save", contents }),
      setEnabled: (routine: Routine) => dispatch({ kind: "toggle", routine }),
      runNow: (routine: Routine) => dispatch({ kind: "run", routine, requestId: crypto.randomUUID() }),
      remove: (routine: Routine) => dispatch({ kind: "delete", routine }),
    }),
    [dispatch],
  );
  return { ...state, ...calls };
}
