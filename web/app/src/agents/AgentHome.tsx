// An Agent's home: what it remembers (its memory and its notes about the
// user, each with its budget, edited entry by entry or as raw text) and the
// skills it has (read, edited, written new, removed, or installed from the
// starters). Every write names the revision it replaces; a file changed
// behind the page is shown as changed elsewhere, with a reload.

import { useEffect, useState } from "react";

import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { formatCount } from "../chat/number_format";
import {
  type AgentMind,
  type AgentSkill,
  type AgentStarter,
  characterCount,
  kAgentDataConflict,
  kDefaultMemoryBudget,
  kEmptyRevision,
  kUserNotesLimit,
  memoryEntries,
  memoryText,
} from "./agent_types";
import type { AgentsApi, MemoryTarget } from "./agents_api";

interface Props {
  api: AgentsApi;
  agentId: string;
  memoryBudget: number | undefined;
}

export function AgentHome({ api, agentId, memoryBudget }: Props) {
  const [mind, setMind] = useState<AgentMind | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  // Bumped by every reload, so editors without changes show the files anew.
  const [generation, setGeneration] = useState(0);

  const reload = async () => {
    const outcome = await api.mind(agentId);
    if (outcome.ok) {
      setMind(outcome.value);
      setGeneration((n) => n + 1);
    }
    setFailure(outcome.ok ? null : outcome.failure);
  };
  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, agentId]);

  if (mind === null) {
    return failure ? <FailureLine failure={failure} onReload={() => void reload()} /> : <p className="vz-loading">Loading its home…</p>;
  }
  return (
    <div className="vz-agents-home">
      {failure ? <FailureLine failure={failure} /> : null}
      <ReadIssues mind={mind} />
      <MemoryFile
        key={`memory-${generation}`}
        api={api}
        agentId={agentId}
        target="memory"
        label="Memory"
        text={mind.memory}
        revision={mind.memoryRevision ?? kEmptyRevision}
        limit={memoryBudget ?? kDefaultMemoryBudget}
        onWritten={setMind}
        onReload={() => void reload()}
      />
      <MemoryFile
        key={`user-${generation}`}
        api={api}
        agentId={agentId}
        target="user"
        label="About you"
        text={mind.user}
        revision={mind.userRevision ?? kEmptyRevision}
        limit={kUserNotesLimit}
        onWritten={setMind}
        onReload={() => void reload()}
      />
      <Skills api={api} agentId={agentId} mind={mind} onMind={setMind} />
    </div>
  );
}

const kIssueText: Record<AgentMind["readIssues"][number]["code"], string> = {
  memoryUnreadable: "Its memory could not be read.",
  userUnreadable: "Its notes about you could not be read.",
  skillsUnreadable: "Its skills could not be read.",
  skillUnreadable: "A skill could not be read.",
  skillInvalid: "A skill is not a valid skill document.",
  skillPathRejected: "A skill's folder could not be opened safely.",
  skillCaseNonCanonical: "A skill's folder name is not in lower case; it is shown but left as it is.",
  skillsTruncated: "It has more skills than are shown.",
};

function ReadIssues({ mind }: { mind: AgentMind }) {
  if (mind.readIssues.length === 0) return null;
  return (
    <ul className="vz-agents-issues" aria-label="Read problems">
      {mind.readIssues.map((issue, index) => (
        <li key={index} role="status">
          {kIssueText[issue.code]}
          {issue.skillId ? ` (${issue.skillId})` : ""}
        </li>
      ))}
    </ul>
  );
}

// A refusal; a file changed behind the page offers a reload.
function HomeFailure({ failure, onReload }: { failure: Failure; onReload(): void }) {
  if (failure.kind === "error" && failure.code === kAgentDataConflict) {
    return (
      <p className="vz-chat-failure" role="alert" data-code={failure.code}>
        Changed elsewhere.{" "}
        <button type="button" onClick={onReload}>
          Reload
        </button>
      </p>
    );
  }
  return <FailureLine failure={failure} />;
}

interface MemoryProps {
  api: AgentsApi;
  agentId: string;
  target: MemoryTarget;
  label: string;
  text: string;
  revision: string;
  limit: number;
  onWritten(mind: AgentMind): void;
  onReload(): void;
}

