/*
 * Keeps at most one live agent session per chat thread and decides when a session is reused,
 * replaced, evicted or ended. A turn start asks reusable() first and, on null, registers a fresh
 * session through admit(). The handle either one returns is shared with the map, and the session
 * behind it is reached under the cell's own lock. Removal works in two steps: the entry leaves the
 * map under the map lock, then dispose_shared() ends the session after that lock is released. How
 * it ends depends on the handle count, so functions here drop their spare handles before
 * disposing.
 */
#include "chat/acp/chat_acp_runtime.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "agents/process/provider_process.hpp"
#include "chat/service/chat_service.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;

// A session that is not established or has closed has no turn to act on.
ChatApplicationError acp_control_error(const acp::AcpSessionError& error) {
  if (error.get_if<acp::AcpSessionError::NotEstablished>() != nullptr ||
      error.get_if<acp::AcpSessionError::Closed>() != nullptr) {
    return ChatApplicationError::plain(ChatApplicationErrorKind::RunNotFound);
  }
  if (error.get_if<acp::AcpSessionError::ApprovalNotPending>() != nullptr) {
    return ChatApplicationError::invalid_request("That approval is no longer pending.");
  }
  // Any other session error is reported as the provider being unavailable.
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// The components that count: a leading "." is kept, inner "." and empty
// ones (doubled or trailing separators) are not.
std::vector<std::string> key_components(const std::filesystem::path& path) {
  // "/w//a/./" yields "/", "w", "a", the same as "/w/a". "./a" keeps its leading "." and so
  // differs from "a". The comparison is on text alone: no symlink or ".." is resolved.
  std::vector<std::string> out;
  bool first = true;
  for (const auto& component : path) {
    const std::string& text = component.native();
    // Iterating a path gives an empty last component for a trailing separator, which is why empty
    // text has to be skipped.
    if (text.empty() || (text == "." && !first)) {
      first = false;
      continue;
    }
    out.push_back(text);
    first = false;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<void, ChatApplicationError>> AcpSessionCell::cancel() {
  // Held across the session call, so dispose_shared() cannot take the session out while the cancel
  // is in progress.
  auto guard = co_await mutex_.lock();
  // Empty once the session was taken for disposal; the caller gets the same error as for a closed
  // session.
  if (!session_) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::RunNotFound));
  auto cancelled = co_await session_->cancel();
  if (!cancelled) co_return std::unexpected(acp_control_error(cancelled.error()));
  co_return std::expected<void, ChatApplicationError>{};
}

boost::asio::awaitable<std::expected<void, ChatApplicationError>> AcpSessionCell::respond(
    std::string request_id, domain::ToolApprovalDecision decision) {
  auto guard = co_await mutex_.lock();
  if (!session_) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::RunNotFound));
  auto answered = co_await session_->respond(request_id, decision);
  if (!answered) co_return std::unexpected(acp_control_error(answered.error()));
  co_return std::expected<void, ChatApplicationError>{};
}

boost::asio::awaitable<void> AcpSessionCell::end_program() {
  auto guard = co_await mutex_.lock();
  if (!session_) co_return;
  // The session stays in the cell, unlike in the disposal path, so remaining holders still find an
  // object to query. The termination result is dropped: the client is shut down even when ending
  // the process tree reports a failure.
  std::shared_ptr<acp::Shared> shared = session_->shared();
  (void)co_await shared->process()->terminate_process_tree();
  shared->client().shutdown();
}

bool same_session_key(const AcpSessionKey& a, const AcpSessionKey& b) {
  return a.read_only == b.read_only && a.kind == b.kind && a.run_mode == b.run_mode &&
         key_components(a.working_directory) == key_components(b.working_directory);
}

boost::asio::awaitable<void> dispose_shared(SharedAcpSession session) {
  if (!session) co_return;
  // The parameter itself counts as one handle, so callers must move theirs in. A copy left behind
  // in the caller leads to end_program() instead of a full disposal.
  if (session.use_count() == 1) {
    std::unique_ptr<acp::AcpSession> taken;
    {
      auto guard = co_await session->mutex().lock();
      // Taken under the lock but disposed after its release; the cell is empty from here on.
      taken = session->take();
    }
    if (taken) co_await acp::AcpSession::dispose(std::move(taken));
    co_return;
  }
  co_await session->end_program();
}

