// The start-up question about agent panes whose conversations can be
// reopened: asked once per run, it lists the first of them with their
// total, and resumes them all or starts them all fresh; "always resume"
// stores the same preference as the Agent profile's switch, so the question
// is not asked again. Until it is answered, the core holds those panes'
// starts, which show as waiting.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { ReplyOf } from "../bridge/commands";
import { loadRestoreSummary, restoreSentence } from "./restore_summary";

export type ResumePromptView = ReplyOf<"resume_prompt_get">;

const v = 1;

// How the question names the panes beyond those it lists.
export function moreLine(view: ResumePromptView): string | null {
  const more = view.total - view.agents.length;
  return more > 0 ? `and ${more.toLocaleString()} more` : null;
}

export function ResumePrompt({ client }: { client: CommandClient }) {
  const [view, setView] = useState<ResumePromptView | null>(null);
  const [always, setAlways] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [why, setWhy] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    void client.call("resume_prompt_get", { request: { schemaVersion: v } }).then((read) => {
      if (current && read.ok) setView(read.value);
    });
    void loadRestoreSummary(client).then((summary) => {
      if (current && summary !== null) setWhy(restoreSentence(summary));
    });
    return () => {
      current = false;
    };
  }, [client]);

  if (view === null || view.status !== "pending") return null;
  const answer = async (choice: "resumeAll" | "startFresh") => {
    setBusy(true);
    const answered = await client.call("resume_prompt_answer", {
      request: { schemaVersion: v, choice, alwaysResume: always },
    });
    setBusy(false);
    // A lost answer leaves the question up, to be answered again.
    if (answered.ok) setView(answered.value);
    setFailure(answered.ok ? null : answered.failure.message);
  };

  return (
    <section className="vz-resume-prompt" role="dialog" aria-label="Resume agent conversations">
      {why !== null ? <p className="vz-resume-prompt-reason">{why}</p> : null}
      <p>
        {view.total === 1 ? "One agent pane" : `${view.total.toLocaleString()} agent panes`} can pick up where{" "}
        {view.total === 1 ? "it" : "they"} left off.
      </p>
      <PaneList view={view} />
      <label>
        <input type="checkbox" checked={always} onChange={(e) => setAlways(e.target.checked)} /> Always resume
      </label>
      <div className="vz-resume-prompt-actions">
        <button type="button" className="vz-button vz-primary" disabled={busy} onClick={() => void answer("resumeAll")}>
          Resume all
        </button>
        <button type="button" className="vz-button" disabled={busy} onClick={() => void answer("startFresh")}>
          Start fresh
        </button>
      </div>
      {failure !== null ? <p role="alert">{failure}</p> : null}
    </section>
  );
}

// The agent panes to resume, the first of them by name.
function PaneList({ view }: { view: ResumePromptView }) {
  const more = moreLine(view);
  return (
    <ul className="vz-resume-prompt-list">
      {view.agents.map((agent) => (
        <li key={agent.paneId} data-pane-id={agent.paneId}>
          {agent.title ?? agent.engine} <span className="vz-muted">· {agent.workspaceName}</span>
        </li>
      ))}
      {more !== null ? <li className="vz-muted">{more}</li> : null}
    </ul>
  );
}
