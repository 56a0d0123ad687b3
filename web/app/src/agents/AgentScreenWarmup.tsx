// The open Agent's screen in outline, with a chat's transcript, settings
// and composer, laid out once out of sight when the Agents screen first
// shows: the web view loads and shapes the screen's fonts, styles and form
// controls the first time they are used, and the transcript's Markdown
// runs cold the first time, which otherwise holds up the first Agent opened
// by tens of milliseconds. It is hidden from assistive technology and inert,
// and gone a frame later.

import { ChatViewOutline } from "../chat/chat_warmup";
import { AgentAvatarMark } from "./AgentAvatarMark";

const kSampleTitles = ["New chat", "Chat 0123456789", "Research notes", "Plan the work"];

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
              <ChatViewOutline runSettings={false} />
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
