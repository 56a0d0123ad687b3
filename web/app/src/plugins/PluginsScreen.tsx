// The Plugins screen: every plugin in catalog order with its state, and the
// buttons that connect, cancel and disconnect it. Keys and sign-ins are
// finished in the system browser the core opens; the window never sees a
// credential. The list is read again every second while an attempt runs
// (plugins_reducer.ts).

import { useCallback, useEffect, useLayoutEffect } from "react";

import type { CommandClient } from "../bridge/command_client";
import { type Runner, useMachine } from "../shared/screen_machine";
import { PluginRow } from "./PluginRow";
import { type PluginsEffect, type PluginsEvent, reducePlugins, startPlugins } from "./plugins_reducer";
import { pluginsApi } from "./plugins_api";
import "./plugins.css";

export const kPollMs = 1000;
// The page's own marks (tests/e2e/measure_plugins.mjs reads them): the
// latest list answer; its first one to the rows in the page (the script
// time of drawing them, before layout) and to the frame that shows them.
const kListRead = "vz.plugins.read";
const kListDrawn = "vz.plugins.drawn";
const kListPainted = "vz.plugins.painted";

function markRead() {
  performance.clearMarks(kListRead);
  performance.mark(kListRead);
}

function useFirstPaintMark(shown: boolean) {
  useLayoutEffect(() => {
    if (!shown || performance.getEntriesByName(kListDrawn).length > 0) return;
    performance.mark(kListDrawn);
    performance.measure("vz.plugins.first-draw", kListRead, kListDrawn);
  }, [shown]);
  useEffect(() => {
    if (!shown || performance.getEntriesByName(kListPainted).length > 0) return;
    requestAnimationFrame(() => {
      performance.mark(kListPainted);
      performance.measure("vz.plugins.first-paint", kListRead, kListPainted);
    });
  }, [shown]);
}

// Calls the core and keeps the poll's timer.
function pluginsRunner(client: CommandClient): Runner<PluginsEffect, PluginsEvent> {
  const api = pluginsApi(client);
  let timer: ReturnType<typeof setInterval> | null = null;
  const stopPoll = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "read":
          void api.list().then((outcome) => {
            if (outcome.ok) markRead();
            dispatch({ kind: "read", outcome });
          });
          return;
        case "act":
          void api.act(effect.id, effect.action).then((outcome) => dispatch({ kind: "acted", action: effect.action, outcome }));
          return;
        case "poll":
          stopPoll();
          if (effect.on) timer = setInterval(() => dispatch({ kind: "tick" }), kPollMs);
      }
    },
    stop: stopPoll,
  };
}

interface Props {
  client: CommandClient;
}

export default function PluginsScreen({ client }: Props) {
  const [{ list, listFailure, notice, pending }, dispatch] = useMachine(reducePlugins, startPlugins, () => pluginsRunner(client));
  useFirstPaintMark(list !== null);
  const retry = useCallback(() => dispatch({ kind: "retry" }), [dispatch]);

  return (
    <section className="vz-page vz-plugins" aria-label="Plugins">
      <h1>Plugins</h1>
      {notice !== null && (
        <p className="vz-plugins-notice" role="alert">
          {notice}
        </p>
      )}
      {listFailure !== null && (
        <p className="vz-plugins-notice" role="alert">
          {listFailure}{" "}
          <button type="button" onClick={retry}>
            Retry
          </button>
        </p>
      )}
      {list === null ? (
        listFailure === null && <p className="vz-loading">Loading plugins…</p>
      ) : (
        <ul className="vz-plugin-list">
          {list.map((entry) => (
            <PluginRow key={entry.id} entry={entry} busy={pending === entry.id} onAct={(action) => dispatch({ kind: "act", id: entry.id, action })} />
          ))}
        </ul>
      )}
    </section>
  );
}
