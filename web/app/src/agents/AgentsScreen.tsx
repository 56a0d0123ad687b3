// The Agents screen: the rail of standing Agents (arranged, pinned, with
// what each is doing), a new Agent, and the open Agent with its chats,
// profile and home; with none open, the Agents home.

import { type ComponentType, Suspense, lazy, memo, useCallback, useEffect, useMemo, useRef, useState } from "react";

import { Plus } from "lucide-react";

import type { CommandClient } from "../bridge/command_client";
import { ChatEngines, ReplaceEngineAvailability, useReplaceableEngineProbe } from "../chat/chat_engines";
import { ProgramInstallCalls } from "./ProgramInstall";
import { FailureLine } from "../chat/FailureLine";
import type { WorkspaceSummary } from "../workspace/workspace_list";
import { type AgentActivity, type AgentProfile, type ArrangedAgent, sameActivity, sameArrangement } from "./agent_types";
import { openOfClient, newAgentShown, opensOnNewAgent, readAgent } from "./agent_open";
import { type AgentsApi, agentsApi } from "./agents_api";
import { afterPaint } from "./after_paint";
import { AgentRail } from "./AgentRail";
import { AgentsHome } from "./AgentsHome";
import { CreateAgent } from "./CreateAgent";
import { CreateWithAi } from "./CreateWithAi";
import { AgentPrograms } from "./AgentPrograms";
import { markRailWarm } from "./rail_warmup";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { onePer } from "../shared/store";
import { type AgentsScreenEffect, type AgentsScreenEvent, type AgentsScreenState, earlyFor, reduceAgentsScreen, startAgentsScreen } from "./agents_screen_reducer";
import { type PageStore, pageStore, readInto, useShared } from "../shell/page_store";
import "../chat/controls.css";
import "./agents.css";

// The window lays the rail out once out of sight a while after it starts,
// unless the screen has been drawn by then (app/Frame.tsx).
export { warmRail } from "./rail_warmup";

type DetailProps = Parameters<typeof import("./AgentDetail").default>[0];

// The open Agent's screens load on their own once the rail has been drawn;
// an Agent opened after that shows at once (one opened before waits for
// them).
let loadedDetail: ComponentType<DetailProps> | null = null;
let loadedWarmup: ComponentType | null = null;
let loadingDetail: Promise<{ default: ComponentType<DetailProps> }> | null = null;
// Whether the page has laid out the Agent's screen once (AgentScreenWarmup).
let warmedUp = false;
function loadDetail() {
  loadingDetail ??= import("./AgentDetail").then(
    (module) => {
      loadedDetail = module.default;
      loadedWarmup = module.AgentScreenWarmup;
      return module;
    },
    (error: unknown) => {
      // Tried again by the next Agent opened.
      loadingDetail = null;
      throw error;
    },
  );
  return loadingDetail;
}
const LazyDetail = lazy(loadDetail);

// Chosen once per open Agent, so the one that loaded lazily is not replaced
// (and its state lost) when the loaded one becomes known. Rendered again only
// when its own props change: the rail's activity, polled while an Agent's
// terminal or chat is at work, leaves it alone.
const AgentDetail = memo(function AgentDetail(props: DetailProps) {
  const [Detail] = useState(() => loadedDetail ?? LazyDetail);
  return <Detail {...props} />;
});

// What the first screen knows of the Agents before the rail is read.
export interface KnownAgent {
  id: string;
  name: string;
  engine: ArrangedAgent["engine"];
  purpose: string;
  createdAtUnixMs: number;
  avatar?: ArrangedAgent["avatar"];
}

interface Props {
  client: CommandClient;
  agents: readonly KnownAgent[];
  workspaces: readonly WorkspaceSummary[];
}

// A chosen Agent shows once its profile and chats are in, in one frame,
// unless they take longer than this: then it shows as loading.
const kOpenWaitMs = 250;

// How often the rail asks what the Agents are doing while it shows (also
// after a read that failed: the next one may well succeed).
const kActivityEveryMs = 3000;

