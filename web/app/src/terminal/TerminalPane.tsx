// A terminal pane: the xterm screen of one terminal session, with its exit
// or failure shown over it and a restart action (and Start fresh where the
// pane's saved conversation cannot reopen). Pasted images and dropped files
// reach the terminal as paths, through the core.

import { type ClipboardEvent, type DragEvent, type MutableRefObject, useEffect, useMemo, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { shortcutOf } from "../shared/shortcuts";
import { paneShortcutOf } from "../shared/pane_shortcuts";
import { type PaneState, type RestoreOutcome, PaneSession, exitSentence, restoreSentence } from "./pane_session";
import type { Outcome } from "../bridge/failure";
import {
  TerminalCommands,
  type TerminalObserver,
  type TerminalOwner,
  type TerminalStarter,
  imageFormat,
  kMaxDropPaths,
  pathsFromUriList,
} from "./terminal_commands";
import { type TerminalView, type ViewFactory, createXtermView } from "./terminal_view";
import { encodeBase64 } from "../shared/base64";
import { terminalEnded, terminalRunning } from "../shell/running_terminals";
import { paneUsage } from "../shell/usage_meter";
import { followFileLink } from "../shell/file_links";
import { workTreeTouched } from "../shell/work_tree_signals";
import { useDictation } from "../voice/Dictation";
import { dictationOf } from "../voice/voice_api";

// The start's refusals of a pane whose conversation cannot reopen here: its
// account did not carry over or was removed, or the saved conversation is
// unreadable. Only a fresh start helps.
const kCannotReopen: ReadonlySet<string> = new Set([
  "terminal_account_not_carried",
  "terminal_account_removed",
  "terminal_resume_unavailable",
]);

interface Props {
  client: CommandClient;
  sessionId: string;
  owner: TerminalOwner;
  focused: boolean;
  onFocus(): void;
  // Opens a new terminal in this pane after the old one ended.
  onRestart(): void;
  // Drops the pane's saved conversation and starts it anew; offered when the
  // start said the conversation cannot reopen.
  onStartFresh?(): void;
  createView?: ViewFactory;
  // Sees the start's and the reads' replies; may change between renders.
  observer?: TerminalObserver;
  // Starts the terminal instead of `start_terminal`; fixed for the pane.
  starter?: TerminalStarter;
}

export function TerminalPane({ client, sessionId, owner, focused, onFocus, onRestart, onStartFresh, createView = createXtermView, observer, starter }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<TerminalView | null>(null);
  const [state, setState] = useState<PaneState>({ phase: "starting" });
  const [notice, setNotice] = useState<string | null>(null);
  const [restoreSeen, setRestoreSeen] = useState(false);
  const restore = state.phase === "running" && !restoreSeen ? state.restore : undefined;
  const ownerKey = JSON.stringify(owner);
  const observing = useRef(observer);
  observing.current = observer;
  const starting = useRef(starter);
  const attached = useRef(false);
  // Dictated text is typed at the shell's cursor, as a paste.
  const dictation = useDictation(dictationOf(client), (spoken) => view.current?.paste(spoken));
  const commands = useMemo(
    () => paneCommands(client, sessionId, ownerKey, observing, attached, starting.current ?? null),
    [client, sessionId, ownerKey],
  );
  useEffect(
    () => openScreen({ element: host.current, createView, client, sessionId, ownerKey, commands, view, attached, setState, setNotice }),
    [client, commands, createView, ownerKey, sessionId],
  );
  useEffect(() => {
    if (focused) view.current?.focus();
  }, [focused]);
  const { onPaste, onDrop } = attachHandlers(commands, state.phase === "running", setNotice);

  return (
    <div
      className="vz-terminal"
      data-session-id={sessionId}
      data-phase={state.phase}
      data-focused={focused ? "" : undefined}
      onFocusCapture={onFocus}
      {...dictation.keys}
      onMouseDown={onFocus}
      onPasteCapture={onPaste}
      onDragOver={(event) => event.dataTransfer?.types.includes("text/uri-list") && event.preventDefault()}
      onDrop={onDrop}
    >
      <div className="vz-terminal-screen" ref={host} />
      {dictation.pill}
      {restore ? <RestoreNote restore={restore} onDismiss={() => setRestoreSeen(true)} /> : null}
      {notice !== null ? (
        <p className="vz-terminal-notice" role="alert" onClick={() => setNotice(null)}>
          {notice}
        </p>
      ) : null}
      {state.phase === "exited" || state.phase === "failed" ? <PaneEnded state={state} onRestart={onRestart} onStartFresh={onStartFresh} /> : null}
    </div>
  );
}

// The session's commands; what they hear marks the terminal running or
// ended for the window and carries its usage to the meter.
function paneCommands(
  client: CommandClient,
  sessionId: string,
  ownerKey: string,
  observing: MutableRefObject<TerminalObserver | undefined>,
  attached: MutableRefObject<boolean>,
  starter: TerminalStarter | null,
) {
  return new TerminalCommands(client, sessionId, JSON.parse(ownerKey), {
    started: (result) => {
      terminalRunning(sessionId, JSON.parse(ownerKey).kind === "agent" ? "Agent terminal" : "Workspace terminal");
      observing.current?.started?.(result);
    },
    read: (reply) => {
      if (reply.kind === "exited") terminalEnded(sessionId);
      // A read still out when the pane closed does not bring it back.
      if (attached.current) paneUsage(sessionId, reply.usage);
      observing.current?.read?.(reply);
    },
  }, starter);
}

interface Screen {
  element: HTMLDivElement | null;
  createView: ViewFactory;
  client: CommandClient;
  sessionId: string;
  ownerKey: string;
  commands: TerminalCommands;
  view: MutableRefObject<TerminalView | null>;
  attached: MutableRefObject<boolean>;
  setState(state: PaneState): void;
  setNotice(notice: string | null): void;
}

// Opens the screen in the pane and attaches the session to it, fitted to
// the pane's size and hidden while out of sight; returns the undoing.
function openScreen({ element, createView, client, sessionId, ownerKey, commands, view, attached, setState, setNotice }: Screen) {
  if (element === null) return;
  const screen = createView();
  screen.open(element);
  screen.filterKeys((event) => keepKey(event, screen));
  const origin = { kind: "terminal" as const, sessionId, owner: JSON.parse(ownerKey) as unknown };
  screen.linkFiles?.((text) => void followFileLink(client, origin, text).then((refusal) => refusal !== null && setNotice(refusal)));
  // A command that ended in a workspace's terminal may have changed its files.
  const owner = origin.owner as TerminalOwner;
  if (owner.kind === "workspace" || owner.kind === "workspaceLaunch") screen.onCommandEnd?.(() => workTreeTouched(owner.workspaceId));
  view.current = screen;
  const session = new PaneSession(commands, screen, setState);
  attached.current = true;
  void session.start();
  const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => session.fit());
  observer?.observe(element);
  // A pane in a tab not shown (or otherwise out of sight) is hidden.
  const sight =
    typeof IntersectionObserver === "undefined"
      ? null
      : new IntersectionObserver((entries) => session.setShown(entries[entries.length - 1].isIntersecting), { threshold: 0 });
  sight?.observe(element);
  return () => {
    sight?.disconnect();
    observer?.disconnect();
    void session.detach();
    attached.current = false;
    paneUsage(sessionId, null);
    view.current = null;
    screen.dispose();
  };
}

