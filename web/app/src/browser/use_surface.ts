// A browser pane's surface over its life: none yet, the builder asked to
// confirm a page, being created, open (following the core's view of it with
// one long poll at a time), or gone (the core no longer knows it). The pane
// closes its surface when it goes away.

import { useCallback, useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";
import { displayForm, rememberAddress, rememberedAddress } from "./pane_memory";
import { type Bounds, type BrowserAction, SurfaceClient, type SurfaceOwner, type SurfaceView } from "./surface_client";

export type SurfaceState =
  | { phase: "blank" }
  | { phase: "confirm"; url: string }
  | { phase: "opening"; url: string }
  | { phase: "open"; view: SurfaceView }
  | { phase: "gone"; url: string };

// How long a pane waits before it polls again after a read that failed
// otherwise than with a lost surface.
export const kRetryAfterFailureMs = 1000;

// The core no longer knows the pane's surface.
export function surfaceLost(failure: Failure): boolean {
  return failure.kind === "error" && failure.code === "browser_not_found";
}

export interface Surface {
  state: SurfaceState;
  notice: string | null;
  setNotice(notice: string | null): void;
  client: SurfaceClient;
  // Asks the builder to confirm `url` before the pane opens it.
  ask(url: string): void;
  confirm(): void;
  cancel(): void;
  reopen(): void;
  navigate(url: string): Promise<void>;
  control(action: BrowserAction): Promise<void>;
  // A view that a presentation call answered.
  adopt(view: SurfaceView): void;
  lost(failure: Failure): void;
}

function initialState(descriptorId: string): SurfaceState {
  const url = rememberedAddress(descriptorId);
  return url === null ? { phase: "blank" } : { phase: "opening", url };
}

export function useSurface(client: CommandClient, owner: SurfaceOwner, boundsNow: () => Bounds): Surface {
  const { threadId, workspaceId, paneId, descriptorId } = owner;
  const [surfaceClient] = useState(() => new SurfaceClient(client, { threadId, workspaceId, paneId, descriptorId }));
  const [state, setState] = useState<SurfaceState>(() => initialState(descriptorId));
  const [notice, setNotice] = useState<string | null>(null);
  const urlOf = useRef<string | null>(rememberedAddress(descriptorId));

  const adopt = useCallback(
    (view: SurfaceView) => {
      setState((now) => {
        if (now.phase === "open" && now.view.surfaceId === view.surfaceId && now.view.revision > view.revision) return now;
        if (now.phase !== "open" && now.phase !== "opening") return now;
        return { phase: "open", view };
      });
      // The page moved on by itself (a link, a redirect): that is the page
      // to reopen.
      if (urlOf.current === null || displayForm(urlOf.current) !== view.displayUrl) {
        urlOf.current = view.displayUrl;
        rememberAddress(descriptorId, view.displayUrl);
      }
    },
    [descriptorId],
  );

  const lost = useCallback((failure: Failure) => {
    surfaceClient.surfaceId = null;
    setNotice(failure.message);
    setState((now) => (now.phase === "open" ? { phase: "gone", url: urlOf.current ?? now.view.displayUrl } : now));
  }, [surfaceClient]);

  useCreate(surfaceClient, state, boundsNow, adopt, setState, setNotice);
  const surfaceId = state.phase === "open" ? state.view.surfaceId : null;
  usePolling(surfaceClient, surfaceId, adopt, lost, setNotice);
  useClosing(surfaceClient, surfaceId);

  const confirm = useCallback(() => {
    setState((now) => {
      if (now.phase !== "confirm") return now;
      urlOf.current = now.url;
      rememberAddress(descriptorId, now.url);
      return { phase: "opening", url: now.url };
    });
  }, [descriptorId]);

  const { navigate, control } = useActions(surfaceClient, urlOf, adopt, lost, setNotice);

  return {
    state,
    notice,
    setNotice,
    client: surfaceClient,
    ask: (url) => setState({ phase: "confirm", url }),
    confirm,
    cancel: () => setState({ phase: "blank" }),
    reopen: () => setState((now) => (now.phase === "gone" ? { phase: "opening", url: now.url } : now)),
    navigate,
    control,
    adopt,
    lost,
  };
}

// The toolbar's calls on an open surface. A navigation the core took is the
// page to reopen; a refusal shows the core's sentence.
function useActions(
  surface: SurfaceClient,
  urlOf: { current: string | null },
  adopt: (view: SurfaceView) => void,
  lost: (failure: Failure) => void,
  setNotice: (notice: string | null) => void,
) {
  const answered = (outcome: Outcome<SurfaceView>): boolean => {
    if (outcome.ok) {
      setNotice(null);
      adopt(outcome.value);
    } else if (surfaceLost(outcome.failure)) {
      lost(outcome.failure);
    } else {
      setNotice(outcome.failure.message);
    }
    return outcome.ok;
  };
  const navigate = async (url: string) => {
    const id = surface.surfaceId;
    if (id === null) return;
    const outcome = await surface.navigate(id, url);
    if (!outcome.ok) return void answered(outcome);
    urlOf.current = url;
    rememberAddress(surface.owner.descriptorId, url);
    answered(outcome);
  };
  const control = async (action: BrowserAction) => {
    const id = surface.surfaceId;
    if (id !== null) answered(await surface.control(id, action));
  };
  return { navigate, control };
}

// Creates the surface whenever the pane is opening a page. A refusal (an
// address the core does not load, too many panes) leaves the pane blank
// with the core's sentence, ready for another address.
function useCreate(
  surface: SurfaceClient,
  state: SurfaceState,
  boundsNow: () => Bounds,
  adopt: (view: SurfaceView) => void,
  setState: (state: SurfaceState) => void,
  setNotice: (notice: string | null) => void,
) {
  const url = state.phase === "opening" ? state.url : null;
  useEffect(() => {
    if (url === null) return;
    let current = true;
    void surface.create(url, boundsNow()).then((outcome) => {
      if (!current) return;
      if (outcome.ok) {
        setNotice(null);
        adopt(outcome.value);
      } else {
        setNotice(outcome.failure.message);
        setState({ phase: "blank" });
      }
    });
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [surface, url]);
}

// One long poll at a time while the surface is open, from the last revision
// the pane shows.
function usePolling(
  surface: SurfaceClient,
  surfaceId: string | null,
  adopt: (view: SurfaceView) => void,
  lost: (failure: Failure) => void,
  setNotice: (notice: string | null) => void,
) {
  useEffect(() => {
    if (surfaceId === null) return;
    let current = true;
    const loop = async () => {
      let revision: number | null = null;
      while (current) {
        const outcome = await surface.read(surfaceId, revision);
        if (!current) return;
        if (outcome.ok) {
          revision = outcome.value.revision;
          adopt(outcome.value);
          continue;
        }
        if (surfaceLost(outcome.failure)) return lost(outcome.failure);
        setNotice(outcome.failure.message);
        revision = null;
        await new Promise((resolve) => setTimeout(resolve, kRetryAfterFailureMs));
      }
    };
    void loop();
    return () => {
      current = false;
    };
  }, [surface, surfaceId, adopt, lost, setNotice]);
}

// Closes the surface when the pane lets it go. The close waits a moment:
// an effect run again at once (the same pane, mounted again) keeps it.
function useClosing(surface: SurfaceClient, surfaceId: string | null) {
  const held = useRef<string | null>(null);
  useEffect(() => {
    if (surfaceId === null) return;
    held.current = surfaceId;
    return () => {
      held.current = null;
      setTimeout(() => {
        if (held.current !== surfaceId) void surface.close(surfaceId);
      }, 0);
    };
  }, [surface, surfaceId]);
}
