#pragma once

// What the chats know of the service that serves the Agents' tools (memory,
// skills, schedules, teammates and the plugins' own) to their turns: whether
// it serves them. An Agent's briefing offers the tools only then; the turn's
// program gets them through its launch, which the plugin gateway's backend
// wires. The plugin service implements it; the chat service only links to it
// and never keeps it alive.
//
// Any thread.

namespace vz::chat {

class AgentToolServer {
 public:
  virtual ~AgentToolServer() = default;
  virtual bool serves_agent_tools() const = 0;
};

}  // namespace vz::chat