// A pasted image and dropped files reach the running terminal as paths. A
// failed attachment is reported; success shows in the terminal itself.
function attachHandlers(commands: TerminalCommands, running: boolean, setNotice: (notice: string | null) => void) {
  const attach = async (pending: Promise<Outcome<null>>) => {
    const outcome = await pending;
    setNotice(outcome.ok ? null : outcome.failure.message);
  };
  const onPaste = (event: ClipboardEvent) => {
    const image = [...(event.clipboardData?.files ?? [])].find((file) => imageFormat(file.type) !== null);
    if (image === undefined || !running) return;
    // The image replaces the paste: the terminal gets its stored path.
    event.preventDefault();
    event.stopPropagation();
    void image.arrayBuffer().then((buffer) => attach(commands.pasteImage(imageFormat(image.type)!, encodeBase64(new Uint8Array(buffer)))));
  };
  const onDrop = (event: DragEvent) => {
    const paths = pathsFromUriList(event.dataTransfer?.getData("text/uri-list") ?? "");
    if (paths.length === 0 || !running) return;
    event.preventDefault();
    if (paths.length > kMaxDropPaths) {
      setNotice(`Drop at most ${kMaxDropPaths} files at once.`);
      return;
    }
    void attach(commands.insertPaths(paths));
  };
  return { onPaste, onDrop };
}

// How the terminal came back: its saved conversation or a fresh start.
function RestoreNote({ restore, onDismiss }: { restore: RestoreOutcome; onDismiss(): void }) {
  return (
    <p
      className="vz-terminal-restore"
      role="status"
      data-restore={restore.kind}
      data-reason={restore.reason}
      title="Click to dismiss"
      onClick={onDismiss}
    >
      {restoreSentence(restore)}
    </p>
  );
}

interface EndedProps {
  state: Extract<PaneState, { phase: "exited" | "failed" }>;
  onRestart(): void;
  onStartFresh?(): void;
}

// The terminal's exit or failure, with Restart, or Start fresh where the
// saved conversation cannot reopen.
function PaneEnded({ state, onRestart, onStartFresh }: EndedProps) {
  return (
    <div className="vz-terminal-ended" role="status">
      <span>{state.phase === "exited" ? exitSentence(state.status) : state.failure.message}</span>
      {state.phase === "failed" && onStartFresh !== undefined && state.failure.kind === "error" && kCannotReopen.has(state.failure.code) ? (
        <button type="button" className="vz-button" onClick={onStartFresh}>
          Start fresh
        </button>
      ) : (
        <button type="button" className="vz-button" onClick={onRestart}>
          Restart
        </button>
      )}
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
