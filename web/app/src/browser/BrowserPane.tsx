// A browser pane: a toolbar (history, reload or stop, the padlock, the
// address, Design Mode, "Open in browser") over the place where the core
// lays the pane's isolated browser surface. The page itself is a native
// view of the core, not part of this document: the pane only tells the core
// where the view sits and whether it shows, and shows what the core says of
// the page (address, title, loading, history).

import { type FormEvent, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

import { ArrowLeft, ArrowRight, ExternalLink, Globe, Lock, LockOpen, Monitor, RotateCw, SquareDashedMousePointer, X } from "lucide-react";

import type { CommandClient } from "../bridge/command_client";
import { normaliseAddress } from "./address";
import { coveredByOverlay, paneDragUnderWay, watchOverlays } from "./overlays";
import { rememberedAddress } from "./pane_memory";
import { type Placement, Presenter } from "./presenter";
import type { Bounds, SurfaceOwner, SurfaceView } from "./surface_client";
import { type Surface, surfaceLost, useSurface } from "./use_surface";
import "./browser.css";

interface Props {
  client: CommandClient;
  owner: SurfaceOwner;
  // Whether the pane's tab (or chat) is the one on screen.
  shown: boolean;
}

export function BrowserPane({ client, owner, shown }: Props) {
  const root = useRef<HTMLDivElement>(null);
  const viewport = useRef<HTMLDivElement>(null);
  const boundsNow = useCallback(() => placementOf(root.current, viewport.current, false).bounds, []);
  const surface = useSurface(client, owner, boundsNow);
  const view = surface.state.phase === "open" ? surface.state.view : null;
  usePresentation(surface, view?.surfaceId ?? null, root, viewport, shown);

  return (
    <div
      ref={root}
      className="vz-browser"
      data-descriptor-id={owner.descriptorId}
      data-phase={surface.state.phase}
      data-surface-id={view?.surfaceId}
      data-loading={view?.loading ? "" : undefined}
      data-visible={view?.visible ? "" : undefined}
    >
      <Toolbar surface={surface} view={view} />
      {surface.notice !== null ? (
        <p className="vz-browser-notice" role="alert">
          {surface.notice}
          <button type="button" aria-label="Dismiss" onClick={() => surface.setNotice(null)}>
            <X aria-hidden />
          </button>
        </p>
      ) : null}
      {view?.designMode ? (
        <p className="vz-browser-hint" role="status">
          Design Mode: click elements in the page, choose “Copy for agent”, then paste the brief into a chat.
        </p>
      ) : null}
      <div ref={viewport} className="vz-browser-viewport" aria-busy={surface.state.phase === "opening" || view?.loading}>
        <PaneBody surface={surface} />
      </div>
    </div>
  );
}

// What the pane shows where the page is not (yet) laid over it.
function PaneBody({ surface }: { surface: Surface }) {
  const { state } = surface;
  if (state.phase === "blank") return <p className="vz-browser-empty">Type an address above to open a page in this pane.</p>;
  if (state.phase === "opening") return <p className="vz-browser-empty">Opening {state.url}…</p>;
  if (state.phase === "open") return <p className="vz-browser-empty">{state.view.loading ? "Loading…" : state.view.title}</p>;
  if (state.phase === "gone") {
    return (
      <div className="vz-browser-empty">
        <p>This page is no longer open in the pane.</p>
        <button type="button" className="vz-button vz-primary" data-action="reopenBrowser" onClick={surface.reopen}>
          Reopen {state.url}
        </button>
      </div>
    );
  }
  return (
    <div className="vz-browser-confirm" role="group" aria-label="Open this page">
      <p>
        Open <strong>{state.url}</strong> in this pane?
      </p>
      <p>The page runs in an isolated browser of its own: it shares no cookies, storage or windows with Velmora.</p>
      <div className="vz-browser-confirm-actions">
        <button type="button" className="vz-button vz-primary" data-action="confirmBrowser" onClick={surface.confirm}>
          Open page
        </button>
        <button type="button" className="vz-button" onClick={surface.cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

const kSecurity = {
  secure: { icon: Lock, label: "Secure connection" },
  local: { icon: Monitor, label: "Local page" },
  insecure: { icon: LockOpen, label: "Not secure" },
} as const;

function Toolbar({ surface, view }: { surface: Surface; view: SurfaceView | null }) {
  const act = (action: Parameters<Surface["control"]>[0]) => () => void surface.control(action);
  return (
    <div className="vz-browser-toolbar" role="toolbar" aria-label="Browser">
      <button type="button" aria-label="Back" title="Back" disabled={!view?.canGoBack} onClick={act("back")}>
        <ArrowLeft aria-hidden />
      </button>
      <button type="button" aria-label="Forward" title="Forward" disabled={!view?.canGoForward} onClick={act("forward")}>
        <ArrowRight aria-hidden />
      </button>
      {view?.loading ? (
        <button type="button" aria-label="Stop" title="Stop" onClick={act("stop")}>
          <X aria-hidden />
        </button>
      ) : (
        <button type="button" aria-label="Reload" title="Reload" disabled={view === null} onClick={act("reload")}>
          <RotateCw aria-hidden />
        </button>
      )}
      <AddressField surface={surface} view={view} />
      <span className="vz-browser-title" title={view?.title}>
        {view?.title}
      </span>
      <button
        type="button"
        aria-label="Design Mode"
        title="Design Mode: pick elements of the page for an agent"
        aria-pressed={view?.designMode ?? false}
        disabled={view === null}
        onClick={act(view?.designMode ? "stopDesignMode" : "startDesignMode")}
      >
        <SquareDashedMousePointer aria-hidden />
      </button>
      <button type="button" aria-label="Open in browser" title="Open in browser" disabled={view === null} onClick={act("openExternal")}>
        <ExternalLink aria-hidden />
      </button>
    </div>
  );
}

// The padlock and the address: the page's address, or what the user types
// there until it is sent (Enter) or given up (Escape).
function AddressField({ surface, view }: { surface: Surface; view: SurfaceView | null }) {
  const [typed, setTyped] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const shownAddress = view?.displayUrl ?? (surface.state.phase === "blank" ? "" : urlOfState(surface));
  // A page that moves on by itself replaces what was left typed in the
  // field, unless the user is typing there.
  useEffect(() => {
    if (document.activeElement !== field.current) setTyped(null);
  }, [view?.displayUrl]);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const address = normaliseAddress(typed ?? shownAddress);
    if (!address.ok) return surface.setNotice(address.message);
    surface.setNotice(null);
    setTyped(null);
    field.current?.blur();
    if (surface.client.surfaceId !== null) void surface.navigate(address.url);
    else surface.ask(address.url);
  };
  const security = view === null ? null : kSecurity[view.transportSecurity as keyof typeof kSecurity] ?? kSecurity.insecure;
  const Padlock = security?.icon ?? Globe;
  return (
    <form className="vz-browser-address" onSubmit={submit}>
      {/* Before a page there is no connection to tell of: the globe only decorates. */}
      <span
        className="vz-browser-security"
        data-security={view?.transportSecurity}
        title={security?.label}
        {...(security === null ? { "aria-hidden": true } : { "aria-label": security.label, role: "img" })}
      >
        <Padlock aria-hidden />
      </span>
      <input
        ref={field}
        type="text"
        aria-label="Address"
        spellCheck={false}
        autoComplete="off"
        placeholder="Type an address"
        value={typed ?? shownAddress}
        onFocus={(event) => {
          setTyped(event.currentTarget.value);
          event.currentTarget.select();
        }}
        onChange={(event) => setTyped(event.currentTarget.value)}
        onBlur={() => setTyped((now) => (now === shownAddress ? null : now))}
        onKeyDown={(event) => {
          if (event.key !== "Escape") return;
          setTyped(null);
          event.currentTarget.blur();
        }}
      />
    </form>
  );
}

function urlOfState(surface: Surface): string {
  const { state } = surface;
  if (state.phase === "confirm" || state.phase === "opening" || state.phase === "gone") return state.url;
  return rememberedAddress(surface.client.owner.descriptorId) ?? "";
}

// The UI's zoom, for the page: the surface takes 0.25 to 1.
function pageZoom(): number {
  const zoom = Number.parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--vz-zoom"));
  return Number.isFinite(zoom) ? Math.min(1, Math.max(0.25, zoom)) : 1;
}

// Where the viewport sits in the window (the main web view fills it, so the
// page's CSS pixels are the window's logical pixels), and whether the
// surface may show there now.
export function placementOf(pane: HTMLElement | null, viewport: HTMLElement | null, shown: boolean): Placement {
  const box = viewport?.getBoundingClientRect();
  if (pane === null || viewport === null || box === undefined) return { bounds: { x: 0, y: 0, width: 1, height: 1, zoom: 1 }, visible: false };
  const bounds: Bounds = {
    x: Math.max(0, box.left),
    y: Math.max(0, box.top),
    width: Math.max(1, box.width),
    height: Math.max(1, box.height),
    zoom: pageZoom(),
  };
  const room = box.width >= 1 && box.height >= 1 && box.left < innerWidth && box.top < innerHeight;
  const visible = shown && room && viewport.checkVisibility() && !paneDragUnderWay() && !coveredByOverlay(pane, box);
  return { bounds, visible };
}

// Keeps the core's view where the viewport is: after every render, when the
// viewport or the window changes size, and when drags, menus and dialogs
// come and go.
function usePresentation(
  surface: Surface,
  surfaceId: string | null,
  root: React.RefObject<HTMLDivElement | null>,
  viewport: React.RefObject<HTMLDivElement | null>,
  shown: boolean,
) {
  const presenter = useRef<Presenter | null>(null);
  const shownNow = useRef(shown);
  shownNow.current = shown;
  const { adopt, lost, client } = surface;
  const place = useCallback(() => presenter.current?.place(placementOf(root.current, viewport.current, shownNow.current)), [root, viewport]);

  useEffect(() => {
    if (surfaceId === null) return;
    const current = new Presenter(async ({ bounds, visible }) => {
      const outcome = await client.present(surfaceId, bounds, visible);
      if (outcome.ok) adopt(outcome.value);
      else if (surfaceLost(outcome.failure)) lost(outcome.failure);
      return outcome.ok;
    });
    presenter.current = current;
    place();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    if (viewport.current !== null) observer?.observe(viewport.current);
    window.addEventListener("resize", place);
    const unwatch = watchOverlays(place);
    return () => {
      current.stop();
      presenter.current = null;
      observer?.disconnect();
      window.removeEventListener("resize", place);
      unwatch();
    };
  }, [surfaceId, client, adopt, lost, place, viewport]);

  // A layout change of the page around the pane moves it without resizing
  // it: every render looks again (the presenter sends only what changed).
  useLayoutEffect(place);
}
