// The Agents screen: the rail of standing Agents (arranged, pinned, with
// what each is doing), a new Agent, and the open Agent with its chats,
// profile and home; with none open, the Agents home.

import { type ComponentType, Suspense, lazy, memo, useCallback, useEffect, useMemo, useRef, useState } from "react";

import { Plus } from "lucide-react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { ChatEngines, ReplaceEngineAvailability, useReplaceableEngineProbe } from "../chat/chat_engines";
import { ProgramInstallCalls } from "./ProgramInstall";
import { FailureLine } from "../chat/FailureLine";
import type { WorkspaceSummary } from "../workspace/workspace_list";
import { type AgentActivity, type AgentProfile, type ArrangedAgent, sameActivity, sameArrangement } from "./agent_types";
import { type EarlyAgent, openOfClient, newAgentShown, opensOnNewAgent, readAgent } from "./agent_open";
import { type AgentsApi, agentsApi } from "./agents_api";
import { afterPaint } from "./after_paint";
import { AgentRail } from "./AgentRail";
import { AgentsHome } from "./AgentsHome";
import { CreateAgent } from "./CreateAgent";
import { CreateWithAi } from "./CreateWithAi";
import { AgentPrograms } from "./AgentPrograms";
import { markRailWarm } from "./rail_warmup";
import { onePer } from "../shared/store";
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

export default function AgentsScreen({ client, agents, workspaces }: Props) {
  const api = useMemo(() => apiFor(client), [client]);
  const store = pageStore(client);
  const arrangement = useArrangement(store, agents);
  const [profiles, setProfiles] = useState<AgentProfile[] | null>(() => profilesOfClient.get(client)?.profiles ?? null);
  const [activity, setActivity] = useState<ReadonlyMap<string, AgentActivity>>(new Map());
  const [railFailure, setRailFailure] = useState<Failure | null>(null);
  const [openId, setOpenIdState] = useState<string | null>(() => openOfClient.get(client) ?? null);
  const [creating, setCreating] = useState(() => opensOnNewAgent(client));
  useEffect(() => newAgentShown(client), [client]);
  const [notice, setNotice] = useState<Failure | null>(null);
  const [availability, replaceAvailability] = useReplaceableEngineProbe(api, store.availability);
  const installCalls = useMemo(() => ({ client, api }), [client, api]);

  // The Agent chosen whose reads are not in yet, and what was read for the
  // one shown.
  const [choosing, setChoosing] = useState<string | null>(null);
  const choosingRef = useRef<string | null>(null);
  const read = useRef<{ id: string; early: EarlyAgent } | null>(null);
  const latest = useRef({ arrangement, openId });
  latest.current = { arrangement, openId };

  const setOpenId = useCallback(
    (id: string | null) => {
      choosingRef.current = null;
      setChoosing(null);
      openOfClient.set(client, id);
      setOpenIdState(id);
      setNotice(null);
    },
    [client],
  );

  const choose = useCallback(
    (id: string) => {
      const agent = latest.current.arrangement.find((entry) => entry.id === id);
      if (agent === undefined || id === latest.current.openId) {
        setCreating(false);
        setOpenId(id);
        return;
      }
      const early = readAgent(client, api, id, agent.engine);
      choosingRef.current = id;
      setChoosing(id);
      let done = false;
      const show = () => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        // Another Agent, the home or a new Agent was chosen meanwhile.
        if (choosingRef.current !== id) return;
        read.current = { id, early };
        setCreating(false);
        setOpenId(id);
      };
      const timer = setTimeout(show, kOpenWaitMs);
      void Promise.all([early.ready, loadDetail().catch(() => {})]).then(show);
    },
    [api, client, setOpenId],
  );

  // A move's or pin's answer: the arrangement as it now stands.
  const settleRail = useCallback(
    (outcome: Awaited<ReturnType<AgentsApi["arrangement"]>>) => {
      if (outcome.ok) store.agents.publish(outcome.value);
      setRailFailure(outcome.ok ? null : outcome.failure);
    },
    [store],
  );

  const refresh = useCallback(async () => {
    const outcome = await readInto(store.agents, () => api.arrangement());
    setRailFailure(outcome.ok ? null : outcome.failure);
  }, [api, store]);
  const onDetailChanged = useCallback(() => {
    const known = profilesOfClient.get(client);
    if (known) known.stale = true;
    void refresh();
  }, [client, refresh]);
  const onDetailDeleted = useCallback(() => {
    setOpenId(null);
    void refresh();
  }, [setOpenId, refresh]);

  useEffect(() => afterPaint(() => void refresh()), [refresh]);

  // While the user looks at the rail: the Agent's screens load once the
  // first frame is drawn, and their outline is laid out for a frame after
  // the next one (the rail's own second frame, with the rail read again,
  // goes first).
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
  // An Agent opened first has laid its screen out itself, and the outline
  // never shows beside it: the page holds one Agent screen at a time.
  const opened = openId !== null;
  useEffect(() => {
    if (opened) warmedUp = true;
  }, [opened]);
  const Warmup = warmup && !opened ? loadedWarmup : null;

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

  // An Agent deleted elsewhere closes.
  const known = arrangement.some((agent) => agent.id === openId);
  const shownId = known ? openId : null;

  // The profiles are read for the home only, when it shows and the last
  // reading is not known to hold: Agents came or went (a move or a pin
  // changes no profile) or an open Agent changed since.
  const home = !creating && shownId === null;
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

  return (
    <ChatEngines.Provider value={availability}>
    <ReplaceEngineAvailability.Provider value={replaceAvailability}>
    <ProgramInstallCalls.Provider value={installCalls}>
    <div className="vz-agents-screen">
      <aside className="vz-agents-side" aria-label="Standing Agents">
        <div className="vz-agents-side-head">
          <h2 className="vz-agents-side-title">Agents</h2>
          <button
            type="button"
            className="vz-agents-new"
            onClick={() => {
              choosingRef.current = null;
              setChoosing(null);
              setCreating(true);
            }}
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
          onOpen={choose}
          onMove={(id, toIndex) => void api.move(id, toIndex).then(settleRail)}
          onPin={(id, pinned) => void api.pin(id, pinned).then(settleRail)}
        />
        {shownId !== null || creating ? (
          <button type="button" className="vz-agents-home-link" onClick={() => {
            setCreating(false);
            setOpenId(null);
          }}>
            All Agents
          </button>
        ) : null}
      </aside>
      <div className="vz-agents-main">
        {notice ? <FailureLine failure={notice} /> : null}
        {creating ? (
          <>
            <CreateWithAi
              api={api}
              onCreated={(id) => {
                setCreating(false);
                setOpenId(id);
                void refresh();
              }}
            />
            <CreateAgent
              api={api}
              onCancel={() => setCreating(false)}
              onCreated={(id, starterFailure) => {
                setCreating(false);
                setOpenId(id);
                setNotice(starterFailure);
                void refresh();
              }}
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
              read={read.current?.id === shownId ? read.current.early : null}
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
    </div>
    </ProgramInstallCalls.Provider>
    </ReplaceEngineAvailability.Provider>
    </ChatEngines.Provider>
  );
}