function MemoryFile({ api, agentId, target, label, text, revision, limit, onWritten, onReload }: MemoryProps) {
  const [raw, setRaw] = useState<string | null>(null);
  const [entries, setEntries] = useState(() => memoryEntries(text));
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  const structured = memoryText(entries);
  const count = characterCount(structured);
  const changed = raw !== null ? raw !== text : structured !== memoryText(memoryEntries(text));

  const save = async () => {
    setBusy(true);
    const outcome = await api.writeMemory(agentId, target, revision, raw ?? structured, raw !== null);
    setBusy(false);
    if (!outcome.ok) {
      setFailure(outcome.failure);
      return;
    }
    setFailure(null);
    onWritten(outcome.value);
  };

  return (
    <section className="vz-agents-memory" aria-label={label} data-target={target}>
      <MemoryHead
        label={label}
        count={count}
        limit={limit}
        raw={raw}
        onToggle={() => {
          // Edits carry over from one form to the other.
          if (raw === null) {
            setRaw(changed ? structured : text);
          } else {
            setEntries(memoryEntries(raw));
            setRaw(null);
          }
        }}
      />
      {raw !== null ? (
        <textarea className="vz-agents-memory-raw" aria-label={`${label} text`} rows={8} value={raw} onChange={(event) => setRaw(event.target.value)} />
      ) : (
        <MemoryEntries label={label} entries={entries} onEntries={setEntries} />
      )}
      <div className="vz-agents-actions">
        {raw === null ? (
          <button type="button" onClick={() => setEntries([...entries, ""])}>
            Add entry
          </button>
        ) : null}
        <button type="button" disabled={busy || !changed} onClick={() => void save()}>
          Save {label.toLowerCase()}
        </button>
      </div>
      {failure ? <HomeFailure failure={failure} onReload={onReload} /> : null}
    </section>
  );
}

interface SkillsProps {
  api: AgentsApi;
  agentId: string;
  mind: AgentMind;
  onMind(mind: AgentMind): void;
}

type Editing = { kind: "new" } | { kind: "skill"; skill: AgentSkill };

const kNewSkill = `---
name: new-skill
description: What this skill does and when to use it.
---

# New skill

## Steps

## Traps
`;

function Skills({ api, agentId, mind, onMind }: SkillsProps) {
  const [editing, setEditing] = useState<Editing | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);

  const open = async (skillId: string) => {
    const outcome = await api.skill(agentId, skillId);
    if (outcome.ok) setEditing({ kind: "skill", skill: outcome.value });
    setFailure(outcome.ok ? null : outcome.failure);
  };

  return (
    <section className="vz-agents-skills" aria-label="Skills">
      <header className="vz-agents-memory-head">
        <h2 className="vz-section-title">Skills</h2>
        <button type="button" onClick={() => setEditing({ kind: "new" })}>
          New skill
        </button>
      </header>
      {mind.skills.length === 0 ? <p className="vz-muted">No skills yet.</p> : null}
      <ul className="vz-agents-skill-list" aria-label="Learned skills">
        {mind.skills.map((skill) => (
          <li key={skill.id} data-skill-id={skill.id}>
            <button type="button" className="vz-link-button" onClick={() => void open(skill.id)}>
              {skill.name || skill.id}
            </button>{" "}
            <span className="vz-muted">
              {skill.description}
              {skill.uses > 0 ? ` · used ${skill.uses}×` : ""}
            </span>
          </li>
        ))}
      </ul>
      {failure ? <FailureLine failure={failure} /> : null}
      {editing ? (
        <SkillEditor
          key={editing.kind === "skill" ? `${editing.skill.id}-${editing.skill.revision}` : "new"}
          api={api}
          agentId={agentId}
          editing={editing}
          onMind={onMind}
          onReopen={(id) => void open(id)}
          onClose={() => setEditing(null)}
        />
      ) : null}
      <Starters api={api} agentId={agentId} mind={mind} onMind={onMind} />
    </section>
  );
}

interface SkillEditorProps {
  api: AgentsApi;
  agentId: string;
  editing: Editing;
  onMind(mind: AgentMind): void;
  onReopen(id: string): void;
  onClose(): void;
}

function SkillEditor({ api, agentId, editing, onMind, onReopen, onClose }: SkillEditorProps) {
  const skill = editing.kind === "skill" ? editing.skill : null;
  const [id, setId] = useState(skill?.id ?? "");
  const [source, setSource] = useState(skill?.source ?? kNewSkill);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);

  const { save, remove } = skillActions({ api, agentId, skill, id, source, setBusy, setFailure, setConfirming, onMind, onReopen, onClose });

  return (
    <form
      className="vz-agents-skill-editor"
      aria-label={skill ? `Skill ${skill.id}` : "New skill"}
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      {skill ? (
        <p className="vz-agents-skill-id">{skill.id}</p>
      ) : (
        <label>
          Skill id
          <input aria-label="Skill id" placeholder="kebab-case-name" value={id} onChange={(event) => setId(event.target.value)} />
        </label>
      )}
      <textarea aria-label="Skill text" rows={14} value={source} onChange={(event) => setSource(event.target.value)} />
      <div className="vz-agents-actions">
        <button type="submit" disabled={busy}>
          Save skill
        </button>
        {skill && !confirming ? (
          <button type="button" disabled={busy} onClick={() => setConfirming(true)}>
            Remove skill
          </button>
        ) : null}
        {skill && confirming ? (
          <ConfirmRemoval skillId={skill.id} busy={busy} onRemove={() => void remove()} onKeep={() => setConfirming(false)} />
        ) : null}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
      {failure ? <HomeFailure failure={failure} onReload={() => (skill ? onReopen(skill.id) : undefined)} /> : null}
    </form>
  );
}