// The last reading of the profiles, with the Agents it was read for; stale
// once an open Agent changed (its profile saved).
const profilesOfClient = new WeakMap<CommandClient, { members: string; profiles: AgentProfile[]; stale: boolean }>();

// One set of the screen's calls per window.
const apiFor = onePer((client: CommandClient): AgentsApi => agentsApi(client));

// The Agents as the window's store holds them (shown first when the screen
// shows again), else as the first screen knew them; an arrangement equal to
// the one shown leaves the rail alone.
function useArrangement(store: PageStore, agents: readonly KnownAgent[]): ArrangedAgent[] {
  const listed = useShared(store.agents);
  const [first] = useState<ArrangedAgent[]>(() => agents.map((agent, order) => ({ ...agent, pinned: false, order })));
  const next = listed ?? first;
  const shown = useRef(next);
  if (!sameArrangement(shown.current, next)) shown.current = next;
  return shown.current;
}

// The Agent screen's outline is laid out for a frame while the user looks
// at the rail: the Agent's screens load once the first frame is drawn, and
// the outline follows a frame after the next one (the rail's own second
// frame, with the rail read again, goes first). An Agent opened first has
// laid its screen out itself, and the outline never shows beside it: the
// page holds one Agent screen at a time.
function useDetailWarmup(opened: boolean): ComponentType | null {
  const [warmup, setWarmup] = useState(false);
  // Drawn: the outline has nothing left to warm. A screen left before its
  // first frame laid nothing out.
  useEffect(() => afterPaint(markRailWarm), []);
  useEffect(() => {
    if (warmedUp) return;
    let current = true;
    let cancel = afterPaint(() =>
      void loadDetail().then(
        () => {
          if (current) cancel = afterPaint(() => setWarmup(!warmedUp));
        },
        () => {},
      ),
    );
    return () => {
      current = false;
      cancel();
    };
  }, []);
  useEffect(() => {
    if (!warmup) return;
    warmedUp = true;
    return afterPaint(() => setWarmup(false));
  }, [warmup]);
  useEffect(() => {
    if (opened) warmedUp = true;
  }, [opened]);
  return warmup && !opened ? loadedWarmup : null;
}

// What each Agent is doing, asked every few seconds while the rail shows.
function useAgentActivity(api: AgentsApi): ReadonlyMap<string, AgentActivity> {
  const [activity, setActivity] = useState<ReadonlyMap<string, AgentActivity>>(new Map());
  useEffect(() => {
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let last: AgentActivity[] = [];
    const read = async () => {
      const outcome = await api.activity();
      if (!current) return;
      if (outcome.ok && !sameActivity(last, outcome.value)) {
        last = outcome.value;
        setActivity(new Map(outcome.value.map((entry) => [entry.agentId, entry])));
      }
      // A failed read leaves the rail as it was until a read succeeds; only a
      // core without the command is not asked again.
      if (outcome.ok || outcome.failure.kind === "error") {
        timer = setTimeout(() => void read(), kActivityEveryMs);
      }
    };
    const first = afterPaint(() => void read());
    return () => {
      current = false;
      first();
      clearTimeout(timer);
    };
  }, [api]);
  return activity;
}

// The profiles are read for the home only, when it shows and the last
// reading is not known to hold: Agents came or went (a move or a pin
// changes no profile) or an open Agent changed since.
function useHomeProfiles(client: CommandClient, api: AgentsApi, home: boolean, arrangement: ArrangedAgent[]): AgentProfile[] | null {
  const [profiles, setProfiles] = useState<AgentProfile[] | null>(() => profilesOfClient.get(client)?.profiles ?? null);
  const members = useMemo(() => arrangement.map((agent) => agent.id).sort().join(" "), [arrangement]);
  useEffect(() => {
    if (!home) return;
    const known = profilesOfClient.get(client);
    if (known !== undefined && known.members === members && !known.stale) {
      // A read whose effect was cleaned up before it was answered kept its
      // list only in the cache: the home shows that one.
      setProfiles(known.profiles);
      return;
    }
    let current = true;
    const read = afterPaint(() =>
      void api.profiles().then((listed) => {
        if (!listed.ok) return;
        profilesOfClient.set(client, { members, profiles: listed.value, stale: false });
        if (current) setProfiles(listed.value);
      }),
    );
    return () => {
      current = false;
      read();
    };
  }, [api, client, home, members]);
  return profiles;
}

