// The phone link's view while Settings, Remote is open: asked every two
// seconds and answered anew by each action. A view equal to the one shown
// is not taken in, so an idle page does not render again; an answer older
// than one already taken (a poll overtaken by an action) is dropped. One
// action runs at a time: a second click while one is out sends nothing.

import { useCallback, useEffect, useRef, useState } from "react";

import type { Failure } from "../../bridge/failure";
import { type RemoteAction, type RemoteCommands, type RemoteStatus, kRemotePollMs } from "./remote_view";

export type RemoteState =
  | { state: "loading" }
  | { state: "ready"; view: RemoteStatus }
  // remote_status refused: its sentence, and whether the account's screen is the way on.
  | { state: "refused"; failure: Failure; needsAccount: boolean };

export interface Remote {
  remote: RemoteState;
  // The last action's refusal, until the next action or a changed view.
  refusal: string | null;
  busy: boolean;
  act(request: RemoteAction): Promise<void>;
}

export function useRemote(commands: RemoteCommands): Remote {
  const [remote, setRemote] = useState<RemoteState>({ state: "loading" });
  const [refusal, setRefusal] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const shown = useRef("");
  const asked = useRef(0);
  const taken = useRef(0);
  const running = useRef(false);

  // Takes the answer to the request numbered `ticket` unless a later one was taken.
  const take = useCallback(
    async (ticket: number, next: RemoteState, accountCheck: boolean) => {
      if (ticket < taken.current) return;
      taken.current = ticket;
      if (next.state === "refused" && accountCheck) next = { ...next, needsAccount: await commands.needsAccount() };
      const text = JSON.stringify(next);
      if (text === shown.current || ticket < taken.current) return;
      shown.current = text;
      setRemote(next);
    },
    [commands],
  );

  const poll = useCallback(async () => {
    const ticket = ++asked.current;
    const outcome = await commands.status();
    await take(ticket, outcome.ok ? { state: "ready", view: outcome.value } : { state: "refused", failure: outcome.failure, needsAccount: false }, !outcome.ok);
  }, [commands, take]);

  useEffect(() => {
    void poll();
    const timer = window.setInterval(() => void poll(), kRemotePollMs);
    return () => window.clearInterval(timer);
  }, [poll]);

  const act = useCallback(
    async (request: RemoteAction) => {
      if (running.current) return;
      running.current = true;
      setBusy(true);
      setRefusal(null);
      const ticket = ++asked.current;
      const outcome = await commands.act(request);
      running.current = false;
      setBusy(false);
      if (outcome.ok) await take(ticket, { state: "ready", view: outcome.value }, false);
      else {
        setRefusal(outcome.failure.message);
        // The failure is also the view's error line now.
        void poll();
      }
    },
    [commands, take, poll],
  );

  return { remote, refusal, busy, act };
}
