// Import from Vocalyn: a preview of what Vocalyn's files hold (vocabulary,
// history on request, skipped entries, whether preferences were found),
// then Import. The core keeps a preview for ten minutes; the screen counts
// them from the moment it asked, so it never offers an Import the core
// would refuse, and says when the preview has expired.

import { useEffect, useState } from "react";

import type { ReplyOf } from "@vz/commands";

import type { DictationApi } from "../voice/voice_api";

export const kPreviewLifetimeMs = 10 * 60 * 1000;
export const kExpiredSentence = "This preview expired after ten minutes. Preview again to import.";

type Preview = ReplyOf<"preview_vocalyn_import">;
type Outcome = ReplyOf<"apply_vocalyn_import">;

type Step =
  | { step: "idle" }
  | { step: "previewing" }
  | { step: "previewed"; preview: Preview; expiresAt: number; expired: boolean; importing: boolean }
  | { step: "imported"; outcome: Outcome };

export function VocalynImport({ api }: { api: DictationApi }) {
  const [includeHistory, setIncludeHistory] = useState(false);
  const [step, setStep] = useState<Step>({ step: "idle" });
  const [message, setMessage] = useState<string | null>(null);
  const previewId = step.step === "previewed" ? step.preview.previewId : null;
  const expiresAt = step.step === "previewed" ? step.expiresAt : 0;

  useEffect(() => {
    if (previewId === null) return;
    const timer = setTimeout(
      () => setStep((now) => (now.step === "previewed" && now.preview.previewId === previewId ? { ...now, expired: true } : now)),
      Math.max(0, expiresAt - Date.now()),
    );
    return () => clearTimeout(timer);
  }, [previewId, expiresAt]);

  const preview = async () => {
    setMessage(null);
    setStep({ step: "previewing" });
    const expiresAt = Date.now() + kPreviewLifetimeMs;
    const read = await api.previewVocalyn(includeHistory);
    if (!read.ok) {
      setMessage(read.failure.message);
      return setStep({ step: "idle" });
    }
    setStep({ step: "previewed", preview: read.value, expiresAt, expired: false, importing: false });
  };
  const apply = async (shown: Extract<Step, { step: "previewed" }>) => {
    setMessage(null);
    setStep({ ...shown, importing: true });
    const applied = await api.applyVocalyn(shown.preview.previewId);
    if (applied.ok) return setStep({ step: "imported", outcome: applied.value });
    setMessage(applied.failure.message);
    setStep((now) => (now.step === "previewed" ? { ...now, importing: false } : now));
  };

  return (
    <section className="vz-vocalyn" aria-label="Import from Vocalyn">
      <h3 className="vz-section-title">Import from Vocalyn</h3>
      <label className="vz-check">
        <input type="checkbox" checked={includeHistory} onChange={(e) => setIncludeHistory(e.target.checked)} />
        Include dictation history
      </label>
      <button type="button" className="vz-button" disabled={step.step === "previewing"} onClick={() => void preview()}>
        Preview Vocalyn data
      </button>
      {step.step === "previewed" ? <PreviewLines shown={step} onImport={() => void apply(step)} /> : null}
      {step.step === "imported" ? <p role="status">{outcomeSentence(step.outcome)}</p> : null}
      {message !== null ? (
        <p className="vz-error" role="alert">
          {message}
        </p>
      ) : null}
    </section>
  );
}

function PreviewLines({ shown, onImport }: { shown: Extract<Step, { step: "previewed" }>; onImport(): void }) {
  const { preview } = shown;
  if (!preview.sourceFound) return <p role="status">No Vocalyn data was found on this computer.</p>;
  return (
    <div className="vz-vocalyn-preview">
      <ul aria-label="Vocalyn preview">
        <li>{`Vocabulary: ${preview.vocabularyCount}`}</li>
        {preview.historyCount !== undefined ? <li>{`History: ${preview.historyCount}`}</li> : null}
        <li>{`Skipped: ${preview.skippedCount}`}</li>
        <li>{preview.hasPreferences ? "Preferences found" : "No preferences found"}</li>
      </ul>
      {shown.expired ? (
        <p className="vz-hint" role="status">
          {kExpiredSentence}
        </p>
      ) : preview.hasImportableData ? (
        <button type="button" className="vz-button" disabled={shown.importing} onClick={onImport}>
          Import
        </button>
      ) : (
        <p className="vz-hint">There is nothing to import.</p>
      )}
    </div>
  );
}

function outcomeSentence(outcome: Outcome): string {
  if (!outcome.didWrite) return "Everything in Vocalyn was already imported.";
  const history = outcome.historyIncluded ? `; history: ${outcome.historyAdded} added, ${outcome.historyUpdated} updated` : "";
  return `Imported from Vocalyn. Vocabulary: ${outcome.vocabularyAdded} added, ${outcome.vocabularyUpdated} updated${history}.`;
}