ChatAcpRuntime::ChatAcpRuntime(const core::Clock& clock) : state_(std::make_shared<State>(clock)) {}

boost::asio::awaitable<SharedAcpSession> ChatAcpRuntime::reusable(core::Uuid thread_id, AcpSessionKey key) {
  // The map lock is released while the session is examined, so the entry may change meanwhile.
  // Each such change costs one attempt; after the last one the caller gets null, as if there were
  // no session.
  for (int attempt = 0; attempt < kAcpReuseAttempts; ++attempt) {
    SharedAcpSession candidate;
    bool fits = false;
    {
      auto guard = co_await state_->mutex.lock();
      auto found = state_->entries.find(thread_id);
      if (found == state_->entries.end()) co_return nullptr;
      candidate = found->second.session;
      fits = same_session_key(found->second.key, key);
    }
    bool exited = false;
    if (fits) {
      // May wait for whoever is using the session, which is why the map lock is no longer held
      // here.
      auto guard = co_await candidate->mutex().lock();
      acp::AcpSession* live = candidate->session();
      exited = live == nullptr || live->is_exited();
    }
    SharedAcpSession removed;
    {
      auto guard = co_await state_->mutex.lock();
      auto found = state_->entries.find(thread_id);
      if (found == state_->entries.end()) co_return nullptr;
      // Another session was registered for the thread in between; what was learned about the
      // candidate says nothing about it, so start over.
      if (found->second.session != candidate) continue;
      if (fits && !exited) {
        // Reuse refreshes the time that eviction in admit() sorts by.
        found->second.last_used = state_->clock.now_monotonic();
        co_return candidate;
      }
      removed = std::move(found->second.session);
      state_->entries.erase(found);
    }
    // Without this the candidate would be a second handle and dispose_shared() could never see
    // itself as the last holder.
    candidate.reset();
    co_await dispose_shared(std::move(removed));
    co_return nullptr;
  }
  co_return nullptr;
}

boost::asio::awaitable<SharedAcpSession> ChatAcpRuntime::admit(core::Uuid thread_id, AcpSessionKey key,
                                                               std::unique_ptr<acp::AcpSession> session) {
  auto shared = std::make_shared<AcpSessionCell>(std::move(session));
  Entry entry{std::move(key), state_->clock.now_monotonic(), shared};
  SharedAcpSession displaced;
  bool full = false;
  {
    auto guard = co_await state_->mutex.lock();
    // Only a thread without an entry needs room. With 16 entries, a 17th thread evicts one, while
    // a thread already present swaps its session and the size stays 16.
    if (!state_->entries.contains(thread_id) && state_->entries.size() >= kAcpRegistryCapacity) {
      std::vector<std::pair<core::SteadyTime, core::Uuid>> order;
      order.reserve(state_->entries.size());
      for (const auto& [id, held] : state_->entries) order.emplace_back(held.last_used, id);
      // Oldest use first; equal times are ordered by thread id, so the choice is deterministic.
      std::sort(order.begin(), order.end());
      std::optional<core::Uuid> victim;
      for (const auto& [time, id] : order) {
        auto found = state_->entries.find(id);
        if (found == state_->entries.end()) continue;
        // Trying instead of waiting keeps the map lock short; a session whose lock is taken counts
        // as busy.
        auto busy = found->second.session->mutex().try_lock();
        if (!busy) continue;
        acp::AcpSession* live = found->second.session->session();
        // A turn can be open while the lock is free, so a free lock alone does not make the entry
        // idle. A cell already emptied does count as idle.
        const bool turn_open = live != nullptr && live->has_active_turn();
        busy.reset();
        if (turn_open) continue;
        victim = id;
        break;
      }
      if (victim) {
        auto found = state_->entries.find(*victim);
        displaced = std::move(found->second.session);
        state_->entries.erase(found);
      } else {
        full = true;
      }
    }
    if (!full) {
      auto [where, inserted] = state_->entries.try_emplace(thread_id, entry);
      if (!inserted) {
        // The old session is moved out before the entry is overwritten, so it can be disposed
        // after the lock. An eviction cannot have filled `displaced` already, since it happens
        // only when the thread had no entry.
        displaced = std::exchange(where->second.session, shared);
        where->second = std::move(entry);
      }
    }
  }
  if (full) {
    // Leaves `shared` as the sole handle, so the rejected session is fully disposed.
    entry.session.reset();
    co_await dispose_shared(std::move(shared));
    co_return nullptr;
  }
  entry.session.reset();
  // Null when nothing was evicted or replaced, and then does nothing.
  co_await dispose_shared(std::move(displaced));
  co_return shared;
}