// Reads ahead for a chosen Agent, reads and changes the rail (whose answers
// the window's store takes) and keeps the open Agent for the window.
function agentsRunner(client: CommandClient, api: AgentsApi, store: PageStore): Runner<AgentsScreenEffect, AgentsScreenEvent> {
  const settle = (outcome: Awaited<ReturnType<AgentsApi["arrangement"]>>, dispatch: Dispatch<AgentsScreenEvent>) => {
    if (outcome.ok) store.agents.publish(outcome.value);
    dispatch({ kind: "railRead", outcome });
  };
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "prepare": {
          const { id } = effect;
          const read = readAgent(client, api, id, effect.engine);
          let done = false;
          const show = () => {
            if (done) return;
            done = true;
            clearTimeout(timer);
            dispatch({ kind: "prepared", id, read });
          };
          const timer = setTimeout(show, kOpenWaitMs);
          void Promise.all([read.ready, loadDetail().catch(() => {})]).then(show);
          return;
        }
        case "remember":
          openOfClient.set(client, effect.id);
          return;
        case "readRail":
          void readInto(store.agents, () => api.arrangement()).then((outcome) => dispatch({ kind: "railRead", outcome }));
          return;
        case "move":
          void api.move(effect.id, effect.toIndex).then((outcome) => settle(outcome, dispatch));
          return;
        case "pin":
          void api.pin(effect.id, effect.pinned).then((outcome) => settle(outcome, dispatch));
      }
    },
  };
}

export default function AgentsScreen({ client, agents, workspaces }: Props) {
  const api = apiFor(client);
  const store = pageStore(client);
  const arrangement = useArrangement(store, agents);
  const [state, dispatch] = useMachine(
    reduceAgentsScreen,
    () => startAgentsScreen(openOfClient.get(client) ?? null, opensOnNewAgent(client)),
    () => agentsRunner(client, api, store),
  );
  const { openId, creating } = state;
  useEffect(() => newAgentShown(client), [client]);
  const activity = useAgentActivity(api);
  const [availability, replaceAvailability] = useReplaceableEngineProbe(api, store.availability);
  const installCalls = useMemo(() => ({ client, api }), [client, api]);
  const { choose, onDetailChanged, onDetailDeleted } = useAgentCalls(client, dispatch, arrangement);

  useEffect(() => afterPaint(() => dispatch({ kind: "readRail" })), [dispatch]);
  const Warmup = useDetailWarmup(openId !== null);

  // An Agent deleted elsewhere closes.
  const known = arrangement.some((agent) => agent.id === openId);
  const shownId = known ? openId : null;
  const profiles = useHomeProfiles(client, api, !creating && shownId === null, arrangement);

  return (
    <ChatEngines.Provider value={availability}>
    <ReplaceEngineAvailability.Provider value={replaceAvailability}>
    <ProgramInstallCalls.Provider value={installCalls}>
    <div className="vz-agents-screen">
      <AgentsSide
        arrangement={arrangement}
        activity={activity}
        state={state}
        shownId={shownId}
        dispatch={dispatch}
        onOpen={choose}
      />
      <AgentsMain
        client={client}
        api={api}
        workspaces={workspaces}
        arrangement={arrangement}
        profiles={profiles}
        state={state}
        shownId={shownId}
        dispatch={dispatch}
        calls={{ choose, onDetailChanged, onDetailDeleted }}
        Warmup={Warmup}
      />
    </div>
    </ProgramInstallCalls.Provider>
    </ReplaceEngineAvailability.Provider>
    </ChatEngines.Provider>
  );
}

