// "Import from a profile folder…": the folder chooser, then the preview of
// what the import adds (the Agents by name) and leaves out, then the import
// itself, offered only when it would add something, and its report. The core keeps one preview at a time: a new pick drops the one
// shown, and a failed import asks for the folder again, as the core's
// sentence says.

import { useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import type { ImportApi, ImportPreview, ImportReport } from "./import_api";
import { count, counted, kSkipSentences, missingFiles, sourceOf, sourcesWithSkips } from "./report_text";

type Step =
  | { kind: "idle" }
  | { kind: "picking" }
  | { kind: "preview"; preview: ImportPreview }
  | { kind: "applying"; preview: ImportPreview }
  | { kind: "imported"; preview: ImportPreview }
  | { kind: "failed"; failure: Failure };

export function ProfileImport({ api }: { api: ImportApi }) {
  const [step, setStep] = useState<Step>({ kind: "idle" });
  const mounted = useMounted();

  const pick = async () => {
    setStep({ kind: "picking" });
    const picked = await api.pick();
    if (!mounted.current) return;
    if (!picked.ok) setStep({ kind: "failed", failure: picked.failure });
    else setStep(picked.value === null ? { kind: "idle" } : { kind: "preview", preview: picked.value });
  };
  const apply = async (preview: ImportPreview) => {
    setStep({ kind: "applying", preview });
    const applied = await api.apply(preview.previewId);
    if (!mounted.current) return;
    setStep(applied.ok ? { kind: "imported", preview: applied.value } : { kind: "failed", failure: applied.failure });
  };

  const busy = step.kind === "picking" || step.kind === "applying";
  return (
    <div className="vz-import-profile" aria-busy={busy}>
      <p className="vz-hint">
        Bring in the Agents, routines, chats and places of a profile folder copied from the Velmora Zenth Mac app.
        Nothing is added until you confirm, and the folder itself is only read.
      </p>
      <div className="vz-row">
        <button type="button" className="vz-button" disabled={busy} onClick={() => void pick()}>
          Import from a profile folder…
        </button>
        {step.kind === "picking" && <span className="vz-hint">Choose the folder in the window that opened.</span>}
      </div>
      {step.kind === "failed" && (
        <p className="vz-error" role="alert">
          {step.failure.message}
        </p>
      )}
      {(step.kind === "preview" || step.kind === "applying") && (
        <PreviewView preview={step.preview} applying={step.kind === "applying"} onImport={() => void apply(step.preview)} />
      )}
      {step.kind === "imported" && <ImportedView report={step.preview.report} places={step.preview.places} />}
    </div>
  );
}

// A preview or report that appears below the fold is brought into sight.
function useShown<T extends HTMLElement>() {
  const element = useRef<T>(null);
  useEffect(() => {
    element.current?.scrollIntoView?.({ block: "nearest" });
  }, []);
  return element;
}

function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

interface PreviewProps {
  preview: ImportPreview;
  applying: boolean;
  onImport(): void;
}

function PreviewView({ preview, applying, onImport }: PreviewProps) {
  const shown = useShown<HTMLElement>();
  if (preview.applied) {
    return (
      <section ref={shown} className="vz-import-preview" aria-label="Import preview">
        <p>This folder was imported already: importing it again would add nothing.</p>
        <Places places={preview.places} />
      </section>
    );
  }
  const missing = missingFiles(preview.report);
  const adds = addsAnything(preview.report);
  return (
    <section ref={shown} className="vz-import-preview" aria-label="Import preview">
      <h3>What the import adds</h3>
      <Added report={preview.report} />
      <AgentNames agents={preview.agents} />
      <Places places={preview.places} />
      <Skipped report={preview.report} />
      {missing.length > 0 && <p className="vz-hint">Not in the folder: {missing.join(", ")}.</p>}
      {adds ? (
        <button type="button" className="vz-button vz-primary" disabled={applying} onClick={onImport}>
          {applying ? "Importing…" : "Import"}
        </button>
      ) : (
        <p role="status">Nothing in this folder would be added, so there is nothing to import.</p>
      )}
    </section>
  );
}

// Whether applying the preview would add an Agent, a routine, a chat or a place.
function addsAnything(report: ImportReport): boolean {
  const rows = (["agents", "routines", "chats", "workspaces"] as const).reduce((sum, name) => sum + sourceOf(report, name).rowsImported, 0);
  return rows + report.implicitPlaceCount > 0;
}

function AgentNames({ agents }: { agents: ImportPreview["agents"] }) {
  if (agents.length === 0) return null;
  return (
    <ul className="vz-import-agents" aria-label="Agents">
      {agents.map((agent) => (
        <li key={agent.importId}>{agent.name}</li>
      ))}
    </ul>
  );
}

function ImportedView({ report, places }: { report: ImportReport; places: ImportPreview["places"] }) {
  const shown = useShown<HTMLElement>();
  return (
    <section ref={shown} className="vz-import-report" aria-label="Import report" role="status">
      <h3>Imported</h3>
      {report.disposition === "alreadyApplied" ? (
        <p>This folder was imported already; nothing more was added.</p>
      ) : (
        <>
          <Added report={report} />
          <Skipped report={report} />
        </>
      )}
      <Places places={places} />
    </section>
  );
}

function Added({ report }: { report: ImportReport }) {
  const paused = report.overdueRoutinesPaused;
  return (
    <ul className="vz-import-added" aria-label="Added">
      <li>{counted(sourceOf(report, "agents").rowsImported, "Agent", "Agents")}</li>
      <li>
        {counted(sourceOf(report, "routines").rowsImported, "routine", "routines")}
        {paused > 0 && ` (${counted(paused, "overdue routine", "overdue routines")} paused)`}
      </li>
      <li>{counted(sourceOf(report, "chats").rowsImported, "chat", "chats")}</li>
      <li>{counted(sourceOf(report, "workspaces").rowsImported + report.implicitPlaceCount, "place", "places")}</li>
    </ul>
  );
}

function Places({ places }: { places: ImportPreview["places"] }) {
  if (places.length === 0) return null;
  return (
    <ul className="vz-import-places" aria-label="Places">
      {places.map((place) => (
        <li key={place.importId}>{place.displayName}</li>
      ))}
    </ul>
  );
}

function Skipped({ report }: { report: ImportReport }) {
  const skipped = sourcesWithSkips(report);
  if (skipped.length === 0) return null;
  return (
    <div className="vz-import-skipped">
      <h4>Left out</h4>
      {skipped.map(({ name, label, file }) => {
        const source = sourceOf(report, name);
        return (
          <section key={name} aria-label={`${label} left out`}>
            <p>
              {source.outcome === "rejected" ? `${file} could not be used.` : `${label}: ${counted(source.rowsSkipped, "entry", "entries")} of ${count(source.rowsSeen)} left out.`}
            </p>
            <ul>
              {source.reasons.map(({ reason, count: times }) => (
                <li key={reason}>
                  {kSkipSentences[reason]} <span className="vz-hint">({counted(times, "time", "times")})</span>
                </li>
              ))}
            </ul>
          </section>
        );
      })}
    </div>
  );
}
