// A Files pane: the workspace's folder bound under the pane's resource id
// (the one the saved layout keeps, so the pane binds again after a restart),
// its tree, the opened file, the unsaved drafts kept from before, and the
// file of the link its view hands it, at the link's line. The resource is
// let go when the pane closes.

import { useEffect, useMemo, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { copyText } from "../shared/clipboard";
import type { OpenedLink } from "../shell/file_links";
import { Drafts, type DraftsState, pathKey } from "./drafts";
import { FileTree } from "./FileTree";
import { FilesCommands } from "./files_api";
import { FileView, type Opened } from "./FileView";
import "./files.css";

interface Props {
  client: CommandClient;
  workspaceId: string;
  resourceId: string;
  // The file link to open; a new one each time one is followed.
  link?: OpenedLink | null;
}

export function FilesPane({ client, workspaceId, resourceId, link = null }: Props) {
  const commands = useMemo(() => new FilesCommands(client, workspaceId), [client, workspaceId]);
  const [rootId, setRootId] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [opened, setOpened] = useState<Opened | null>(null);
  const [draftsState, setDraftsState] = useState<DraftsState | null>(null);
  const drafts = useMemo(() => new Drafts(commands, resourceId, setDraftsState), [commands, resourceId]);

  useEffect(() => {
    let current = true;
    void commands.ensure(resourceId).then((outcome) => {
      if (!current) return;
      if (outcome.ok) setRootId(outcome.value.root.entryId);
      else setFailure(outcome.failure.message);
    });
    void drafts.load();
    return () => {
      current = false;
      drafts.flush();
      void commands.close(resourceId);
    };
  }, [commands, drafts, resourceId]);

  useEffect(() => {
    if (link === null) return;
    setOpened({ ref: { resourceId: link.resourceId, entryId: link.entryId }, path: link.relativePath.split("/"), at: { line: link.line, column: link.column } });
  }, [link]);

  const openDraft = async (path: string[]) => {
    const outcome = await commands.resolve(path);
    if (outcome.ok) setOpened({ ref: outcome.value, path });
    else setFailure(outcome.failure.message);
  };

  return (
    <div className="vz-files" data-resource-id={resourceId}>
      <div className="vz-files-side">
        {failure !== null ? (
          <p className="vz-files-failure" role="alert">
            {failure}
          </p>
        ) : null}
        <DraftsOffer state={draftsState} opened={opened} onOpen={(path) => void openDraft(path)} />
        {rootId !== null ? (
          <FileTree
            commands={commands}
            resourceId={resourceId}
            rootId={rootId}
            openedId={opened?.ref.entryId ?? null}
            onOpen={(entry, path) => setOpened({ ref: { resourceId, entryId: entry.entryId }, path })}
          />
        ) : failure === null ? (
          <p className="vz-loading">Opening the files…</p>
        ) : null}
      </div>
      <div className="vz-files-main">
        {opened !== null ? <FileView key={`${opened.ref.resourceId}:${opened.ref.entryId}`} commands={commands} drafts={drafts} opened={opened} /> : <NoFile />}
      </div>
    </div>
  );
}

function NoFile() {
  return <p className="vz-empty">Choose a file to open it.</p>;
}

// The drafts kept from before, to open again; stored drafts this build
// cannot read are shown with the core's sentence and can be copied out.
function DraftsOffer({ state, opened, onOpen }: { state: DraftsState | null; opened: Opened | null; onOpen(path: string[]): void }) {
  const [copied, setCopied] = useState<string | null>(null);
  if (state === null) return null;
  if (state.readOnly) {
    return (
      <div className="vz-files-drafts" role="alert">
        <p>{state.recoveryMessage}</p>
        {state.entries.length > 0 ? (
          <button
            type="button"
            className="vz-button"
            onClick={() =>
              void copyText(state.entries.map((entry) => `${pathKey(entry.path)}\n${entry.draftText ?? ""}`).join("\n\n")).then((done) =>
                setCopied(done ? "The drafts are on the clipboard." : "The drafts could not be put on the clipboard."),
              )
            }
          >
            Copy the drafts
          </button>
        ) : null}
        {copied !== null ? <p role="status">{copied}</p> : null}
      </div>
    );
  }
  const others = state.entries.filter((entry) => opened === null || pathKey(entry.path) !== pathKey(opened.path));
  return (
    <>
      {state.failure !== null ? (
        <p className="vz-files-failure" role="alert">
          {state.failure}
        </p>
      ) : null}
      {others.length > 0 ? (
        <div className="vz-files-drafts" aria-label="Unsaved drafts">
          <p>Unsaved drafts:</p>
          <ul>
            {others.map((entry) => (
              <li key={pathKey(entry.path)}>
                <button type="button" className="vz-link" data-draft={pathKey(entry.path)} onClick={() => onOpen(entry.path)}>
                  {pathKey(entry.path)}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </>
  );
}
