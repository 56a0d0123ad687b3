// A small stand-in for the core's Agent store: Agents with an arrangement,
// profiles, homes with revisioned memory files and skills, the starters,
// and each Agent's chats with tab positions. Refusals use the core's codes
// and sentences.

import { FakeBridge, commandError } from "./fake_bridge";

type Json = Record<string, unknown>;
const req = (args: Json) => args.request as Record<string, never>;

export const kStarters = [
  { id: "keep-a-memory", title: "Keep a memory", summary: "What's worth remembering between chats." },
  { id: "root-cause", title: "Root cause", summary: "Narrow a problem to its cause before proposing a fix." },
];

interface Home {
  memory: string;
  user: string;
  memoryRevision: string;
  userRevision: string;
  skills: Map<string, { source: string; revision: string }>;
}

export class FakeAgents {
  agents: Json[] = [];
  homes = new Map<string, Home>();
  chats = new Map<string, Json>();
  resume = { schemaVersion: 1, alwaysResume: false, readOnly: false };
  private next = 1;

  revision() {
    return (this.next++).toString(16).padStart(64, "0");
  }

  add(name: string, extra: Json = {}) {
    const id = `0190c4f2-5a3b-4c1d-8e9f-${String(this.next++).padStart(12, "0")}`;
    this.agents.push({
      id, name, engine: "claude-code", purpose: `${name}'s purpose`, createdAtUnixMs: this.next, pinned: false,
      brief: `${name}'s purpose`, defaultPlan: false, defaultProviderOptions: [], placeDisplayNames: [], disabledPluginIDs: [],
      reflectionMode: "ask", allowAgentScheduling: false, allowAgentMessaging: false, ...extra,
    });
    this.homes.set(id, { memory: "", user: "", memoryRevision: this.revision(), userRevision: this.revision(), skills: new Map() });
    return id;
  }

  addChat(agentId: string, title: string, extra: Json = {}) {
    const id = `0190c4f2-0000-4000-8000-${String(this.next++).padStart(12, "0")}`;
    this.chats.set(id, {
      schemaVersion: 1, revision: this.revision(), id, placeCount: 0, provider: "claude", title, items: [], mode: "readOnly",
      plan: false, plans: [], providerOptions: [], status: "idle", usage: null, pinned: false, pendingApproval: null,
      createdAtUnixMs: this.next, updatedAtUnixMs: this.next, profileId: agentId, ...extra,
    });
    return id;
  }

  arrangement() {
    const pinned = this.agents.filter((a) => a.pinned);
    const rest = this.agents.filter((a) => !a.pinned);
    return [...pinned, ...rest].map((a, i) => ({
      id: a.id, name: a.name, engine: a.engine, purpose: a.purpose, createdAtUnixMs: a.createdAtUnixMs,
      pinned: a.pinned, order: a.pinned ? i : i - pinned.length,
    }));
  }

  profile(id: string) {
    const a = this.agents.find((agent) => agent.id === id) ?? commandError("invalid_request", "The agent no longer exists.");
    const { purpose: _purpose, pinned: _pinned, ...profile } = a;
    return profile;
  }

  mind(agentId: string) {
    const home = this.homes.get(agentId)!;
    return {
      schemaVersion: 1, agentId, memory: home.memory, user: home.user, readIssues: [],
      skills: [...home.skills].map(([id, skill]) => ({
        id, name: id, description: `About ${id}`, updatedAtUnixMs: 1, revision: skill.revision, uses: 0,
      })),
      memoryRevision: home.memoryRevision, userRevision: home.userRevision,
    };
  }

  history(agentId: string) {
    return {
      schemaVersion: 1, lastProvider: "claude", skippedThreads: 0, readOnly: false,
      summaries: [...this.chats.values()]
        .filter((c) => c.profileId === agentId)
        .map((c) => ({
          id: c.id, placeCount: 0, title: c.title, provider: c.provider, status: c.status, hasContent: true, pinned: false,
          createdAtUnixMs: c.createdAtUnixMs, updatedAtUnixMs: c.updatedAtUnixMs, profileId: agentId,
          ...(c.tabOrder === undefined ? {} : { tabOrder: c.tabOrder }),
        })),
    };
  }

  private chatWrite(r: Record<string, never>, change: Json) {
    const chat = this.chats.get(r.threadId) ?? commandError("chat_not_found", "That chat no longer exists.");
    if (chat.revision !== r.expectedRevision) commandError("chat_conflict", "This chat changed. Reload it before trying again.");
    const updated = { ...chat, ...change, revision: this.revision() };
    this.chats.set(r.threadId, updated);
    return updated;
  }