// What the rail, the home and an Agent's page call: choosing an Agent (with
// its row as the rail shows it now), and a change to or deletion of one.
function useAgentCalls(client: CommandClient, dispatch: (event: AgentsScreenEvent) => void, arrangement: readonly ArrangedAgent[]) {
  const latest = useRef(arrangement);
  latest.current = arrangement;
  const choose = useCallback(
    (id: string) => dispatch({ kind: "choose", id, agent: latest.current.find((entry) => entry.id === id) }),
    [dispatch],
  );
  const onDetailChanged = useCallback(() => {
    const known = profilesOfClient.get(client);
    if (known) known.stale = true;
    dispatch({ kind: "readRail" });
  }, [client, dispatch]);
  const onDetailDeleted = useCallback(() => dispatch({ kind: "deleted" }), [dispatch]);
  return { choose, onDetailChanged, onDetailDeleted };
}

interface SideProps {
  arrangement: readonly ArrangedAgent[];
  activity: ReadonlyMap<string, AgentActivity>;
  state: AgentsScreenState;
  shownId: string | null;
  dispatch(event: AgentsScreenEvent): void;
  onOpen(id: string): void;
}

// The side of the screen: a new Agent, the rail and the way back home.
function AgentsSide({ arrangement, activity, state, shownId, dispatch, onOpen }: SideProps) {
  const { creating, choosing, railFailure } = state;
  return (
    <aside className="vz-agents-side" aria-label="Standing Agents">
      <div className="vz-agents-side-head">
        <h2 className="vz-agents-side-title">Agents</h2>
        <button
          type="button"
          className="vz-agents-new"
          onClick={() => dispatch({ kind: "newAgent" })}
        >
          <Plus aria-hidden />
          New Agent
        </button>
      </div>
      {railFailure ? <FailureLine failure={railFailure} /> : null}
      <AgentRail
        arrangement={arrangement}
        activity={activity}
        selectedId={choosing ?? (creating ? null : shownId)}
        onOpen={onOpen}
        onMove={(id, toIndex) => dispatch({ kind: "move", id, toIndex })}
        onPin={(id, pinned) => dispatch({ kind: "pin", id, pinned })}
      />
      {shownId !== null || creating ? (
        <button type="button" className="vz-agents-home-link" onClick={() => dispatch({ kind: "home" })}>
          All Agents
        </button>
      ) : null}
    </aside>
  );
}

interface MainProps {
  client: CommandClient;
  api: AgentsApi;
  workspaces: Props["workspaces"];
  arrangement: readonly ArrangedAgent[];
  profiles: ReturnType<typeof useHomeProfiles>;
  state: AgentsScreenState;
  shownId: string | null;
  dispatch(event: AgentsScreenEvent): void;
  calls: ReturnType<typeof useAgentCalls>;
  Warmup: ReturnType<typeof useDetailWarmup>;
}

// The main part: a new Agent's forms, an Agent's page, or the home of all.
function AgentsMain({ client, api, workspaces, arrangement, profiles, state, shownId, dispatch, calls, Warmup }: MainProps) {
  const { creating, notice } = state;
  const { choose, onDetailChanged, onDetailDeleted } = calls;
  return (
    <div className="vz-agents-main">
      {notice ? <FailureLine failure={notice} /> : null}
      {creating ? (
        <>
          <CreateWithAi
            api={api}
            onCreated={(id) => dispatch({ kind: "created", id, notice: null })}
          />
          <CreateAgent
            api={api}
            onCancel={() => dispatch({ kind: "cancelNew" })}
            onCreated={(id, starterFailure) => dispatch({ kind: "created", id, notice: starterFailure })}
          />
        </>
      ) : shownId !== null ? (
        <Suspense fallback={<p className="vz-page vz-loading">Loading the Agent…</p>}>
          <AgentDetail
            key={shownId}
            client={client}
            api={api}
            agentId={shownId}
            engine={arrangement.find((agent) => agent.id === shownId)!.engine}
            read={earlyFor(state, shownId)}
            workspaces={workspaces}
            onChanged={onDetailChanged}
            onDeleted={onDetailDeleted}
          />
        </Suspense>
      ) : (
        <>
          <AgentsHome agents={arrangement} profiles={profiles} workspaces={workspaces} onOpen={choose} />
          <AgentPrograms />
        </>
      )}
      {Warmup ? <Warmup /> : null}
    </div>
  );
}
