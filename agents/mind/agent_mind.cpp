/*
 * Turns requests about an agent's memory and skills into blocking disk jobs and keeps an in-memory
 * copy of what was last read. A public operation refuses the nil id, takes the asynchronous lock
 * and hands a closure to run_job. Writes of memory and skills then go through after_change, which
 * re-reads the home with refresh_locked and falls back to patching the cached snapshot. The
 * asynchronous lock spans a whole operation with its awaits, while snapshots_mutex_ covers short
 * map accesses and is released before a co_await.
 */
#include "agents/mind/agent_mind.hpp"

#include <algorithm>
#include <utility>

#include "agents/mind/credential_guard.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

using Kind = AgentMindErrorKind;

AgentMindError background_task() { return AgentMindError::of(Kind::BackgroundTask); }

// Text the builder hands in whole (a raw memory edit, a skill source) is
// stored as given, so it passes the credential guard first.
std::optional<AgentMindError> credential_in(std::string_view text) {
  const SecretKind kind = find_secret(text);
  if (kind == SecretKind::None) return std::nullopt;
  AgentMindError error = AgentMindError::of(Kind::CredentialRefused);
  // The sentence is chosen from the kind of secret alone, so the error does not repeat the refused
  // text.
  error.refusal = secret_refusal_sentence(kind);
  return error;
}

// Matches by exact id, so the caller passes a normalized one. The old entry is erased and the new
// one goes to the end, which can change the order but does not list the id twice. Text that does
// not parse leaves the snapshot without that skill.
void put_skill(AgentMindSnapshot& snapshot, std::string_view id, std::string_view text) {
  std::int64_t updated = 0;
  auto same = [&](const domain::LearnedSkill& skill) { return skill.id == id; };
  if (auto found = std::ranges::find_if(snapshot.skills, same); found != snapshot.skills.end()) {
    // Read before the erase, which invalidates the iterator. A replaced skill keeps its earlier
    // time because the new file's time is not known here; a skill new to the snapshot gets 0.
    updated = found->updated_at_unix_ms;
    snapshot.skills.erase(found);
  }
  if (auto skill = domain::LearnedSkill::from_source_ref(id, text, updated)) snapshot.skills.push_back(std::move(*skill));
}

// Separates the memory files' issues from the others, so refresh_memory can swap the first group
// and leave the second.
bool is_memory_issue(const ReadIssue& issue) {
  return issue.code == ReadIssueCode::MemoryUnreadable || issue.code == ReadIssueCode::UserUnreadable;
}

}  // namespace

MindResult<std::shared_ptr<AgentMindService>> AgentMindService::open(const std::filesystem::path& root,
                                                                     core::BlockingPool& pool,
                                                                     const HomeSyscalls& sys) {
  return std::make_shared<AgentMindService>(VZ_TRY(AgentMindDisk::open(root, sys)), pool);
}

// The pool is kept as a plain pointer, so it must outlive this service and the operations running
// on it.
AgentMindService::AgentMindService(std::shared_ptr<AgentMindDisk> disk, core::BlockingPool& pool)
    : disk_(std::move(disk)), pool_(&pool) {}

// Returns a copy made under the mutex, so the caller can go on using it after a later refresh
// replaces the entry.
std::optional<AgentMindSnapshot> AgentMindService::cached(const core::Uuid& agent) const {
  std::lock_guard lock(snapshots_mutex_);
  if (auto found = snapshots_.find(agent); found != snapshots_.end()) return found->second;
  return std::nullopt;
}

// Moves the closure to the pool and waits without blocking the awaiting thread. The closure must
// own what it uses, which is why the callers capture the disk's shared pointer and not this.
template <typename Work>
auto AgentMindService::run_job(Work work) -> boost::asio::awaitable<decltype(work())> {
  auto running = core::run_blocking(*pool_, std::move(work));
  auto result = co_await std::move(running);
  // Covers a job that gave no result at all. An error the job itself returned sits inside the
  // result and passes through the next line unchanged.
  if (!result) co_return std::unexpected(background_task());
  co_return std::move(*result);
}

// Leaves lock_ to its callers, who hold it across this await so that the read and the cache update
// belong together. A failed read leaves the cached snapshot as it was.
boost::asio::awaitable<MindResult<AgentMindSnapshot>> AgentMindService::refresh_locked(core::Uuid agent) {
  std::optional<AgentMindSnapshot> previous = cached(agent);
  auto reading = run_job([disk = disk_, agent, previous = std::move(previous)]() -> MindResult<AgentMindSnapshot> {
    return disk->refresh(agent, previous ? &*previous : nullptr);
  });
  auto fresh = co_await std::move(reading);
  if (fresh) {
    std::lock_guard lock(snapshots_mutex_);
    snapshots_.insert_or_assign(agent, *fresh);
  }
  co_return fresh;
}