boost::asio::awaitable<void> ChatAcpRuntime::dispose_thread(core::Uuid thread_id) {
  SharedAcpSession removed;
  {
    auto guard = co_await state_->mutex.lock();
    if (auto found = state_->entries.find(thread_id); found != state_->entries.end()) {
      removed = std::move(found->second.session);
      state_->entries.erase(found);
    }
  }
  co_await dispose_shared(std::move(removed));
}

boost::asio::awaitable<void> ChatAcpRuntime::forget_if_current(core::Uuid thread_id, SharedAcpSession session) {
  auto guard = co_await state_->mutex.lock();
  if (auto found = state_->entries.find(thread_id);
      found != state_->entries.end() && found->second.session == session) {
    // The `session` parameter still holds a handle, so erasing never destroys the session under
    // the map lock.
    state_->entries.erase(found);
  }
}

boost::asio::awaitable<std::vector<SharedAcpSession>> ChatAcpRuntime::take_all() {
  std::map<core::Uuid, Entry> taken;
  {
    auto guard = co_await state_->mutex.lock();
    taken = std::exchange(state_->entries, {});
  }
  std::vector<SharedAcpSession> sessions;
  sessions.reserve(taken.size());
  for (auto& [id, entry] : taken) sessions.push_back(std::move(entry.session));
  co_return sessions;
}

boost::asio::awaitable<void> ChatAcpRuntime::dispose_all() {
  std::vector<SharedAcpSession> sessions = co_await take_all();
  for (auto& session : sessions) {
    // Empties the vector's slot, so the handle passed on is the last one unless a run still holds
    // the session.
    SharedAcpSession next = std::exchange(session, nullptr);
    co_await dispose_shared(std::move(next));
  }
}

boost::asio::awaitable<void> ChatAcpRuntime::forget_held(core::Uuid thread_id,
                                                         std::shared_ptr<HeldAgentSession> session) {
  co_await forget_if_current(thread_id, as_acp_session(session));
}

boost::asio::awaitable<void> ChatAcpRuntime::dispose_held(std::shared_ptr<HeldAgentSession> session) {
  SharedAcpSession cell = as_acp_session(session);
  // Drops the interface handle, which shares its count with `cell`, before the count is checked.
  session.reset();
  co_await dispose_shared(std::move(cell));
}

std::shared_ptr<ChatAcpRuntime> acp_runtime(ChatService& service) {
  const core::Clock& clock = service.clock();
  // The factory captures the service's own clock, not a local copy, and the registry keeps that
  // reference; the clock must outlive it.
  std::shared_ptr<AgentSessionRegistry> registry =
      service.agent_sessions([&clock] { return std::make_shared<ChatAcpRuntime>(clock); });
  // The service holds the registry by its interface, as it lies below this
  // engine; this is the only place that installs one.
  return std::static_pointer_cast<ChatAcpRuntime>(std::move(registry));
}

acp::AcpSessionContext acp_session_context(ChatService& service, const boost::asio::any_io_executor& executor) {
  return acp::AcpSessionContext{.executor = executor,
                                .clock = &service.clock(),
                                .client_version = service.client_version(),
                                .endings = service.session_endings(executor),
                                .blocking = service.blocking()};
}

}  // namespace vz::chat
