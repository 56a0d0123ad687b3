#pragma once

// What the benchmarks share: a set-up step that must succeed, a quantile of
// the timings taken, and a stored chat of one message from the builder.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"

namespace vz::bench {

inline void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The sample at quantile `p` (0 to 1); 0 for none.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::ranges::sort(samples);
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

// Stores chat `thread` of `agent`, titled `title`, holding the builder's
// "hello"; answers the chat as stored.
inline domain::ChatThread store_greeting_chat(const persistence::Database& database, const core::Uuid& thread,
                                const core::Uuid& agent, domain::AgentEngine provider,
                                const char* title) {
  domain::ChatThread chat;
  chat.id = thread;
  chat.profile_id = agent;
  chat.provider = provider;
  chat.title = title;
  domain::ChatItem item;
  item.id = "item-1";
  item.kind = domain::ChatItemKind::User;
  item.text = "hello";
  item.created_at_unix_ms = 1'000;
  chat.items.push_back(item);
  chat.created_at_unix_ms = 1'000;
  chat.updated_at_unix_ms = 2'000;
  auto stored =
      persistence::replace_chat_thread_checked(database, chat.id, std::nullopt, chat, persistence::ArchivedThreads::Ignore);
  must(stored && *stored, "chat");
  return chat;
}

}  // namespace vz::bench
