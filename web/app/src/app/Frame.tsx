// The frame around the screens: title bar, rail, notices and the current
// screen, with the window's keyboard shortcuts.

import { type ReactNode, Suspense, lazy, useCallback, useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { nullReply } from "../shell/preferences";
import type { ShellState } from "../shell/shell_state";
import { UsageMeter } from "../shell/UsageMeter";
import { kAccountSectionId, offerAccountSettings, offerSignIn } from "../shell/sign_in_action";
import { sessionOf } from "../shell/session";
import { windowAccounts } from "../shell/usage_meter";
import { onFileLink } from "../shell/file_links";
import type { FirstScreen } from "./first_screen";
import { performAppMenuAction, useAppMenu } from "./app_menu";
import { type Notice, Notices, noticesFor, unseen } from "./Notices";
import { PlaceholderPage } from "./PlaceholderPage";
import { Rail } from "./Rail";
import { ResumePrompt } from "./ResumePrompt";
import { type Screen, pathOf, routeOfScreen, screenOf, screenOfRoute, screenTitle } from "./routes";
import { useShellState } from "./shell_state";
import { TitleBar } from "./TitleBar";
import { WindowBell } from "./WindowBell";
import { RestoreSummaryLine } from "./RestoreSummaryLine";
import { WorkspaceRail } from "../workspace/WorkspaceRail";
import { usePaneAttention } from "../workspace/pane_attention";
import { WorkspaceListCommands } from "../workspace/workspace_list";
import { HostBanner, useHostUnavailable } from "../terminal/host_banner";
import { usageSnapshot } from "../settings/token_usage";
import { readiedScreen } from "./readied_screen";
import { shortcutOf } from "../shared/shortcuts";
import { whenWarmupsFree } from "../shared/warmup_hold";

// Every screen but the frame loads when it is first shown: the terminal
// (xterm.js), the Markdown renderer and the screens' own code are no part
// of what the window runs before its first screen.
const WorkspaceScreen = lazy(() =>
  import("../workspace/WorkspaceScreen").then((screens) => ({ default: screens.WorkspaceScreen })),
);
const CodeHome = lazy(() => import("../workspace/WorkspaceScreen").then((screens) => ({ default: screens.CodeHome })));
const ChatScreen = lazy(() => import("../chat/ChatScreen"));
// Readied and warmed soon after the window starts (its code is small): the
// list's request then goes out with the click and its first frame is quick.
const Routines = readiedScreen(
  () => import("../routines/RoutinesScreen"),
  (screen) => screen.warmRoutines(),
);
const RoutinesScreen = Routines.Screen;
const kRoutinesScreenReadiedAfterMs = 1_500;
// Readied and warmed too: the board's code is in before the first visit, so
// its request goes out with the click, and its first frame is quick.
const Board = readiedScreen(
  () => import("../board/BoardScreen"),
  (screen) => screen.warmBoard(),
);
const BoardScreen = Board.Screen;
const kBoardScreenReadiedAfterMs = 1_000;
const PluginsScreen = lazy(() => import("../plugins/PluginsScreen"));
// Readied soon after the window starts (useReadiedAfter) and its rail
// warmed, unless the screen has been drawn by then.
const Agents = readiedScreen(
  () => import("../agents/AgentsScreen"),
  (screen) => screen.warmRail(),
);
const AgentsScreen = Agents.Screen;
// The Settings page is readied too (useSettingsPageReadied).
const Settings = readiedScreen(
  () => import("../settings/SettingsPage"),
  (page) => page.warmSettings(),
);
const SettingsPage = Settings.Screen;

interface Props {
  client: CommandClient;
  first: FirstScreen;
}

const kMainId = "vz-main";

// Brings Settings, Account into view once the settings have drawn (they load
// on first use), for at most two seconds.
function showAccountSection() {
  const until = performance.now() + 2_000;
  const look = () => {
    const section = document.getElementById(kAccountSectionId);
    if (section !== null) {
      section.scrollIntoView({ block: "start" });
      section.querySelector<HTMLElement>("button, input")?.focus({ preventScroll: true });
    } else if (performance.now() < until) {
      requestAnimationFrame(look);
    }
  };
  requestAnimationFrame(look);
}

// The first stop of the keyboard: past the title bar and the rail to the
// screen's content, from where the next Tab reaches its first control.
function SkipLink() {
  return (
    <a
      className="vz-skip-link"
      href={`#${kMainId}`}
      onClick={(event) => {
        event.preventDefault();
        document.getElementById(kMainId)?.focus();
      }}
    >
      Skip to content
    </a>
  );
}

export function Frame({ client, first }: Props) {
  const shell = useShellState(client, first.preferences);
  const [screen, showScreen] = useScreen(shell);
  const navigate = useBoardReadWithTheClick(client, screen, showScreen);
  const [workspaces, setWorkspaces, reloadWorkspaces] = useWorkspaces(client, first);
  const attention = usePaneAttention(client, workspaces.map((w) => w.id));
  const hostUnavailable = useHostUnavailable(client);
  const [notices, setNotices] = useState<Notice[]>(() => unseen(noticesFor(first.notices, first.readOnly, first.loadFailure)));
  useShortcuts(client, shell, navigate);
  // A followed file link opens its workspace, whose Files pane shows it.
  useEffect(() => onFileLink((link) => navigate({ kind: "workspace", workspaceId: link.workspaceId })), [navigate]);
  useAppMenu(client, shell, navigate, screen);
  // Set while rendering, so the screens drawn with the frame have it at once.
  offerAccountActions(client, navigate);
  useReadiedScreens(client, screen.kind === "settings");

  return (
    <div className="vz-app">
      <SkipLink />
      <TitleBar client={client} title={screenTitle(screen)} onSettings={() => navigate({ kind: "settings" })}>
        <WindowBell client={client} screen={screen} preferences={shell.preferences} workspaceIds={workspaces.map((w) => w.id)}
          agents={first.agents} navigate={navigate} />
        <UsageMeter client={client} viewed={windowAccounts} display={shell.preferences.usageMeter} />
      </TitleBar>
      <div className="vz-body">
        {shell.preferences.sidebarVisible && (
          <Rail screen={screen} onNavigate={navigate}>
            <WorkspaceRail
              client={client}
              workspaces={workspaces}
              selectedId={screen.kind === "workspace" ? screen.workspaceId : null}
              onChange={setWorkspaces}
              onReload={reloadWorkspaces}
              onOpen={(workspace) => navigate({ kind: "workspace", workspaceId: workspace.id })}
              attention={attention}
            />
          </Rail>
        )}
        <main className="vz-main" id={kMainId} tabIndex={-1}>
          <Notices notices={notices} onDismiss={(id) => setNotices((all) => all.filter((n) => n.id !== id))} />
          <RestoreSummaryLine client={client} />
          <ResumePrompt client={client} />
          <HostBanner shown={hostUnavailable.shown} onDismiss={hostUnavailable.dismiss} />
          <ScreenView
            client={client}
            first={first}
            shell={shell}
            screen={screen}
            navigate={navigate}
            workspaces={workspaces}
            attention={attention}
            reloadWorkspaces={reloadWorkspaces}
          />
        </main>
      </div>
      <SaveStatus failure={shell.saveFailure} />
    </div>
  );
}

// A refusal that asks for a sign-in offers one on every screen, and the
// way to the account settings.
function offerAccountActions(client: CommandClient, navigate: (screen: Screen) => void) {
  const session = sessionOf(client);
  offerSignIn(async () => session.taking(await client.call("auth_begin_sign_in")));
  offerAccountSettings(() => {
    navigate({ kind: "settings" });
    showAccountSection();
  });
}

// The window's workspaces, as first read and as read again after a change.
function useWorkspaces(client: CommandClient, first: FirstScreen) {
  const [workspaces, setWorkspaces] = useState(first.workspaces);
  const reloadWorkspaces = useCallback(
    () =>
      void new WorkspaceListCommands(client).reload().then((outcome) => {
        if (outcome.ok) setWorkspaces(outcome.value);
      }),
    [client],
  );
  return [workspaces, setWorkspaces, reloadWorkspaces] as const;
}

// The first paint is marked, and the screens most often opened next are
// readied soon after it.
function useReadiedScreens(client: CommandClient, onSettings: boolean) {
  useFirstPaintMark();
  useReadiedAfter(Agents.ready, kAgentsScreenReadiedAfterMs);
  useReadiedAfter(readyChatScreen, kChatScreenReadiedAfterMs);
  useReadiedAfter(Routines.ready, kRoutinesScreenReadiedAfterMs);
  useReadiedAfter(Board.ready, kBoardScreenReadiedAfterMs);
  useSettingsPageReadied(client, onSettings);
}

interface ScreenProps {
  client: CommandClient;
  first: FirstScreen;
  shell: ShellState;
  screen: Screen;
  navigate(screen: Screen): void;
  workspaces: FirstScreen["workspaces"];
  attention: ReturnType<typeof usePaneAttention>;
  reloadWorkspaces(): void;
}

// The current screen, each loaded on first use.
function ScreenView({ client, first, shell, screen, navigate, workspaces, attention, reloadWorkspaces }: ScreenProps) {
  // Routines and the board open an Agent's chat, or a new Agent, on the Agents screen.
  const openAgentChat = (agentId: string, threadId: string) =>
    void import("../agents/agent_open").then((open) => {
      open.openAgentChat(client, agentId, threadId);
      navigate({ kind: "work", mode: "agent" });
    });
  const openNewAgent = () =>
    void import("../agents/agent_open").then((open) => {
      open.openNewAgent(client);
      navigate({ kind: "work", mode: "agent" });
    });
  const agentLinks = { client, agents: first.agents, workspaces, onOpenChat: openAgentChat, onMakeAgent: openNewAgent };
  return (
    screen.kind === "workspace" ? (
      loading(
        "Loading the workspace…",
        <WorkspaceScreen
          client={client}
          workspace={workspaces.find((w) => w.id === screen.workspaceId) ?? null}
          profile={shell.preferences.terminalPreference}
          attention={attention}
          onWorkspacesChanged={reloadWorkspaces}
        />,
      )
    ) : screen.kind === "work" && screen.mode === "code" ? (
      loading("Loading workspaces…", <CodeHome workspaces={workspaces} onOpen={(id) => navigate({ kind: "workspace", workspaceId: id })} />)
    ) : screen.kind === "settings" ? (
      loading("Loading settings…", <SettingsPage client={client} shell={shell} />)
    ) : screen.kind === "work" && screen.mode === "chat" ? (
      loading("Loading chats…", <ChatScreen client={client} workspaces={workspaces} />)
    ) : screen.kind === "work" && screen.mode === "agent" ? (
      loading("Loading Agents…", <AgentsScreen client={client} agents={first.agents} workspaces={workspaces} />)
    ) : screen.kind === "destination" && screen.destination === "routines" ? (
      loading("Loading routines…", <RoutinesScreen {...agentLinks} />)
    ) : screen.kind === "destination" && screen.destination === "tickets" ? (
      loading("Loading the board…", <BoardScreen {...agentLinks} />)
    ) : screen.kind === "destination" && screen.destination === "plugins" ? (
      loading("Loading plugins…", <PluginsScreen client={client} />)
    ) : (
      <PlaceholderPage feature={screenTitle(screen)} />
    )
  );
}

// A screen under the boundary that shows its loading line until its code is in.
function loading(fallback: string, screen: ReactNode) {
  return <Suspense fallback={<p className="vz-page vz-loading">{fallback}</p>}>{screen}</Suspense>;
}

function SaveStatus({ failure }: { failure: Failure | null }) {
  if (failure === null || failure.kind === "unavailable") return null;
  return (
    <p className="vz-status" role="alert">
      Your settings could not be saved. {failure.message}
    </p>
  );
}

const isBoard = (screen: Screen) => screen.kind === "destination" && screen.destination === "tickets";

// Opening the board from another screen asks the core for the board with the
// click, before the screen is drawn, once the board's code is readied: the
// core reads while the page draws.
function useBoardReadWithTheClick(client: CommandClient, screen: Screen, navigate: (screen: Screen) => void) {
  const shown = useRef(screen);
  useEffect(() => {
    shown.current = screen;
  }, [screen]);
  return useCallback(
    (next: Screen) => {
      if (isBoard(next) && !isBoard(shown.current)) Board.loaded()?.readBoardEarly(client);
      navigate(next);
    },
    [client, navigate],
  );
}

// The current screen: the path when it names one, else the stored route.
// Moving between screens keeps the path and the stored route in step.
function useScreen(shell: ShellState): [Screen, (screen: Screen) => void] {
  const { preferences, update } = shell;
  const [screen, setScreen] = useState<Screen>(
    () =>
      screenOf(location.pathname) ??
      screenOfRoute(preferences.route, preferences.workMode, preferences.selectedWorkspaceId),
  );

  useEffect(() => {
    history.replaceState(null, "", pathOf(screen));
    const onPop = () => {
      const next = screenOf(location.pathname);
      if (next) setScreen(next);
    };
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
    // The path is written once here; navigate() writes it afterwards.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const navigate = useCallback(
    (next: Screen) => {
      setScreen(next);
      if (location.pathname !== pathOf(next)) history.pushState(null, "", pathOf(next));
      if (next.kind === "settings") return;
      const workMode = next.kind === "work" ? next.mode : next.kind === "workspace" ? "code" : preferences.workMode;
      const route = routeOfScreen(next, preferences.route);
      const selectedWorkspaceId = next.kind === "workspace" ? next.workspaceId : preferences.selectedWorkspaceId;
      if (
        workMode !== preferences.workMode ||
        JSON.stringify(route) !== JSON.stringify(preferences.route) ||
        selectedWorkspaceId !== preferences.selectedWorkspaceId
      ) {
        update({ workMode, route, selectedWorkspaceId });
      }
    },
    [preferences.route, preferences.workMode, preferences.selectedWorkspaceId, update],
  );
  return [screen, navigate];
}

// The shortcuts that the menu has too do what its items do.
function useShortcuts(client: CommandClient, shell: ShellState, navigate: (screen: Screen) => void) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = shortcutOf(event);
      if (action === null) return;
      event.preventDefault();
      if (action === "close") void client.shell("plugin:window|close", nullReply);
      else performAppMenuAction(action === "zoomReset" ? "resetZoom" : action, shell, navigate);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [client, navigate, shell]);
}

