// Create with AI: the builder says in a few words what the Agent is for and
// which program it should run; the hosted service drafts its name and brief,
// which the builder accepts (the Agent is made) or abandons. A draft can be
// cancelled while it is written; where the service left an abandoned draft
// behind, it asks for that to be cleaned up first.

import { type MutableRefObject, useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { kProviderEngines, useInstalledProviders } from "../chat/chat_engines";
import { kChatProviders } from "../chat/chat_types";
import { AccountSettingsLink } from "../shell/sign_in_action";
import { type AgentEngine, agentEngineLabels } from "./agent_types";
import type { AgentsApi } from "./agents_api";
import { VoiceCreate } from "../voice/VoiceCreate";
import type { VoiceCreateEngine } from "../voice/voice_api";

// What the service takes: 1 to 8,192 bytes of UTF-8 once trimmed.
export const kSeedMaxBytes = 8_192;
export const kCleanupRequiredCode = "cleanup_required";

export function seedProblem(seed: string): string | null {
  const trimmed = seed.trim();
  if (trimmed.length === 0) return "";
  const bytes = new TextEncoder().encode(trimmed).length;
  return bytes > kSeedMaxBytes ? `That is ${bytes - kSeedMaxBytes} bytes too long for a draft.` : null;
}

type Step =
  // Until the hosted service's settings are read, or when they cannot be.
  | { step: "checking" }
  | { step: "unconfigured" }
  | { step: "seed" }
  | { step: "drafting"; requestId: string }
  | { step: "drafted"; requestId: string; name: string; brief: string; idempotencyKey: string; accepting: boolean };

interface Props {
  api: AgentsApi;
  onCreated(agentId: string): void;
}

export function CreateWithAi({ api, onCreated }: Props) {
  const installed = useInstalledProviders();
  const engines = kChatProviders.filter((p) => installed.has(p)).map((p) => kProviderEngines[p] as AgentEngine);
  const [step, setStep] = useHostedStep(api);
  const [seed, setSeed] = useState("");
  const [engine, setEngine] = useState<AgentEngine | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  // The draft the page waits for; a cancelled one's answer is dropped.
  const waitingFor = useRef<string | null>(null);

  if (step.step === "checking") return null;
  if (step.step === "unconfigured") return <Unconfigured />;
  const chosen = engine !== null && engines.includes(engine) ? engine : (engines[0] ?? null);
  const problem = seedProblem(seed);
  const { draft, drafted, cancel, accept, abandon, cleanUp } = draftActions({ api, seed, chosen, waitingFor, setStep, setFailure, onCreated });

  return (
    <section className="vz-agents-ai" aria-label="Create with AI">
      <h2 className="vz-section-title">Create with AI</h2>
      {step.step === "seed" ? (
        <SeedStep
          seed={seed}
          onSeed={setSeed}
          problem={problem}
          engines={engines}
          chosen={chosen}
          onEngine={setEngine}
          onDraft={() => void draft()}
          voice={api.voice}
          onDrafted={drafted}
        />
      ) : step.step === "drafting" ? (
        <p role="status">
          Drafting the Agent…{" "}
          <button type="button" onClick={() => cancel(step.requestId)}>
            Cancel
          </button>
        </p>
      ) : (
        <DraftReview step={step} onAccept={() => void accept(step)} onAbandon={() => void abandon(step.requestId)} />
      )}
      {failure ? (
        <>
          <FailureLine failure={failure} />
          {failure.kind === "error" && failure.code === kCleanupRequiredCode ? (
            <button type="button" onClick={() => void cleanUp()}>
              Clean up
            </button>
          ) : null}
        </>
      ) : null}
    </section>
  );
}

type Drafted = Extract<Step, { step: "drafted" }>;

function Unconfigured() {
  return (
    <p className="vz-muted vz-agents-ai">
      Create with AI needs the hosted service, and none is set up for this copy of Velmora. Name one in Settings,
      Account and restart Velmora. <AccountSettingsLink />
    </p>
  );
}

// The first step: the idea, once the hosted service is known to be set up.
function useHostedStep(api: AgentsApi) {
  const [step, setStep] = useState<Step>({ step: "checking" });
  useEffect(() => {
    let current = true;
    void api.hostedService().then((read) => {
      if (current && read.ok) setStep(read.value.inUse ? { step: "seed" } : { step: "unconfigured" });
    });
    return () => {
      current = false;
    };
  }, [api]);
  return [step, setStep] as const;
}

function DraftReview({ step, onAccept, onAbandon }: { step: Drafted; onAccept(): void; onAbandon(): void }) {
  return (
    <div className="vz-agents-ai-draft">
      <p className="vz-agents-ai-name">
        <strong>{step.name}</strong>
      </p>
      <p className="vz-agents-ai-brief">{step.brief}</p>
      <button type="button" disabled={step.accepting} onClick={onAccept}>
        Accept
      </button>
      <button type="button" disabled={step.accepting} onClick={onAbandon}>
        Abandon
      </button>
    </div>
  );
}

interface Actions {
  api: AgentsApi;
  seed: string;
  chosen: AgentEngine | null;
  waitingFor: MutableRefObject<string | null>;
  setStep(step: Step): void;
  setFailure(failure: Failure | null): void;
  onCreated(agentId: string): void;
}

// What the builder does with a draft: ask for it (or take one made by
// voice), cancel it while it is written, accept or abandon it, and clean up
// an abandoned one the service left behind.
function draftActions({ api, seed, chosen, waitingFor, setStep, setFailure, onCreated }: Actions) {
  const draft = async () => {
    if (chosen === null) return;
    const requestId = crypto.randomUUID();
    waitingFor.current = requestId;
    setFailure(null);
    setStep({ step: "drafting", requestId });
    const drafted = await api.draft(requestId, seed.trim(), chosen);
    if (waitingFor.current !== requestId) return;
    waitingFor.current = null;
    if (!drafted.ok) {
      setFailure(drafted.failure);
      setStep({ step: "seed" });
      return;
    }
    const { name, brief } = drafted.value.draft;
    setStep({ step: "drafted", requestId, name, brief, idempotencyKey: crypto.randomUUID(), accepting: false });
  };
  // A draft made by voice goes to the same review.
  const drafted = (requestId: string, draft: { name: string; brief: string }) =>
    setStep({ step: "drafted", requestId, ...draft, idempotencyKey: crypto.randomUUID(), accepting: false });
  const cancel = (requestId: string) => {
    waitingFor.current = null;
    setStep({ step: "seed" });
    void api.cancelDraft(requestId);
  };
  const accept = async (drafted: Drafted) => {
    setFailure(null);
    setStep({ ...drafted, accepting: true });
    // A retry after a failure sends the same key: the service makes one Agent.
    const accepted = await api.acceptDraft(drafted.requestId, drafted.idempotencyKey);
    if (accepted.ok) return onCreated(accepted.value.id);
    setFailure(accepted.failure);
    setStep({ ...drafted, accepting: false });
  };
  const abandon = async (requestId: string) => {
    const abandoned = await api.abandonDraft(requestId);
    setFailure(abandoned.ok ? null : abandoned.failure);
    setStep({ step: "seed" });
  };
  const cleanUp = async () => {
    const cleaned = await api.retryDraftCleanup();
    setFailure(cleaned.ok ? null : cleaned.failure);
  };

  return { draft, drafted, cancel, accept, abandon, cleanUp };
}

interface SeedProps {
  seed: string;
  onSeed(seed: string): void;
  problem: string | null;
  engines: readonly AgentEngine[];
  chosen: AgentEngine | null;
  onEngine(engine: AgentEngine): void;
  onDraft(): void;
  voice: AgentsApi["voice"];
  onDrafted(requestId: string, draft: { name: string; brief: string }): void;
}

// The idea to draft from and the program to run it, typed or said.
function SeedStep({ seed, onSeed, problem, engines, chosen, onEngine, onDraft, voice, onDrafted }: SeedProps) {
  return (
    <>
      <label>
        What should the Agent do?
        <textarea aria-label="Agent idea" rows={3} value={seed} onChange={(e) => onSeed(e.target.value)} />
      </label>
      {problem ? <p className="vz-chat-failure">{problem}</p> : null}
      {engines.length === 0 ? (
        <p className="vz-muted">Install an agent program with chats first: Claude Code, Codex, OpenCode, Cursor or Grok.</p>
      ) : (
        <label>
          Agent program
          <select aria-label="Drafted Agent program" value={chosen ?? ""} onChange={(e) => onEngine(e.target.value as AgentEngine)}>
            {engines.map((id) => (
              <option key={id} value={id}>
                {agentEngineLabels[id]}
              </option>
            ))}
          </select>
        </label>
      )}
      <button type="button" disabled={problem !== null || chosen === null} onClick={onDraft}>
        Draft with AI
      </button>
      <VoiceCreate api={voice} engine={chosen as VoiceCreateEngine | null} onDrafted={onDrafted} />
    </>
  );
}
