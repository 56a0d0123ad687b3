// The start-up question about agent panes whose conversations can be
// reopened: asked once per run, it lists the first of them with their
// total, and resumes them all or starts them all fresh; "always resume"
// stores the same preference as the Agent profile's switch, so the question
// is not asked again. Until it is answered, the core holds those panes'
// starts, which show as waiting.

import { useEffect, useState } from "react";

import * as c from "../bridge/check";
import type { CommandClient } from "../bridge/command_client";

// The core describes this reply to nobody yet; it is read here.
export const readResumePrompt = c.object({
  schemaVersion: c.integer(0, 65535),
  status: c.oneOf(["pending", "quiet"]),
  reason: c.string,
  agents: c.array(c.object({ paneId: c.string, engine: c.string, workspaceName: c.string }, { title: c.string })),
  total: c.integer(0, 4294967295),
});
export type ResumePromptView = c.Checked<typeof readResumePrompt>;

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

  useEffect(() => {
    let current = true;
    void client.callWith("resume_prompt_get", readResumePrompt, { request: { schemaVersion: v } }).then((read) => {
      if (current && read.ok) setView(read.value);
    });
    return () => {
      current = false;
    };
  }, [client]);

  if (view === null || view.status !== "pending") return null;
  const answer = async (choice: "resumeAll" | "startFresh") => {
    setBusy(true);
    const answered = await client.callWith("resume_prompt_answer", readResumePrompt, {
      request: { schemaVersion: v, choice, alwaysResume: always },
    });
    setBusy(false);
    // A lost answer leaves the question up, to be answered again.
    if (answered.ok) setView(answered.value);
    setFailure(answered.ok ? null : answered.failure.message);
  };
  const more = moreLine(view);

  return (
    <section className="vz-resume-prompt" role="dialog" aria-label="Resume agent conversations">
      <p>
        {view.total === 1 ? "One agent pane" : `${view.total.toLocaleString()} agent panes`} can pick up where{" "}
        {view.total === 1 ? "it" : "they"} left off.
      </p>
      <ul className="vz-resume-prompt-list">
        {view.agents.map((agent) => (
          <li key={agent.paneId} data-pane-id={agent.paneId}>
            {agent.title ?? agent.engine} <span className="vz-muted">· {agent.workspaceName}</span>
          </li>
        ))}
        {more !== null ? <li className="vz-muted">{more}</li> : null}
      </ul>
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