// Soon after the window starts, the Agents screen's code is loaded and,
// unless the screen has been drawn by then, its rail is laid out once out of
// sight a little each frame (agents/rail_warmup.ts), so a first visit later
// pays for neither.
const kAgentsScreenReadiedAfterMs = 500;

// Likewise the Chat screen's, a while later, so the two are not laid out in
// the same moment (chat/chat_warmup.tsx).
const kChatScreenReadiedAfterMs = 3_000;

const readyChatScreen = () =>
  void import("../chat/ChatScreen").then(
    (screen) => screen.warmChatScreen(),
    () => {},
  );

// Runs `ready` once, `afterMs` after the window started, or later while the
// window draws what the user asked for (shared/warmup_hold.ts): loading a
// screen's code is part of its warm-up.
function useReadiedAfter(ready: () => unknown, afterMs: number) {
  useEffect(() => {
    const timer = setTimeout(() => whenWarmupsFree(ready), afterMs);
    return () => clearTimeout(timer);
  }, [ready, afterMs]);
}

// And the Settings page's code, with the Routines screen's, so a first visit
// does not wait for it to load or hold its fallback, with the page laid out
// once out of sight (settings/settings_warmup.ts). The token usage scan
// starts as the page opens, not once its code has loaded and it has
// rendered: its panel takes the answer.
const kSettingsPageReadiedAfterMs = 1_500;

function useSettingsPageReadied(client: CommandClient, shown: boolean) {
  useReadiedAfter(Settings.ready, kSettingsPageReadiedAfterMs);
  useEffect(() => {
    if (shown) void usageSnapshot(client);
  }, [client, shown]);
}

// Marks the moment the first screen has painted, for start-up measurements,
// and tells the page's observers that the application runs.
function useFirstPaintMark() {
  useEffect(() => {
    requestAnimationFrame(() => {
      performance.mark("vz.first-screen");
      document.documentElement.dataset.rendererState = "ready";
    });
  }, []);
}
