// A terminal pane: the xterm screen of one terminal session, with its exit
// or failure shown over it and a restart action.

import { useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { shortcutOf } from "../app/shortcuts";
import { paneShortcutOf } from "../workspace/pane_shortcuts";
import { type PaneState, PaneSession, exitSentence } from "./pane_session";
import { TerminalCommands, type TerminalOwner } from "./terminal_commands";
import { type TerminalView, type ViewFactory, createXtermView } from "./terminal_view";

interface Props {
  client: CommandClient;
  sessionId: string;
  owner: TerminalOwner;
  focused: boolean;
  onFocus(): void;
  // Opens a new terminal in this pane after the old one ended.
  onRestart(): void;
  createView?: ViewFactory;
}

export function TerminalPane({ client, sessionId, owner, focused, onFocus, onRestart, createView = createXtermView }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<TerminalView | null>(null);
  const [state, setState] = useState<PaneState>({ phase: "starting" });
  const ownerKey = JSON.stringify(owner);

  useEffect(() => {
    const element = host.current;
    if (element === null) return;
    const screen = createView();
    screen.open(element);
    screen.filterKeys((event) => keepKey(event, screen));
    view.current = screen;
    const session = new PaneSession(new TerminalCommands(client, sessionId, JSON.parse(ownerKey)), screen, setState);
    void session.start();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => screen.fit());
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      void session.detach();
      view.current = null;
      screen.dispose();
    };
  }, [client, sessionId, ownerKey, createView]);

  useEffect(() => {
    if (focused) view.current?.focus();
  }, [focused]);

  return (
    <div
      className="vz-terminal"
      data-session-id={sessionId}
      data-phase={state.phase}
      data-focused={focused ? "" : undefined}
      onFocusCapture={onFocus}
      onMouseDown={onFocus}
    >
      <div className="vz-terminal-screen" ref={host} />
      {state.phase === "exited" || state.phase === "failed" ? (
        <div className="vz-terminal-ended" role="status">
          <span>{state.phase === "exited" ? exitSentence(state.status) : state.failure.message}</span>
          <button type="button" className="vz-button" onClick={onRestart}>
            Restart
          </button>
        </div>
      ) : null}
    </div>
  );
}

// Copy and paste take Shift (Ctrl+C and Ctrl+V belong to the shell); the
// window's and the workspace's shortcuts go to the page.
function keepKey(event: KeyboardEvent, screen: TerminalView): boolean {
  if (event.type !== "keydown") return true;
  if (shortcutOf(event) !== null || paneShortcutOf(event) !== null) return false;
  if (!event.ctrlKey || !event.shiftKey || event.altKey) return true;
  const key = event.key.toLowerCase();
  if (key === "c") {
    const text = screen.selection();
    if (text.length > 0) void navigator.clipboard?.writeText(text).catch(() => {});
    return false;
  }
  if (key === "v") {
    void navigator.clipboard
      ?.readText()
      .then((text) => screen.paste(text))
      .catch(() => {});
    return false;
  }
  return true;
}
