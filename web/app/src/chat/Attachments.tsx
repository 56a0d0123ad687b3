// The files and folders that go with the next message: picked in the native
// dialog, pasted (images) or dropped on the composer, each removable before
// sending. The core copies each into a private snapshot when it is staged.

import { useCallback, useState } from "react";

import type { Failure } from "../bridge/failure";
import type { ChatApi } from "./chat_api";
import type { ChatAttachment } from "./chat_types";
import { FailureLine } from "./FailureLine";

export const kAttachmentLimits = "Files up to 10 MiB each, or one folder up to 32 MiB; up to 16 at a time.";

// Only the engines that run on this computer read attachments.
export function takesAttachments(provider: string): boolean {
  return provider === "claude" || provider === "codex";
}

export interface StagedAttachments {
  staged: ChatAttachment[];
  failure: Failure | null;
  pick(kind: "files" | "folder"): Promise<void>;
  paste(file: File): Promise<void>;
  drop(paths: string[]): Promise<void>;
  // Files were dropped whose paths the page was not given: those the shell
  // tells for the drop.
  dropTold(): Promise<void>;
  remove(resourceId: string): Promise<void>;
  // The message went out with them.
  sent(): void;
}

export function useStagedAttachments(api: ChatApi, threadId: string): StagedAttachments {
  const [staged, setStaged] = useState<ChatAttachment[]>([]);
  const [failure, setFailure] = useState<Failure | null>(null);
  const take = useCallback((outcome: { ok: true; value: ChatAttachment[] } | { ok: false; failure: Failure }) => {
    if (!outcome.ok) {
      setFailure(outcome.failure);
      return;
    }
    setFailure(null);
    setStaged((all) => [...all, ...outcome.value.filter((a) => !all.some((b) => b.resourceId === a.resourceId))]);
  }, []);
  return {
    staged,
    failure,
    pick: async (kind) => take(await api.pickAttachments(threadId, kind)),
    paste: async (file) => take(await api.stageBlob(threadId, file.name || "pasted-image", file.type, await base64Of(file))),
    drop: async (paths) => take(await api.stageDropped(threadId, paths)),
    dropTold: async () => {
      const paths = await api.fileDrops.take();
      if (paths !== null) take(await api.stageDropped(threadId, paths));
    },
    remove: async (resourceId) => {
      const outcome = await api.releaseAttachment(threadId, resourceId);
      if (!outcome.ok) {
        setFailure(outcome.failure);
        return;
      }
      setFailure(null);
      setStaged((all) => all.filter((a) => a.resourceId !== resourceId));
    },
    sent: () => setStaged([]),
  };
}

async function base64Of(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = "";
  for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(text);
}

// Whether a drop carries files (or what names them), not only text.
export function carriesFiles(types: readonly string[]): boolean {
  return types.includes("Files") || types.includes("text/uri-list");
}

// The local paths of a drop, from its URI list (file:// entries only).
export function droppedPaths(uriList: string): string[] {
  return uriList
    .split(/\r?\n/)
    .filter((line) => line.startsWith("file://"))
    .flatMap((line) => {
      try {
        const url = new URL(line.trim());
        return url.hostname === "" || url.hostname === "localhost" ? [decodeURIComponent(url.pathname)] : [];
      } catch {
        return [];
      }
    });
}

export function AttachmentBar({ attachments }: { attachments: StagedAttachments }) {
  return (
    <div className="vz-chat-attach" role="group" aria-label="Attachments">
      <button type="button" onClick={() => void attachments.pick("files")}>
        Attach files
      </button>
      <button type="button" onClick={() => void attachments.pick("folder")}>
        Attach folder
      </button>
      <span className="vz-muted">{kAttachmentLimits}</span>
      {attachments.staged.length > 0 ? (
        <ul className="vz-chat-staged" aria-label="Staged attachments">
          {attachments.staged.map((a) => (
            <li key={a.resourceId}>
              {a.displayName}
              {a.isDirectory ? "/" : ""}
              <button type="button" aria-label={`Remove ${a.displayName}`} onClick={() => void attachments.remove(a.resourceId)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {attachments.failure ? <FailureLine failure={attachments.failure} /> : null}
    </div>
  );
}
