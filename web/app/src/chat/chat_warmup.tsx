// The Chat screen in outline (the history, a chat's settings, a transcript
// short and long with Markdown, the composer), laid out once out of sight
// before the first chat opens: the web view loads and shapes the screen's
// fonts, styles and form controls the first time they are used, and the
// transcript's code (Markdown, the virtual list) runs cold the first time,
// which otherwise holds up the first chat opened after a start. Hidden from
// assistive technology, inert, sending no command, each part gone a frame
// later; what the tests and the screens look up by name (the chat view, its
// title, the panes, New chat) it does not carry, so nothing mistakes it for
// a chat.

import { type ReactNode, useMemo, useState } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

import { hiddenHolder } from "../shared/hidden_holder";
import { whenWarmupsFree } from "../shared/warmup_hold";
import { ChatItems, type TranscriptScroll } from "./ChatItems";
import type { ChatItem } from "./chat_types";

const kShortItems: ChatItem[] = [
  { id: "u", kind: "user", text: "What changed in the build?", streaming: false, createdAtUnixMs: 0, attachments: [] },
  {
    id: "a",
    kind: "assistant",
    text: [
      "Two things **changed**, one *slightly*:",
      "- the `cmake` presets\n- a [link](https://example.com)",
      "1. first\n2. second",
      "```sh\ncmake --build build -j 3\n```",
      "> Quoted 0123456789.",
    ].join("\n\n"),
    streaming: false,
    createdAtUnixMs: 0,
    attachments: [],
  },
  { id: "r", kind: "reasoning", text: "Looking at the presets.", streaming: false, createdAtUnixMs: 0, attachments: [] },
  {
    id: "o",
    kind: "command",
    text: "",
    title: "cmake --build build",
    status: "completed",
    exitCode: 0,
    streaming: false,
    createdAtUnixMs: 0,
    attachments: [],
  },
  { id: "e", kind: "error", text: "The engine stopped.", streaming: false, createdAtUnixMs: 0, attachments: [] },
];

// Long enough for the virtual list.
const kLongCount = 320;

const ignoreLink = () => {};

function Transcript({ items }: { items: readonly ChatItem[] }) {
  const [element, setElement] = useState<HTMLDivElement | null>(null);
  // Held at its start: nothing scrolls it.
  const scroll = useMemo<TranscriptScroll>(() => ({ element, following: () => false, follow: () => {} }), [element]);
  return (
    <div className="vz-chat-scroll" ref={setElement}>
      <ChatItems items={items} onOpenLink={ignoreLink} scroll={scroll} />
    </div>
  );
}

// As tall as a window's chat, so that the transcript has rows in view.
const kViewHeight = 640;

// A chat's view in outline, its engine's settings with the run mode unless
// `runSettings` is false (an Agent's chat); the Agent screen's outline
// holds one too.
export function ChatViewOutline({ items = kShortItems, runSettings = true }: { items?: readonly ChatItem[]; runSettings?: boolean }) {
  return (
    <section className="vz-chat-warmup-view" style={{ height: kViewHeight }}>
      <header className="vz-chat-header">
        <h1 className="vz-chat-warmup-title">
          Chat 0123456789
          <button type="button" className="vz-chat-title-edit">
            Rename
          </button>
        </h1>
        <div className="vz-chat-settings">
          <label>
            Engine{" "}
            <select defaultValue="claude">
              <option value="claude">Claude Code</option>
              <option value="codex">Codex (not installed)</option>
            </select>
          </label>
          {runSettings ? (
            <label>
              Mode{" "}
              <select defaultValue="readOnly">
                <option value="readOnly">Read only</option>
              </select>
            </label>
          ) : null}
          <label>
            <input type="checkbox" /> Plan first
          </label>
          <span className="vz-chat-usage">1,234 in · 567 out</span>
        </div>
      </header>
      <Transcript items={items} />
      <form className="vz-chat-composer">
        <textarea placeholder="Message the assistant (Enter sends, Shift+Enter starts a new line)" />
        <div className="vz-chat-composer-bar">
          <button type="submit">Send</button>
        </div>
      </form>
    </section>
  );
}

// The screen around a chat: the history, a chat's settings and composer.
function ScreenOutline() {
  return (
    <div className="vz-chat-screen">
      <aside className="vz-chat-side">
        <div className="vz-chat-tabs">
          <button type="button" aria-selected="true">
            History
          </button>
          <button type="button">Archive</button>
        </div>
        <ul className="vz-chat-history">
          <li className="vz-chat-history-row" aria-current="true">
            <button type="button" className="vz-chat-history-open">
              <span className="vz-chat-history-title">Chat 0123456789</span>
              <span className="vz-chat-history-detail">Claude Code · running</span>
            </button>
            <span className="vz-chat-history-actions">
              <button type="button">Beside</button>
              <button type="button">Rename</button>
            </span>
          </li>
        </ul>
      </aside>
      <div className="vz-chat-main">
        <ChatViewOutline items={kShortItems.slice(0, 1)} />
      </div>
    </div>
  );
}

const longItems = () =>
  Array.from({ length: kLongCount }, (_, index) => {
    const item = kShortItems[index % 2]!;
    return { ...item, id: `${item.id}-${index}` };
  });

// The outline comes in parts, each laid out in a task of its own a frame
// after the one before, so that a click meanwhile waits for one part at
// most: the first use of the screen's styles and controls, then of the
// transcript's Markdown, then of the virtual list.
export const kOutlineParts: (() => ReactNode)[] = [
  () => <ScreenOutline />,
  () => <ChatViewOutline items={kShortItems} />,
  () => <ChatViewOutline items={longItems()} />,
];

let started = false;
let shown = false;

// Lays the outline out once, beginning after the next frame, unless a chat
// has been shown by then (`markChatShown`): it has done the work itself.
// Each part waits, too, while the window draws what the user asked for
// (shared/warmup_hold.ts).
export function warmChatScreen(): void {
  afterPaint(() =>
    whenWarmupsFree(() => {
      if (started || shown) return;
      started = true;
      layOut(0);
    }),
  );
}

function layOut(part: number) {
  if (shown || part === kOutlineParts.length) return;
  const holder = hiddenHolder("vz-chat-warmup");
  const root = createRoot(holder);
  flushSync(() => root.render(kOutlineParts[part]!()));
  void holder.offsetHeight;
  afterPaint(() => {
    root.unmount();
    holder.remove();
    whenWarmupsFree(() => layOut(part + 1));
  });
}

export function markChatShown(): void {
  shown = true;
}

// Runs `run` once the next frame has been drawn.
function afterPaint(run: () => void): void {
  requestAnimationFrame(() => setTimeout(run, 0));
}
