#pragma once

// The one way the program reads and changes the Agents' home folders. It
// opens the disk layer once at start-up, runs every operation of every
// Agent one after another behind one asynchronous lock (so a change and the
// re-read that follows it never interleave with another operation), does
// the file work on the blocking pool, and keeps the last snapshot read for
// each Agent as the fallback of its next refresh.
//
// A change that was committed on disk is answered as a success even when the
// re-read after it fails: the answer then carries the committed text and
// revision over the last snapshot, and the next read refreshes from disk.
// Telling the builder (or a tool receipt) that a committed edit failed would
// invite it to be made twice.
//
// Operations may be awaited from any task; clones of the handle share
// everything. `open` blocks and runs before anything else can reach it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents/mind/agent_mind_disk.hpp"
#include "agents/mind/agent_mind_snapshot.hpp"
#include "domain/agent/memory_ledger.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::agents {

struct FlaggedSnapshot {
  bool flag = false;
  AgentMindSnapshot mind;
};

class AgentMindService {
 public:
  // Opens the disk layer on the application data folder `root`.
  static MindResult<std::shared_ptr<AgentMindService>> open(const std::filesystem::path& root, core::BlockingPool& pool,
                                                            const HomeSyscalls& sys = HomeSyscalls::native());
  AgentMindService(std::shared_ptr<AgentMindDisk> disk, core::BlockingPool& pool);

  boost::asio::awaitable<MindResult<AgentMindSnapshot>> refresh(core::Uuid agent);
  // Reads only MEMORY.md and USER.md, for callers that never look at the
  // skills: the answer holds no skills and only those files' issues. The
  // kept snapshot takes the new memory texts; when none is kept yet, the
  // whole home is read once so that it is.
  boost::asio::awaitable<MindResult<AgentMindSnapshot>> refresh_memory(core::Uuid agent);
  boost::asio::awaitable<MindResult<AgentMindSnapshot>> write_memory(core::Uuid agent, domain::MemoryTarget target,
                                                                     std::string text, std::string expected_revision,
                                                                     bool verbatim, std::uint64_t limit);
  boost::asio::awaitable<MindResult<AgentMindSnapshot>> write_skill(core::Uuid agent, std::string skill_id,
                                                                    std::string text,
                                                                    std::optional<std::string> expected_revision);
  boost::asio::awaitable<MindResult<LearnedSkillDocument>> load_skill(core::Uuid agent, std::string skill_id);
  boost::asio::awaitable<MindResult<FlaggedSnapshot>> install_skill_if_absent(core::Uuid agent, std::string skill_id,
                                                                              std::string text);
  boost::asio::awaitable<MindResult<FlaggedSnapshot>> remove_skill(core::Uuid agent, std::string skill_id,
                                                                   std::string expected_revision);
  boost::asio::awaitable<MindResult<bool>> forget(core::Uuid agent);
  boost::asio::awaitable<MindResult<std::filesystem::path>> resolve_home_for_process(core::Uuid agent);
  boost::asio::awaitable<MindResult<std::filesystem::path>> resolve_existing_home_for_process(core::Uuid agent);

  const AgentMindDisk& disk() const { return *disk_; }
  // The cached snapshot of `agent` (tests, diagnostics).
  std::optional<AgentMindSnapshot> cached(const core::Uuid& agent) const;

 private:
  // How a committed change shows in the last snapshot when the re-read
  // after it fails.
  using Patch = std::function<void(AgentMindSnapshot&)>;
  template <typename Work>
  auto run_job(Work work) -> boost::asio::awaitable<decltype(work())>;
  boost::asio::awaitable<MindResult<AgentMindSnapshot>> refresh_locked(core::Uuid agent);
  boost::asio::awaitable<MindResult<AgentMindSnapshot>> after_change(core::Uuid agent, bool changed,
                                                                     const Patch& patch);

  std::shared_ptr<AgentMindDisk> disk_;
  core::BlockingPool* pool_;
  std::shared_ptr<core::AsyncMutex> lock_ = std::make_shared<core::AsyncMutex>();
  mutable std::mutex snapshots_mutex_;
  std::map<core::Uuid, AgentMindSnapshot> snapshots_;
};

}  // namespace vz::agents
