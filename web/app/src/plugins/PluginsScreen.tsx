// The Plugins screen: every plugin in catalog order with its state, and the
// buttons that connect, cancel and disconnect it. Keys and sign-ins are
// finished in the system browser the core opens; the window never sees a
// credential. The list is read again every second while an attempt runs.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import { PluginRow } from "./PluginRow";
import { type PluginAction, type PluginConnection, type PluginId, kCancelledSentence, pluginsApi } from "./plugins_api";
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

interface Props {
  client: CommandClient;
}

export default function PluginsScreen({ client }: Props) {
  const api = useRef(pluginsApi(client)).current;
  const [list, setList] = useState<PluginConnection[] | null>(null);
  const [listFailure, setListFailure] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [pending, setPending] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    const outcome = await api.list();
    if (outcome.ok) {
      markRead();
      setList(outcome.value);
      setListFailure(null);
    } else {
      setListFailure(outcome.failure.message);
    }
  }, [api]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  useFirstPaintMark(list !== null);
  const connecting = list?.some((entry) => entry.state === "connecting") ?? false;
  useEffect(() => {
    if (!connecting) return;
    const timer = setInterval(() => void refresh(), kPollMs);
    return () => clearInterval(timer);
  }, [connecting, refresh]);

  const act = async (id: PluginId, action: PluginAction) => {
    setPending(id);
    setNotice(null);
    const outcome = await api.act(id, action);
    setPending(null);
    const kept = action === "disconnect" && !outcome.ok && outcome.failure.message === kCancelledSentence;
    if (!outcome.ok && !kept) setNotice(outcome.failure.message);
    await refresh();
  };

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
          <button type="button" onClick={() => void refresh()}>
            Retry
          </button>
        </p>
      )}
      {list === null ? (
        listFailure === null && <p className="vz-loading">Loading plugins…</p>
      ) : (
        <ul className="vz-plugin-list">
          {list.map((entry) => (
            <PluginRow key={entry.id} entry={entry} busy={pending === entry.id} onAct={(action) => void act(entry.id, action)} />
          ))}
        </ul>
      )}
    </section>
  );
}
