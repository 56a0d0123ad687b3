// The chat screen's side panels besides the history: the archive shelf,
// transcript search and the chats running now.

import { useEffect, useRef, useState } from "react";

import { Square } from "lucide-react";

import type { Failure } from "../bridge/failure";
import type { ChatApi } from "./chat_api";
import type { ChatCopies } from "./chat_copies";
import type { ChatRuns } from "./chat_runs";
import { knownTitleSources, newestTitle, shownTitle, useTitleChanges } from "./chat_titles";
import type { ArchivedChat, LiveChatRun, SearchPage } from "./chat_types";
import { providerLabels } from "./chat_types";
import { FailureLine } from "./FailureLine";
import { daysLeft } from "./history_order";
import { markMatches, markdownAsText } from "./plain_text";

export function ArchiveShelf({ api, onRestored }: { api: ChatApi; onRestored(id: string): void }) {
  const [entries, setEntries] = useState<ArchivedChat[] | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);

  const load = async () => {
    const outcome = await api.archived();
    if (outcome.ok) setEntries(outcome.value);
    setFailure(outcome.ok ? null : outcome.failure);
  };
  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);

  const act = async (call: () => Promise<{ ok: boolean; failure?: Failure }>, after?: () => void) => {
    const outcome = await call();
    if (!outcome.ok) {
      setFailure(outcome.failure ?? null);
      return;
    }
    setConfirming(null);
    after?.();
    await load();
  };

  return (
    <section className="vz-chat-panel" aria-label="Archive">
      {failure ? <FailureLine failure={failure} onReload={() => void load()} /> : null}
      {entries === null ? null : entries.length === 0 ? (
        <p className="vz-empty">No archived chats.</p>
      ) : (
        <ul className="vz-chat-history" aria-label="Archived chats">
          {entries.map((entry) => (
            <ArchivedRow
              key={entry.id}
              entry={entry}
              confirming={confirming === entry.id}
              onConfirming={(on) => setConfirming(on ? entry.id : null)}
              onRestore={() => void act(() => api.restore(entry.id, entry.revision), () => onRestored(entry.id))}
              onPurge={() => void act(() => api.purge(entry.id, entry.revision))}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

function daysLeftText(days: number): string {
  if (days === 0) return "Purged today";
  return days === 1 ? "1 day left" : `${days} days left`;
}

function newRequestId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Searches the general chats, or with `profileId` one Agent's chats; only
// hits of that scope open here.
// A hit opens with the query it was found by, so the chat can show the item
// it came from.
export function TranscriptSearch({
  api,
  onOpen,
  profileId,
}: {
  api: ChatApi;
  onOpen(id: string, query: string): void;
  profileId?: string;
}) {
  const [query, setQuery] = useState("");
  const { pages, searched, failure, searching, search } = useTranscriptSearch(api);

  const results = pages.flatMap((page) => page.results);
  const last = pages.at(-1);
  const omitted = pages.reduce((sum, page) => sum + page.omittedOversized, 0);
  return (
    <section className="vz-chat-panel" aria-label="Search">
      <form
        className="vz-chat-search"
        onSubmit={(event) => {
          event.preventDefault();
          if (query.trim()) void search(query, null, []);
        }}
      >
        <input aria-label="Search chats" type="search" value={query} placeholder="Search chats"
          onChange={(event) => setQuery(event.target.value)} />
        <button type="submit" disabled={!query.trim()}>
          Search
        </button>
      </form>
      {searching ? <p className="vz-loading">Searching…</p> : null}
      {failure ? <FailureLine failure={failure} /> : null}
      {pages.length > 0 && results.length === 0 ? <p className="vz-empty">No chat mentions that.</p> : null}
      <SearchHits results={results} searched={searched} profileId={profileId} onOpen={onOpen} />
      {omitted > 0 ? <p className="vz-muted">{omitted} very large chats were not searched.</p> : null}
      {last?.nextCursor ? (
        <button type="button" onClick={() => void search(query, last.nextCursor!, pages)}>
          More results
        </button>
      ) : null}
    </section>
  );
}

interface ArchivedRowProps {
  entry: ArchivedChat;
  confirming: boolean;
  onConfirming(confirming: boolean): void;
  onRestore(): void;
  onPurge(): void;
}

// An archived chat with its days left, Restore and Purge (which asks first).
function ArchivedRow({ entry, confirming, onConfirming, onRestore, onPurge }: ArchivedRowProps) {
  return (
    <li className="vz-chat-history-row" data-chat-id={entry.id}>
      <span className="vz-chat-history-title">{entry.title}</span>
      <span className="vz-chat-history-detail">{daysLeftText(daysLeft(entry.expiresAtUnixMs, Date.now()))}</span>
      <span className="vz-chat-history-actions">
        <button type="button" aria-label={`Restore ${entry.title}`} onClick={onRestore}>
          Restore
        </button>
        <button type="button" aria-label={`Purge ${entry.title}`} onClick={() => onConfirming(true)}>
          Purge
        </button>
      </span>
      {confirming ? (
        <span className="vz-chat-confirm" role="group" aria-label="Confirm purge">
          Purge “{entry.title}” now? It cannot be restored afterwards.{" "}
          <button type="button" onClick={onPurge}>
            Purge chat
          </button>
          <button type="button" onClick={() => onConfirming(false)}>
            Keep
          </button>
        </span>
      ) : null}
    </li>
  );
}

// One search at a time: a new one cancels the one in flight, whose answer
// is then dropped. More results add a page to those shown.
function useTranscriptSearch(api: ChatApi) {
  const [pages, setPages] = useState<SearchPage[]>([]);
  // The query the shown results answer, whose words the snippets mark.
  const [searched, setSearched] = useState("");
  const [failure, setFailure] = useState<Failure | null>(null);
  const [searching, setSearching] = useState(false);
  // The search in flight; a new query cancels it.
  const pending = useRef<string | null>(null);

  const search = async (text: string, afterId: string | null, previous: SearchPage[]) => {
    if (pending.current !== null) void api.cancelSearch(pending.current);
    const requestId = newRequestId();
    pending.current = requestId;
    setSearching(true);
    const outcome = await api.search(requestId, text, afterId);
    if (pending.current !== requestId) return;
    pending.current = null;
    setSearching(false);
    if (!outcome.ok) {
      setFailure(outcome.failure);
      return;
    }
    setFailure(null);
    if (!outcome.value.cancelled) {
      setPages([...previous, outcome.value]);
      setSearched(text);
    }
  };
  return { pages, searched, failure, searching, search };
}

type SearchHit = SearchPage["results"][number];

function SearchHits({ results, searched, profileId, onOpen }: { results: SearchHit[]; searched: string; profileId?: string; onOpen(id: string, query: string): void }) {
  return (
    <ul className="vz-chat-history" aria-label="Search results">
      {results.map((hit) => (
        <li key={hit.id} className="vz-chat-history-row">
          <button type="button" className="vz-chat-history-open" disabled={(hit.profileId ?? undefined) !== profileId}
            onClick={() => onOpen(hit.id, searched)}>
            <span className="vz-chat-history-title">{shownTitle(hit.title)}</span>
            <Snippet text={hit.snippet} query={searched} />
          </button>
        </li>
      ))}
    </ul>
  );
}

// A snippet of a transcript as text, the searched words marked.
function Snippet({ text, query }: { text: string; query: string }) {
  return (
    <span className="vz-chat-snippet">
      {markMatches(markdownAsText(text), query).map((piece, index) =>
        piece.match ? <mark key={index}>{piece.text}</mark> : piece.text,
      )}
    </span>
  );
}

interface RunningProps {
  api: ChatApi;
  runs: ChatRuns;
  copies: ChatCopies;
  onOpen(id: string): void;
}

export function RunningChats({ api, runs, copies, onOpen }: RunningProps) {
  useTitleChanges(runs, copies);
  const [list, setList] = useState<LiveChatRun[]>([]);
  const [failure, setFailure] = useState<Failure | null>(null);

  useEffect(() => {
    let current = true;
    const refresh = async () => {
      const outcome = await api.liveRuns();
      if (!current) return;
      if (outcome.ok) setList(outcome.value);
      setFailure(outcome.ok ? null : outcome.failure);
    };
    void refresh();
    // The core's list changes when a turn this window follows starts or ends.
    let known = runs.running().length;
    const stop = runs.onAny(() => {
      const now = runs.running().length;
      if (now !== known) {
        known = now;
        void refresh();
      }
    });
    return () => {
      current = false;
      stop();
    };
  }, [api, runs]);

  if (list.length === 0 && failure === null) return null;
  return (
    <section className="vz-chat-panel" aria-label="Running chats">
      <h2 className="vz-section-title">Running now</h2>
      {failure ? <FailureLine failure={failure} /> : null}
      <ul className="vz-chat-history" aria-label="Running">
        {list.map((run) => (
          <RunningRow key={run.threadId} api={api} runs={runs} copies={copies} run={run} onOpen={onOpen} />
        ))}
      </ul>
    </section>
  );
}

function RunningRow({ api, runs, copies, run, onOpen }: RunningProps & { run: LiveChatRun }) {
  const followed = runs.turn(run.threadId);
  const title = newestTitle(knownTitleSources(runs, copies, run.threadId)) ?? shownTitle(run.title);
  return (
    <li className="vz-chat-history-row" data-chat-id={run.threadId}>
      <button type="button" className="vz-chat-history-open" onClick={() => onOpen(run.threadId)}>
        <span className="vz-chat-history-title">{title}</span>
        <span className="vz-chat-history-detail">
          {providerLabels[run.provider === "claude-code" ? "claude" : run.provider === "open-code" ? "opencode" : run.provider] ??
            run.provider}
          {run.needsYou ? " · needs you" : ""}
          {run.line ? ` · ${markdownAsText(run.line)}` : ""}
        </span>
      </button>
      {followed && followed.ended === null ? (
        <button type="button" className="vz-icon-action" aria-label={`Stop ${title}`} title="Stop"
          onClick={() => void api.cancel(run.threadId, followed.runId)}>
          <Square aria-hidden />
        </button>
      ) : null}
    </li>
  );
}
