// A Files pane: the workspace's folder bound under the pane's resource id
// (the one the saved layout keeps, so the pane binds again after a restart),
// its tree, the opened file, the unsaved drafts kept from before, and the
// file of the link its view hands it, at the link's line. The resource is
// let go when the pane closes.

import { useEffect } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Dispatch } from "../shared/screen_machine";
import type { OpenedLink } from "../shell/file_links";
import { pathKey } from "./drafts";
import { FileTree } from "./FileTree";
import type { FilesEvent, FilesState } from "./files_reducer";
import { FileView } from "./FileView";
import { useFiles } from "./use_files";
import "./files.css";

interface Props {
  client: CommandClient;
  workspaceId: string;
  resourceId: string;
  // The file link to open; a new one each time one is followed.
  link?: OpenedLink | null;
}

export interface FilesProps {
  state: FilesState;
  dispatch: Dispatch<FilesEvent>;
}

export function FilesPane(props: Props) {
  // Another resource is another pane's.
  return <BoundPane key={`${props.workspaceId}:${props.resourceId}`} {...props} />;
}

function BoundPane({ client, workspaceId, resourceId, link = null }: Props) {
  const [state, dispatch] = useFiles(client, workspaceId, resourceId);
  const { rootId, failure, opened } = state;

  useEffect(() => {
    if (link === null) return;
    const path = link.relativePath.split("/");
    dispatch({ kind: "open", opened: { ref: { resourceId: link.resourceId, entryId: link.entryId }, path, at: { line: link.line, column: link.column } } });
  }, [link, dispatch]);

  return (
    <div className="vz-files" data-resource-id={resourceId}>
      <div className="vz-files-side">
        {failure !== null ? (
          <p className="vz-files-failure" role="alert">
            {failure}
          </p>
        ) : null}
        <DraftsOffer state={state} dispatch={dispatch} />
        {rootId !== null ? (
          <FileTree tree={state.tree} resourceId={resourceId} rootId={rootId} openedId={opened?.ref.entryId ?? null} dispatch={dispatch} />
        ) : failure === null ? (
          <p className="vz-loading">Opening the files…</p>
        ) : null}
      </div>
      <div className="vz-files-main">
        {opened !== null ? <FileView key={`${opened.ref.resourceId}:${opened.ref.entryId}`} state={state} dispatch={dispatch} opened={opened} /> : <NoFile />}
      </div>
    </div>
  );
}

function NoFile() {
  return <p className="vz-empty">Choose a file to open it.</p>;
}

// The drafts kept from before, to open again; stored drafts this build
// cannot read are shown with the core's sentence and can be copied out.
function DraftsOffer({ state: { drafts, opened, copied }, dispatch }: FilesProps) {
  if (drafts === null) return null;
  if (drafts.readOnly) {
    return (
      <div className="vz-files-drafts" role="alert">
        <p>{drafts.recoveryMessage}</p>
        {drafts.entries.length > 0 ? (
          <button type="button" className="vz-button" onClick={() => dispatch({ kind: "copyDrafts" })}>
            Copy the drafts
          </button>
        ) : null}
        {copied !== null ? <p role="status">{copied}</p> : null}
      </div>
    );
  }
  const others = drafts.entries.filter((entry) => opened === null || pathKey(entry.path) !== pathKey(opened.path));
  return (
    <>
      {drafts.failure !== null ? (
        <p className="vz-files-failure" role="alert">
          {drafts.failure}
        </p>
      ) : null}
      {others.length > 0 ? (
        <div className="vz-files-drafts" aria-label="Unsaved drafts">
          <p>Unsaved drafts:</p>
          <ul>
            {others.map((entry) => (
              <li key={pathKey(entry.path)}>
                <button type="button" className="vz-link" data-draft={pathKey(entry.path)} onClick={() => dispatch({ kind: "openDraft", path: entry.path })}>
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