  bridge(handlers: Record<string, (args: Json) => unknown> = {}) {
    const move = (agentId: string, change: (agent: Json) => void) => {
      const agent = this.agents.find((a) => a.id === agentId) ?? commandError("invalid_request", "The agent no longer exists.");
      change(agent);
      return this.arrangement();
    };
    return new FakeBridge({
      list_agent_arrangement: () => this.arrangement(),
      list_agent_rail_activity: () => [],
      list_agent_profiles: () => this.agents.map((a) => this.profile(a.id as string)),
      move_agent: (args) => {
        const r = req(args);
        return move(r.agentId, (agent) => {
          const group = this.agents.filter((a) => a.pinned === agent.pinned && a !== agent);
          if (r.toIndex > group.length) commandError("invalid_request", "The agent position is invalid.");
          const others = this.agents.filter((a) => a.pinned !== agent.pinned);
          group.splice(r.toIndex, 0, agent);
          this.agents = [...others, ...group];
        });
      },
      set_agent_pinned: (args) => {
        const r = req(args);
        return move(r.agentId, (agent) => {
          agent.pinned = r.pinned;
          this.agents = [...this.agents.filter((a) => a !== agent), agent];
        });
      },
      list_agent_starters: () => kStarters,
      create_agent: (args) => {
        const r = req(args) as Json;
        if (r.confirmedByBuilder !== true) commandError("invalid_request", "The agent creation request is invalid.");
        if (String(r.name).trim() === "") commandError("invalid_request", "Agent names must be 1 to 80 visible characters.");
        const id = this.add(String(r.name).trim(), { engine: r.engine, purpose: r.purpose, brief: r.purpose });
        const { pinned: _p, brief: _b, ...summary } = this.agents.find((a) => a.id === id)!;
        return { id: summary.id, name: summary.name, engine: summary.engine, purpose: summary.purpose, createdAtUnixMs: 1 };
      },
      load_agent_profile: (args) => this.profile(req(args).agentId),
      update_agent_profile: (args) => {
        const r = req(args) as Json;
        if (typeof r.memoryBudget === "number" && r.memoryBudget === 0) commandError("invalid_request", "The agent settings are invalid.");
        const agent = this.agents.find((a) => a.id === r.agentId)!;
        const { supportedSchemaVersion: _v, confirmedByBuilder: _c, agentId: _a, ...fields } = r;
        for (const key of ["avatar", "defaultMode", "defaultModel", "memoryBudget"]) delete agent[key];
        Object.assign(agent, fields, { purpose: r.brief });
        return this.profile(agent.id as string);
      },
      delete_agent_profile: (args) => {
        const id = req(args).agentId;
        this.agents = this.agents.filter((a) => a.id !== id);
        return { schemaVersion: 1, agentId: id, deleted: true, cleanupPending: false };
      },
      agent_resume_preferences_get: () => this.resume,
      agent_resume_preferences_set: (args) => {
        this.resume = { ...this.resume, alwaysResume: req(args).alwaysResume };
        return this.resume;
      },
      load_agent_mind: (args) => this.mind(req(args).agentId),
      write_agent_memory: (args) => {
        const r = req(args) as Json;
        const home = this.homes.get(r.agentId as string)!;
        const key = r.target === "user" ? "user" : "memory";
        if (home[`${key}Revision`] !== r.expectedRevision)
          commandError("agent_data_conflict", "This agent data changed. Reload it before saving again.");
        home[key] = r.text as string;
        home[`${key}Revision`] = this.revision();
        return this.mind(r.agentId as string);
      },
      load_agent_skill: (args) => {
        const r = req(args);
        const skill = this.homes.get(r.agentId)!.skills.get(r.skillId)!;
        return {
          schemaVersion: 1, id: r.skillId, name: r.skillId, description: `About ${r.skillId}`, updatedAtUnixMs: 1,
          revision: skill.revision, uses: 0, source: skill.source,
        };
      },
      write_agent_skill: (args) => {
        const r = req(args) as Json;
        const skills = this.homes.get(r.agentId as string)!.skills;
        const existing = skills.get(r.skillId as string);
        if ((existing?.revision ?? undefined) !== (r.expectedRevision ?? undefined))
          commandError("agent_data_conflict", "This agent data changed. Reload it before saving again.");
        if (!/^[a-z0-9-]+$/.test(r.skillId as string)) commandError("invalid_request", "The agent skill id is invalid.");
        skills.set(r.skillId as string, { source: r.source as string, revision: this.revision() });
        return this.mind(r.agentId as string);
      },
      remove_agent_skill: (args) => {
        const r = req(args);
        const skills = this.homes.get(r.agentId)!.skills;
        if (skills.get(r.skillId)?.revision !== r.expectedRevision)
          commandError("agent_data_conflict", "This agent data changed. Reload it before saving again.");
        skills.delete(r.skillId);
        return { removed: true, mind: this.mind(r.agentId) };
      },
      install_agent_starter: (args) => {
        const r = req(args);
        const skills = this.homes.get(r.agentId)!.skills;
        const installed = !skills.has(r.starterId);
        if (installed) skills.set(r.starterId, { source: `---\nname: ${r.starterId}\n---\n`, revision: this.revision() });
        return { installed, mind: this.mind(r.agentId) };
      },
      list_agent_chat_summaries: (args) => this.history(req(args).agentId),
      load_agent_chat_thread: (args) => this.chats.get(req(args).threadId) ?? commandError("chat_not_found", "That chat no longer exists."),
      create_agent_chat: (args) => this.chats.get(this.addChat(req(args).agentId, "New thread"))!,
      reorder_agent_chat_tabs: (args) => {
        const r = req(args) as unknown as { threadIds: string[] };
        r.threadIds.forEach((id, index) => this.chats.set(id, { ...this.chats.get(id)!, tabOrder: index, revision: this.revision() }));
        return null;
      },
      rename_agent_chat_thread: (args) => this.chatWrite(req(args), { title: req(args).title }),
      set_agent_chat_model: (args) => this.chatWrite(req(args), { provider: req(args).provider, model: req(args).model }),
      set_agent_chat_plan: (args) => this.chatWrite(req(args), { plan: req(args).plan }),
      archive_agent_chat_thread: (args) => {
        const r = req(args);
        this.chatWrite(r, {});
        this.chats.delete(r.threadId);
        return { deleted: true, history: this.history(r.agentId) };
      },
      delete_agent_chat_thread: (args) => {
        const r = req(args);
        this.chatWrite(r, {});
        this.chats.delete(r.threadId);
        return { deleted: true, history: this.history(r.agentId) };
      },
      list_chat_provider_models: () => ({ models: [{ id: "sonnet", name: "Claude Sonnet 5" }] }),
      ...handlers,
    });
  }
}
