// Create an Agent by voice: the microphone asks whether it may listen (and
// for access where it may ask), then one run listens, transcribes and has
// the service draft the Agent; the run is read every 100 ms while it is in
// one of those phases and never after. The draft goes to the review of
// Create with AI; Cancel ends the run at any phase.

import { useEffect, useRef, useState } from "react";

import { Mic } from "lucide-react";

import type { ReplyOf } from "@vz/commands";

import { kUnreadableReplyMessage } from "../bridge/failure";
import { newId } from "../shared/ids";
import { kPollMs } from "./dictation_take";
import { LevelMeter } from "./Dictation";
import type { VoiceCreateApi, VoiceCreateEngine } from "./voice_api";
import "./voice.css";

type View = ReplyOf<"read_agent_voice_create">;
type Availability = ReplyOf<"read_agent_voice_input_availability">;

const kRunning: ReadonlySet<string> = new Set(["starting", "listening", "transcribing", "drafting"]);
const kPhaseLines: Record<string, string> = {
  starting: "Starting the microphone…",
  listening: "Listening. Say what the Agent should do.",
  transcribing: "Transcribing…",
  drafting: "Drafting the Agent…",
};

type Step =
  | { step: "idle" }
  | { step: "checking" }
  | { step: "blocked"; availability: Availability }
  | { step: "running"; requestId: string; view: View | null };

interface Props {
  api: VoiceCreateApi;
  engine: VoiceCreateEngine | null;
  onDrafted(requestId: string, draft: { name: string; brief: string }): void;
}

function useVoiceRun(api: VoiceCreateApi, onDrafted: Props["onDrafted"]) {
  const [step, setStep] = useState<Step>({ step: "idle" });
  const [message, setMessage] = useState<string | null>(null);
  const current = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const drafted = useRef(onDrafted);
  drafted.current = onDrafted;

  const end = (sentence: string | null) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    current.current = null;
    setMessage(sentence);
    setStep({ step: "idle" });
  };
  const follow = (requestId: string, read: Awaited<ReturnType<VoiceCreateApi["read"]>>) => {
    if (current.current !== requestId) return;
    if (!read.ok) return end(read.failure.message);
    const view = read.value;
    if (view.phase === "done" && view.draft !== undefined) {
      end(null);
      return drafted.current(requestId, view.draft);
    }
    if (view.phase === "done") return end(kUnreadableReplyMessage);
    if (!kRunning.has(view.phase)) return end(view.error?.message ?? (view.phase === "idle" ? null : "Voice creation was cancelled."));
    setStep({ step: "running", requestId, view });
    timer.current = setTimeout(() => void api.read(requestId).then((next) => follow(requestId, next)), kPollMs);
  };
  const start = async (engine: VoiceCreateEngine) => {
    setMessage(null);
    const requestId = newId();
    current.current = requestId;
    setStep({ step: "running", requestId, view: null });
    follow(requestId, await api.start(requestId, engine));
  };
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
      if (current.current !== null) void api.cancel(current.current);
    },
    [api],
  );
  return { step, setStep, message, setMessage, start, end, current };
}

export function VoiceCreate({ api, engine, onDrafted }: Props) {
  const run = useVoiceRun(api, onDrafted);
  const { step } = run;
  const begin = async () => {
    if (engine === null) return;
    run.setMessage(null);
    run.setStep({ step: "checking" });
    const available = await api.availability();
    if (!available.ok) return run.end(available.failure.message);
    if (!available.value.canStart) return run.setStep({ step: "blocked", availability: available.value });
    await run.start(engine);
  };
  const enable = async () => {
    const answered = await api.requestPermission(newId());
    if (!answered.ok) return run.end(answered.failure.message);
    if (answered.value.canStart && engine !== null) return run.start(engine);
    run.setStep({ step: "blocked", availability: answered.value });
  };
  const cancel = () => {
    const requestId = run.current.current;
    run.end(null);
    if (requestId !== null) void api.cancel(requestId);
  };
  const stop = async (requestId: string) => {
    const stopped = await api.stop(requestId);
    if (!stopped.ok && run.current.current === requestId) run.end(stopped.failure.message);
  };

  return (
    <div className="vz-voice-create">
      {step.step === "idle" || step.step === "checking" ? (
        <button type="button" disabled={engine === null || step.step === "checking"} onClick={() => void begin()}>
          <Mic aria-hidden />
          Create by voice
        </button>
      ) : step.step === "blocked" ? (
        <p className="vz-row">
          <span role="status">{step.availability.guidance}</span>
          {step.availability.canRequestPermission ? (
            <button type="button" onClick={() => void enable()}>
              Enable microphone
            </button>
          ) : null}
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </p>
      ) : (
        <RunLines view={step.view} onStop={() => void stop(step.requestId)} onCancel={cancel} />
      )}
      {run.message !== null ? (
        <p className="vz-chat-failure" role="alert">
          {run.message}
        </p>
      ) : null}
    </div>
  );
}

function RunLines({ view, onStop, onCancel }: { view: View | null; onStop(): void; onCancel(): void }) {
  const phase = view?.phase ?? "starting";
  return (
    <div className="vz-voice-create-run" data-phase={phase}>
      <p role="status">{kPhaseLines[phase] ?? kPhaseLines.starting}</p>
      {phase === "listening" ? <LevelMeter level={view?.level ?? 0} /> : null}
      {view !== null && view.transcript.length > 0 ? <blockquote className="vz-voice-create-transcript">{view.transcript}</blockquote> : null}
      {phase === "listening" ? (
        <button type="button" onClick={onStop}>
          Done talking
        </button>
      ) : null}
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}