// Gives the answer to a change, with changed telling whether something was committed. The patch is
// taken by reference and used after a suspension, so the caller must keep it alive until this has
// been awaited.
boost::asio::awaitable<MindResult<AgentMindSnapshot>> AgentMindService::after_change(core::Uuid agent, bool changed,
                                                                                     const Patch& patch) {
  // Runs after a failed change too: a write refused for a stale revision may mean that the cache
  // is behind the disk.
  auto rereading = refresh_locked(agent);
  auto fresh = co_await std::move(rereading);
  if (fresh || !changed) co_return fresh;
  // Committed, but not re-read: answer the change over the last snapshot.
  // The cache keeps the older one, so the next read goes to disk anyway.
  AgentMindSnapshot shown = cached(agent).value_or(AgentMindSnapshot{});
  // With nothing cached the patch lands on an empty snapshot, which has no agent id of its own
  // yet.
  shown.agent_id = agent;
  patch(shown);
  co_return shown;
}

boost::asio::awaitable<MindResult<AgentMindSnapshot>> AgentMindService::refresh(core::Uuid agent) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  // The guard lives until the coroutine returns, so the lock is still held while this is awaited.
  auto rereading = refresh_locked(agent);
  co_return co_await std::move(rereading);
}

boost::asio::awaitable<MindResult<AgentMindSnapshot>> AgentMindService::refresh_memory(core::Uuid agent) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  std::optional<AgentMindSnapshot> previous;
  {
    // Copies just the memory fields and spares the skills. The block must end before the awaits
    // below, because refresh_locked takes the same mutex through cached and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard lock(snapshots_mutex_);
    if (auto found = snapshots_.find(agent); found != snapshots_.end()) {
      const AgentMindSnapshot& kept = found->second;
      previous.emplace();
      previous->memory = kept.memory;
      previous->memory_revision = kept.memory_revision;
      previous->memory_updated_at_unix_ms = kept.memory_updated_at_unix_ms;
      previous->user = kept.user;
      previous->user_revision = kept.user_revision;
      previous->user_updated_at_unix_ms = kept.user_updated_at_unix_ms;
    }
  }
  if (!previous) {
    auto whole = refresh_locked(agent);
    auto read = co_await std::move(whole);
    // The whole snapshot is already in the cache by now, so trimming changes this answer alone.
    if (read) {
      read->skills.clear();
      std::erase_if(read->read_issues, [](const ReadIssue& issue) { return !is_memory_issue(issue); });
    }
    co_return read;
  }
  auto reading = run_job([disk = disk_, agent, previous = std::move(previous)]() -> MindResult<AgentMindSnapshot> {
    return disk->refresh_memory(agent, &*previous);
  });
  auto fresh = co_await std::move(reading);
  if (fresh) {
    std::lock_guard lock(snapshots_mutex_);
    // Looked up afresh, since no reference into the map is kept across the await. The entry's
    // skills and their issues stay as they were.
    if (auto found = snapshots_.find(agent); found != snapshots_.end()) {
      AgentMindSnapshot& kept = found->second;
      kept.memory = fresh->memory;
      kept.memory_revision = fresh->memory_revision;
      kept.memory_updated_at_unix_ms = fresh->memory_updated_at_unix_ms;
      kept.user = fresh->user;
      kept.user_revision = fresh->user_revision;
      kept.user_updated_at_unix_ms = fresh->user_updated_at_unix_ms;
      // A whole read lists the memory files' issues first.
      std::erase_if(kept.read_issues, is_memory_issue);
      kept.read_issues.insert(kept.read_issues.begin(), fresh->read_issues.begin(), fresh->read_issues.end());
    }
  }
  co_return fresh;
}

boost::asio::awaitable<MindResult<AgentMindSnapshot>> AgentMindService::write_memory(
    core::Uuid agent, domain::MemoryTarget target, std::string text, std::string expected_revision, bool verbatim,
    std::uint64_t limit) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  // Text that is not verbatim skips this check and is rewritten through the memory ledger by the
  // disk layer.
  if (verbatim) {
    if (auto refused = credential_in(text)) co_return std::unexpected(std::move(*refused));
  }
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  auto writing = run_job([disk = disk_, agent, target, text = std::move(text),
                          expected = std::move(expected_revision), verbatim, limit] {
    return disk->write_memory(agent, target, text, expected, verbatim, limit);
  });
  auto stored = co_await std::move(writing);
  const Patch patch = [&](AgentMindSnapshot& snapshot) {
    // Hashes what the disk returned and not the argument, because the ledger may have changed it
    // and the next edit has to name the revision of the stored text. The dereference holds because
    // after_change runs the patch only when the write succeeded.
    std::string revision = sha256_revision(*stored);
    if (target == domain::MemoryTarget::Memory) {
      snapshot.memory = *stored;
      snapshot.memory_revision = std::move(revision);
    } else {
      snapshot.user = *stored;
      snapshot.user_revision = std::move(revision);
    }
  };
  auto after = after_change(agent, stored.has_value(), patch);
  auto shown = co_await std::move(after);
  // The write's own error takes precedence, even when the re-read after it succeeded.
  if (!stored) co_return std::unexpected(stored.error());
  co_return shown;
}

