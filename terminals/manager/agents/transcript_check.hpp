#pragma once

// Whether a conversation about to be resumed still has its transcript in the
// program home the pane will use. Claude Code keeps one "<id>.jsonl" per
// conversation in a sub-folder of "projects"; Codex one
// "rollout-<time>-<uuid>.jsonl" at most six folders below "sessions". The
// check answers from an in-memory index of the ids found per (provider,
// home), built by scans on the blocking pool; a check never scans itself
// and never waits longer than 300 ms (a slow scan lets the resume go ahead
// and serves later checks).
//
// Scans read directory entries only (the types the listing gives, never
// following a symbolic link), at most 200,000 entries per scan; names that
// are not UTF-8 are skipped. The index's lock is held only for look-ups and
// updates. Any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/clock.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::terminals {

class ContinuitySink;
struct ResumeDecision;

enum class TranscriptProvider : std::uint8_t { ClaudeCode, Codex };

inline constexpr std::size_t kTranscriptScanBudget = 200'000;
inline constexpr std::chrono::milliseconds kTranscriptCheckWait{300};
inline constexpr std::chrono::milliseconds kTranscriptCheckPoll{10};
inline constexpr std::size_t kCodexSessionDepth = 6;

using TranscriptIds = std::unordered_set<std::string>;

// The lower-cased conversation ids whose transcripts lie in `home`, reading
// at most `budget` directory entries; what was found when the budget ran
// out. Blocking.
TranscriptIds scan_transcripts(TranscriptProvider provider, const std::filesystem::path& home,
                               std::size_t budget = kTranscriptScanBudget);
// The UUID of a Codex transcript file name, lower-cased; none for any other
// name.
std::optional<std::string> codex_rollout_id(std::string_view name);

class TranscriptIndex {
 public:
  struct Key {
    TranscriptProvider provider = TranscriptProvider::ClaudeCode;
    std::string home;
    auto operator<=>(const Key&) const = default;
  };
  enum class Answer : std::uint8_t { Present, Missing, Waiting };

  // One look of a check (`asked`: whether this check already asked for a
  // scan, updated here): the answer, and whether the caller must start a
  // scan of the key now (the key is then marked building).
  struct Look {
    Answer answer = Answer::Waiting;
    bool start_scan = false;
  };
  Look look(const Key& key, const std::string& id, core::SteadyTime now, bool& asked);
  // A finished scan's ids replace the key's set, stamped `now`.
  void publish(const Key& key, TranscriptIds ids, core::SteadyTime now);

 private:
  struct Entry {
    std::shared_ptr<const TranscriptIds> ids;
    std::optional<core::SteadyTime> built_at;
    bool building = false;
  };
  std::mutex mutex_;
  std::map<Key, Entry> entries_;  // guarded by mutex_
};

// Starts the scan of `key` on the pool, detached from the caller: its
// result is published into the index when it ends, stamped on `clock`
// (which must outlive the scan).
void spawn_index_build(std::shared_ptr<TranscriptIndex> index, TranscriptIndex::Key key, core::BlockingPool& pool,
                       const core::Clock& clock);

// Checks the resume of `decision` (its conversation, in its account home or
// the sink's default home of the engine). Nothing: the launch goes ahead,
// possibly turned into a fresh start ("noMessages") when the transcript is
// missing and `strict` is clear; with `strict` set a missing transcript is
// the error "terminal_transcript_missing". Engines other than Claude Code
// and Codex, and decisions that resume nothing, are not looked at.
boost::asio::awaitable<std::optional<domain::CommandError>> check_transcript(const ContinuitySink& sink,
                                                                             ResumeDecision& decision,
                                                                             domain::AgentEngine engine, bool strict);

}  // namespace vz::terminals
