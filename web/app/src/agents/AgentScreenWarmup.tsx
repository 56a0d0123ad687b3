// The open Agent's screen in outline, laid out once out of sight when the
// Agents screen first shows: the web view loads and shapes the screen's
// fonts and styles the first time they are used, which otherwise holds up
// the first Agent opened by tens of milliseconds. It carries no roles or
// names, so nothing finds it, and it is gone a frame later.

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
            <p className="vz-empty vz-chat-placeholder">No chats with this Agent yet. Start one with +.</p>
          </div>
        </div>
      </div>
    </div>
  );
}