boost::asio::awaitable<MindResult<AgentMindSnapshot>> AgentMindService::write_skill(
    core::Uuid agent, std::string skill_id, std::string text, std::optional<std::string> expected_revision) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  if (auto refused = credential_in(text)) co_return std::unexpected(std::move(*refused));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  // The id and text are copied, not moved, because the patch below needs them after the job has
  // ended.
  auto writing = run_job([disk = disk_, agent, skill_id, text, expected = std::move(expected_revision)] {
    return disk->write_skill(agent, skill_id, text,
                             expected ? std::optional<std::string_view>(*expected) : std::nullopt);
  });
  auto written = co_await std::move(writing);
  const Patch patch = [&](AgentMindSnapshot& snapshot) {
    // The disk stored the skill under its normalized id. Patching with the raw one could add a
    // second entry beside the existing skill.
    if (auto id = domain::normalize_skill_id(skill_id)) put_skill(snapshot, *id, text);
  };
  auto after = after_change(agent, written.has_value(), patch);
  auto shown = co_await std::move(after);
  if (!written) co_return std::unexpected(written.error());
  co_return shown;
}

boost::asio::awaitable<MindResult<LearnedSkillDocument>> AgentMindService::load_skill(core::Uuid agent,
                                                                                      std::string skill_id) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  // Changes no skill, so there is no re-read and the cache is left alone.
  auto loading = run_job([disk = disk_, agent, skill_id = std::move(skill_id)] { return disk->load_skill(agent, skill_id); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<MindResult<FlaggedSnapshot>> AgentMindService::install_skill_if_absent(core::Uuid agent,
                                                                                              std::string skill_id,
                                                                                              std::string text) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  if (auto refused = credential_in(text)) co_return std::unexpected(std::move(*refused));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  auto installing = run_job([disk = disk_, agent, skill_id, text] {
    return disk->install_skill_if_absent(agent, skill_id, text);
  });
  auto installed = co_await std::move(installing);
  const Patch patch = [&](AgentMindSnapshot& snapshot) {
    if (auto id = domain::normalize_skill_id(skill_id)) put_skill(snapshot, *id, text);
  };
  // A false result means the skill was already there. Nothing was committed then, so a failed
  // re-read is returned as an error and not patched over.
  auto after = after_change(agent, installed.has_value() && *installed, patch);
  auto shown = co_await std::move(after);
  if (!installed) co_return std::unexpected(installed.error());
  if (!shown) co_return std::unexpected(shown.error());
  co_return FlaggedSnapshot{*installed, std::move(*shown)};
}

boost::asio::awaitable<MindResult<FlaggedSnapshot>> AgentMindService::remove_skill(core::Uuid agent,
                                                                                   std::string skill_id,
                                                                                   std::string expected_revision) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  auto removing = run_job([disk = disk_, agent, skill_id, expected = std::move(expected_revision)] {
    return disk->remove_skill(agent, skill_id, expected);
  });
  auto removed = co_await std::move(removing);
  const Patch patch = [&](AgentMindSnapshot& snapshot) {
    auto id = domain::normalize_skill_id(skill_id);
    if (id) std::erase_if(snapshot.skills, [&](const domain::LearnedSkill& skill) { return skill.id == *id; });
  };
  // The flag is false when there was nothing to remove, and then the patch is not applied either.
  auto after = after_change(agent, removed.has_value() && *removed, patch);
  auto shown = co_await std::move(after);
  if (!removed) co_return std::unexpected(removed.error());
  if (!shown) co_return std::unexpected(shown.error());
  co_return FlaggedSnapshot{*removed, std::move(*shown)};
}

boost::asio::awaitable<MindResult<bool>> AgentMindService::forget(core::Uuid agent) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  auto forgetting = run_job([disk = disk_, agent] { return disk->forget(agent); });
  auto forgotten = co_await std::move(forgetting);
  {
    // Dropped even when the disk reported an error, because the disk marks the agent as forgotten
    // before it deletes and later operations on its home are refused.
    std::lock_guard lock(snapshots_mutex_);
    snapshots_.erase(agent);
  }
  co_return forgotten;
}

boost::asio::awaitable<MindResult<std::filesystem::path>> AgentMindService::resolve_home_for_process(core::Uuid agent) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  // Creates the home if it is missing. Only the path leaves the job; the directory guards from
  // ensure_home end with it.
  auto resolving = run_job(
      [disk = disk_, agent]() -> MindResult<std::filesystem::path> { return VZ_TRY(disk->ensure_home(agent)).home; });
  co_return co_await std::move(resolving);
}

boost::asio::awaitable<MindResult<std::filesystem::path>> AgentMindService::resolve_existing_home_for_process(
    core::Uuid agent) {
  if (agent.is_nil()) co_return std::unexpected(AgentMindError::of(Kind::InvalidAgent));
  auto locking = lock_->lock();
  auto guard = co_await std::move(locking);
  // Unlike the method above, this does not create a home: a missing one comes back as an error.
  auto resolving = run_job([disk = disk_, agent] { return disk->existing_home(agent); });
  co_return co_await std::move(resolving);
}

}  // namespace vz::agents
