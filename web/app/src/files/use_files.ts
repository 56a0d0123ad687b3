// A Files pane's machine (files_reducer.ts) with the runner that calls the
// core for it and keeps the pane's drafts (drafts.ts). When the pane closes,
// what waits of the drafts is stored and the resource is let go.

import type { CommandClient } from "../bridge/command_client";
import { copyText } from "../shared/clipboard";
import { markAnswer } from "../shared/paint_mark";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { workTreeTouched } from "../shell/work_tree_signals";
import { Drafts } from "./drafts";
import { FilesCommands } from "./files_api";
import { type FilesEffect, type FilesEvent, type FilesState, reduceFiles, startFiles } from "./files_reducer";

// From a folder's listing to the frame that shows it.
export const kListPaint = "vz.files.listing-paint";

function filesRunner(client: CommandClient, workspaceId: string, resourceId: string): Runner<FilesEffect, FilesEvent> {
  const commands = new FilesCommands(client, workspaceId);
  let drafts: Drafts | null = null;
  let stopped = false;
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "ensure":
          void commands.ensure(resourceId).then((outcome) => dispatch({ kind: "ensured", outcome }));
          return;
        case "loadDrafts":
          drafts = new Drafts(commands, resourceId, (state) => dispatch({ kind: "draftsChanged", drafts: state }));
          void drafts.load();
          return;
        case "list": {
          const { entryId } = effect;
          void commands.list(resourceId, entryId).then((outcome) => {
            markAnswer(kListPaint);
            dispatch({ kind: "listed", entryId, outcome });
          });
          return;
        }
        case "resolve": {
          const { path } = effect;
          void commands.resolve(path).then((outcome) => dispatch({ kind: "resolved", path, outcome }));
          return;
        }
        case "copy":
          void copyText(effect.text).then((done) => dispatch({ kind: "copied", done }));
          return;
        case "readText": {
          const { opens, path, purpose } = effect;
          void commands.readText(effect.ref).then((outcome) =>
            // The draft as it is now: one typed a moment ago is not stored yet.
            dispatch({ kind: "textRead", opens, path, purpose, outcome, draft: purpose === "open" ? drafts?.draftOf(path) : undefined }),
          );
          return;
        }
        case "preview": {
          const { opens, otherwise } = effect;
          void commands.preview(effect.ref).then((outcome) => dispatch({ kind: "previewed", opens, otherwise, outcome }));
          return;
        }
        case "save": {
          const { opens, path } = effect;
          void commands.save(effect.ref, effect.base, effect.text).then((outcome) => {
            // The pane closed meanwhile: the file is saved all the same, so
            // its draft goes and the changes pane hears of it.
            if (stopped && outcome.ok) {
              drafts?.drop(path);
              workTreeTouched(workspaceId);
            }
            dispatch({ kind: "saved", opens, path, outcome });
          });
          return;
        }
        case "keepDraft":
          drafts?.keep(effect.path, effect.text, effect.base);
          return;
        case "dropDraft":
          drafts?.drop(effect.path);
          return;
        case "touched":
          workTreeTouched(workspaceId);
      }
    },
    stop() {
      stopped = true;
      drafts?.flush();
      void commands.close(resourceId);
    },
  };
}

export function useFiles(client: CommandClient, workspaceId: string, resourceId: string): [FilesState, Dispatch<FilesEvent>] {
  const [state, dispatch] = useMachine(reduceFiles, () => startFiles(resourceId), () => filesRunner(client, workspaceId, resourceId));
  return [state, dispatch];
}
