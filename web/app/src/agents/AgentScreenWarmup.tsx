// The open Agent's screen in outline, with a chat's transcript, settings
// and composer, laid out once out of sight when the Agents screen first
// shows: the web view loads and shapes the screen's fonts, styles and form
// controls the first time they are used, and the transcript's Markdown
// runs cold the first time, which otherwise holds up the first Agent opened
// by tens of milliseconds. It is hidden from assistive technology and inert,
// and gone a frame later.

import { ChatItems, type TranscriptScroll } from "../chat/ChatItems";
import type { ChatItem } from "../chat/chat_types";
import { AgentAvatarMark } from "./AgentAvatarMark";

const kSampleTitles = ["New chat", "Chat 0123456789", "Research notes", "Plan the work"];

const kSampleItems: ChatItem[] = [
  { id: "u", kind: "user", text: "What changed in the build?", streaming: false, createdAtUnixMs: 0, attachments: [] },
  {
    id: "a",
    kind: "assistant",
    text: [
      "Two things **changed**:",
      "- the `cmake` presets\n- a [link](https://example.com)",
      "```sh\ncmake --build build -j 3\n```",
      "> Quoted 0123456789.",
    ].join("\n\n"),
    streaming: false,
    createdAtUnixMs: 0,
    attachments: [],
  },
];
const kNoScroll: TranscriptScroll = { element: null, following: () => false, follow: () => {} };
const ignoreLink = () => {};

export function AgentScreenWarmup() {
  return (
    <div className="vz-agents-warmup" aria-hidden="true" inert>
      <div className="vz-agents-detail">
        <div className="vz-agents-detail-head">
          <AgentAvatarMark avatar={undefined} name="Agent" />
          <div className="vz-agents-detail-names">
            <h1 className="vz-agents-detail-title">Agent 0123456789</h1>
            <p className="vz-muted">Claude Code · Answers questions</p>
          </div>
          <div className="vz-chat-tabs">
            <button type="button" aria-selected="true">
              Chats
            </button>
            <button type="button">Memory and skills</button>
          </div>
        </div>
        <div className="vz-agents-detail-body">
          <div className="vz-agents-chats">
            <div className="vz-agents-chat-bar">
              <div className="vz-agents-chat-strip">
                {kSampleTitles.map((title, index) => (
                  <button key={title} type="button" className="vz-agents-chat-tab" aria-selected={index === 0}>
                    {title}
                  </button>
                ))}
              </div>
              <button type="button" className="vz-agents-chat-new">
                +
              </button>
            </div>
            <div className="vz-agents-chat-actions">
              <button type="button">Archive chat</button>
              <button type="button">Delete chat</button>
            </div>
            <div className="vz-agents-chat-open">
              <section className="vz-chat-view">
                <header className="vz-chat-header">
                  <h1 className="vz-chat-title">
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
                    <label>
                      <input type="checkbox" /> Plan first
                    </label>
                  </div>
                </header>
                <div className="vz-chat-scroll">
                  <ChatItems items={kSampleItems} onOpenLink={ignoreLink} scroll={kNoScroll} />
                </div>
                <form className="vz-chat-composer">
                  <textarea placeholder="Message the assistant (Enter sends, Shift+Enter starts a new line)" />
                  <div className="vz-chat-composer-bar">
                    <button type="button">Send</button>
                  </div>
                </form>
              </section>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