interface SkillWrite {
  api: AgentsApi;
  agentId: string;
  skill: AgentSkill | null;
  id: string;
  source: string;
  setBusy(busy: boolean): void;
  setFailure(failure: Failure | null): void;
  setConfirming(confirming: boolean): void;
  onMind(mind: AgentMind): void;
  onReopen(id: string): void;
  onClose(): void;
}

// Saving the skill (then showing it as stored) and removing it.
function skillActions({ api, agentId, skill, id, source, setBusy, setFailure, setConfirming, onMind, onReopen, onClose }: SkillWrite) {
  const save = async () => {
    setBusy(true);
    const outcome = await api.writeSkill(agentId, id, source, skill?.revision ?? null);
    setBusy(false);
    if (!outcome.ok) {
      setFailure(outcome.failure);
      return;
    }
    onMind(outcome.value);
    onReopen(id);
  };
  const remove = async () => {
    if (skill === null) return;
    setBusy(true);
    const outcome = await api.removeSkill(agentId, skill.id, skill.revision);
    setBusy(false);
    if (!outcome.ok) {
      setConfirming(false);
      setFailure(outcome.failure);
      return;
    }
    onMind(outcome.value.mind);
    onClose();
  };
  return { save, remove };
}

function ConfirmRemoval({ skillId, busy, onRemove, onKeep }: { skillId: string; busy: boolean; onRemove(): void; onKeep(): void }) {
  return (
    <span role="group" aria-label="Confirm removal">
      Remove {skillId}?{" "}
      <button type="button" className="vz-danger" disabled={busy} onClick={onRemove}>
        Remove
      </button>{" "}
      <button type="button" onClick={onKeep}>
        Keep
      </button>
    </span>
  );
}

interface MemoryHeadProps {
  label: string;
  count: number;
  limit: number;
  raw: string | null;
  onToggle(): void;
}

function MemoryHead({ label, count, limit, raw, onToggle }: MemoryHeadProps) {
  return (
    <header className="vz-agents-memory-head">
      <h2 className="vz-section-title">{label}</h2>
      <span className="vz-agents-budget" data-over={count > limit ? "" : undefined} aria-label={`${label} budget`}>
        {formatCount(count)} / {formatCount(limit)} characters
      </span>
      <button type="button" onClick={onToggle}>
        {raw === null ? "Edit as text" : "Edit entries"}
      </button>
    </header>
  );
}

function MemoryEntries({ label, entries, onEntries }: { label: string; entries: string[]; onEntries(entries: string[]): void }) {
  return (
    <ol className="vz-agents-entries">
      {entries.map((entry, index) => (
        <li key={index}>
          <textarea
            aria-label={`${label} entry ${index + 1}`}
            rows={Math.min(6, entry.split("\n").length)}
            value={entry}
            onChange={(event) => onEntries(entries.map((e, i) => (i === index ? event.target.value : e)))}
          />
          <button
            type="button"
            aria-label={`Remove ${label.toLowerCase()} entry ${index + 1}`}
            onClick={() => onEntries(entries.filter((_, i) => i !== index))}
          >
            ×
          </button>
        </li>
      ))}
    </ol>
  );
}

function Starters({ api, agentId, mind, onMind }: SkillsProps) {
  const [starters, setStarters] = useState<AgentStarter[] | null>(null);
  const [chosen, setChosen] = useState("");
  const [failure, setFailure] = useState<Failure | null>(null);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    void api.starters().then((outcome) => {
      if (outcome.ok) setStarters(outcome.value);
      setFailure(outcome.ok ? null : outcome.failure);
    });
  }, [api]);
  const have = new Set(mind.skills.map((skill) => skill.id));
  const offered = (starters ?? []).filter((starter) => !have.has(starter.id));
  return (
    <div className="vz-agents-starter-install" role="group" aria-label="Starter skills">
      {offered.length > 0 ? (
        <>
          <select aria-label="Starter skill" value={chosen} onChange={(event) => setChosen(event.target.value)}>
            <option value="">Add a starter skill…</option>
            {offered.map((starter) => (
              <option key={starter.id} value={starter.id}>
                {starter.title}: {starter.summary}
              </option>
            ))}
          </select>{" "}
          <button
            type="button"
            disabled={chosen === ""}
            onClick={async () => {
              const outcome = await api.installStarter(agentId, chosen);
              if (outcome.ok) {
                onMind(outcome.value.mind);
                setNote(outcome.value.installed ? null : "It already has a skill of that name; it was left as it is.");
                setChosen("");
              }
              setFailure(outcome.ok ? null : outcome.failure);
            }}
          >
            Install
          </button>
        </>
      ) : null}
      {note ? <p className="vz-muted">{note}</p> : null}
      {failure ? <FailureLine failure={failure} /> : null}
    </div>
  );
}
