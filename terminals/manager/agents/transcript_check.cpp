/*
 * Decides whether a conversation can be resumed by looking its id up in a per-home index of
 * transcript names. `check_transcript` picks the home and polls `TranscriptIndex::look`, which
 * answers from the last published set or tells the caller to start a scan. That scan runs on the
 * blocking pool and hands its ids to `publish`, where a later look finds them. Ids are lower-cased
 * both when indexed and when asked for, so case never decides a match. Only a definite "missing"
 * changes the launch; a check that runs out of time lets it proceed.
 */
#include "terminals/manager/agents/transcript_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "domain/agent/agent_resume.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/text/unicode.hpp"
#include "terminals/manager/agents/agent_launch_plan.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"

namespace vz::terminals {
namespace {

// Ends Codex rollout names as well, despite its name.
constexpr std::string_view kClaudeSuffix = ".jsonl";
constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::size_t kUuidLength = 36;
// The fixed parts take 8 + 36 + 6 = 50 bytes. At 50 the dash tested before the UUID would be the
// prefix's own, so "rollout-<uuid>.jsonl" would pass; one byte more forces a separate dash and
// also keeps the index arithmetic from going below zero.
constexpr std::size_t kMinRolloutNameBytes = 51;  // longer than "rollout-" + UUID + ".jsonl"

constexpr domain::CommandError kCodexMissing{
    "terminal_transcript_missing",
    "This conversation isn't saved in the Codex account this pane uses. Sign in to the account it ran on and "
    "Retry, or start fresh."};
constexpr domain::CommandError kClaudeMissing{
    "terminal_transcript_missing",
    "This conversation isn't saved in the Claude account this pane uses. Sign in to the account it ran on and "
    "Retry, or start fresh."};

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

enum class EntryKind : std::uint8_t { Folder, File, Other };

// The entry's type as the listing gives it; a symbolic link is neither a
// folder nor a file.
EntryKind kind_of(int folder_fd, const dirent& entry) {
  // The listing's type spares a stat call per entry. File systems that don't report one give
  // `DT_UNKNOWN`, and only then is the entry examined, relative to the open folder; if that fails,
  // it counts as `Other`.
  if (entry.d_type == DT_DIR) return EntryKind::Folder;
  if (entry.d_type == DT_REG) return EntryKind::File;
  if (entry.d_type != DT_UNKNOWN) return EntryKind::Other;
  struct stat info {};
  if (::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  return S_ISREG(info.st_mode) ? EntryKind::File : EntryKind::Other;
}

// Lists one folder (opened without following a link), giving each named
// entry to `visit` while the budget lasts; false once the budget is spent.
template <typename Visit>
bool list_folder(const std::filesystem::path& folder, std::size_t& budget, Visit&& visit) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that can't be opened costs nothing from the budget, so the scan carries on with the
  // others.
  if (fd < 0) return budget > 0;
  // On success the listing owns the descriptor and `closedir` closes it; on failure it is still
  // ours to close.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return budget > 0;
  }
  while (budget > 0) {
    const dirent* entry = ::readdir(listing);
    // Null means the end or a read error; either way the entries seen so far count.
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Charged before the name is judged, so skipped and irrelevant entries use up the budget too.
    // Only "." and ".." are free.
    --budget;
    if (!core::is_valid_utf8(name)) continue;
    // `name` points into the directory entry and is valid only until the next `readdir`, so a
    // visitor must copy what it keeps.
    visit(name, kind_of(::dirfd(listing), *entry));
  }
  ::closedir(listing);
  return budget > 0;
}

void scan_claude(const std::filesystem::path& home, std::size_t budget, TranscriptIds& ids) {
  const std::filesystem::path projects = home / "projects";
  std::vector<std::filesystem::path> folders;
  // `budget` goes by reference through all the listings: with 10 to spend and 4 entries in
  // "projects", 6 are left for all sub-folders together.
  list_folder(projects, budget, [&](std::string_view name, EntryKind kind) {
    if (kind == EntryKind::Folder) folders.push_back(projects / std::string(name));
  });
  for (const std::filesystem::path& folder : folders) {
    if (budget == 0) return;
    list_folder(folder, budget, [&](std::string_view name, EntryKind kind) {
      // The size test rejects a file named just ".jsonl", which would give an empty id.
      if (kind == EntryKind::File && name.size() > kClaudeSuffix.size() && name.ends_with(kClaudeSuffix)) {
        ids.insert(ascii_lower(name.substr(0, name.size() - kClaudeSuffix.size())));
      }
    });
  }
}

void scan_codex(const std::filesystem::path& home, std::size_t budget, TranscriptIds& ids) {
  std::vector<std::pair<std::filesystem::path, std::size_t>> stack{{home / "sessions", 0}};
  while (!stack.empty() && budget > 0) {
    // Moved out into locals before the pop, because the visitor pushes onto the same stack and
    // could reallocate it.
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    list_folder(folder, budget, [&](std::string_view name, EntryKind kind) {
      // "sessions" has depth 0, so a folder at depth 5 still adds its children at depth 6; those
      // are read for files but not descended from.
      if (kind == EntryKind::Folder && depth < kCodexSessionDepth)
        stack.emplace_back(folder / std::string(name), depth + 1);
      if (kind != EntryKind::File) return;
      if (std::optional<std::string> id = codex_rollout_id(name)) ids.insert(std::move(*id));
    });
  }
}

// Any engine but Codex maps to Claude Code, so callers must filter the engines first.
TranscriptProvider provider_of(domain::AgentEngine engine) {
  return engine == domain::AgentEngine::Codex ? TranscriptProvider::Codex : TranscriptProvider::ClaudeCode;
}

// The bounded wait: present, missing, or none when 300 ms passed first.
boost::asio::awaitable<std::optional<TranscriptIndex::Answer>> transcript_exists(std::shared_ptr<TranscriptIndex> index,
                                                                                 TranscriptIndex::Key key,
                                                                                 std::string id,
                                                                                 const core::Clock& clock,
                                                                                 core::BlockingPool& pool) {
  const core::SteadyTime deadline = clock.now_monotonic() + kTranscriptCheckWait;
  bool asked = false;
  for (;;) {
    // `asked` lives across the loop, which lets `look` accept the result of a scan this check
    // requested instead of asking for another.
    const TranscriptIndex::Look look = index->look(key, id, clock.now_monotonic(), asked);
    if (look.start_scan) spawn_index_build(index, key, pool, clock);
    if (look.answer != TranscriptIndex::Answer::Waiting) co_return look.answer;
    // Tested after the look, so each check gets at least one answer from the index, even a late
    // one.
    if (clock.now_monotonic() >= deadline) co_return std::nullopt;
    auto pausing = clock.sleep_for(kTranscriptCheckPoll);
    co_await std::move(pausing);
  }
}

}  // namespace

std::optional<std::string> codex_rollout_id(std::string_view name) {
  if (name.size() < kMinRolloutNameBytes || !name.starts_with(kRolloutPrefix) || !name.ends_with(kClaudeSuffix)) {
    return std::nullopt;
  }
  const std::string_view stem = name.substr(0, name.size() - kClaudeSuffix.size());
  // Cut by length from the end, since the UUID and the part before it may both contain dashes.
  const std::string_view uuid = stem.substr(stem.size() - kUuidLength);
  if (stem[stem.size() - kUuidLength - 1] != '-' || !domain::valid_provider_session(domain::AgentEngine::Codex, uuid)) {
    return std::nullopt;
  }
  return ascii_lower(uuid);
}

TranscriptIds scan_transcripts(TranscriptProvider provider, const std::filesystem::path& home, std::size_t budget) {
  TranscriptIds ids;
  if (provider == TranscriptProvider::ClaudeCode) {
    scan_claude(home, budget, ids);
  } else {
    scan_codex(home, budget, ids);
  }
  return ids;
}

TranscriptIndex::Look TranscriptIndex::look(const Key& key, const std::string& id, core::SteadyTime now, bool& asked) {
  std::lock_guard lock(mutex_);
  // Creates an empty entry on the first look at a key, which then counts as never built.
  Entry& entry = entries_[key];
  Look look;
  if (!entry.built_at) {
    if (!entry.building) {
      entry.building = true;
      look.start_scan = true;
    }
    // Set even if another check started the first scan, so its result is final for this one too.
    asked = true;
    return look;
  }
  // A hit is accepted at any age and during a rescan; only a miss needs fresh data.
  if (entry.ids && entry.ids->contains(id)) {
    look.answer = Answer::Present;
    return look;
  }
  // Truncated to whole seconds: a set 1.9 s old counts as 1 and its miss stands, while one 2.0 s
  // old is scanned again.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *entry.built_at);
  if (!asked && age.count() > 1) {
    if (!entry.building) {
      entry.building = true;
      look.start_scan = true;
      asked = true;
    }
    return look;
  }
  // While a scan is running the answer stays `Waiting`, as that scan may still find the id.
  if (!entry.building) look.answer = Answer::Missing;
  return look;
}

void TranscriptIndex::publish(const Key& key, TranscriptIds ids, core::SteadyTime now) {
  auto shared = std::make_shared<const TranscriptIds>(std::move(ids));
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[key];
  entry.ids = std::move(shared);
  entry.built_at = now;
  // Cleared together with the new set and stamp under one lock, so no look sees a finished scan
  // with old ids.
  entry.building = false;
}

void spawn_index_build(std::shared_ptr<TranscriptIndex> index, TranscriptIndex::Key key, core::BlockingPool& pool,
                       const core::Clock& clock) {
  // The task shares ownership of the index, so a scan can still publish after the check that began
  // it has timed out.
  boost::asio::post(pool.executor(), [index = std::move(index), key = std::move(key), &clock] {
    TranscriptIds ids = scan_transcripts(key.provider, key.home);
    index->publish(key, std::move(ids), clock.now_monotonic());
  });
}

boost::asio::awaitable<std::optional<domain::CommandError>> check_transcript(const ContinuitySink& sink,
                                                                             ResumeDecision& decision,
                                                                             domain::AgentEngine engine, bool strict) {
  const bool checked = engine == domain::AgentEngine::ClaudeCode || engine == domain::AgentEngine::Codex;
  // Also makes a second call harmless after a fresh start, since the conversation has been reset
  // by then.
  if (!decision.conversation || decision.args.empty() || !checked) co_return std::nullopt;
  const TranscriptProvider provider = provider_of(engine);
  const std::filesystem::path& fallback =
      provider == TranscriptProvider::Codex ? sink.codex_home() : sink.claude_home();
  TranscriptIndex::Key key{provider, decision.account_home.value_or(fallback).string()};
  auto waiting = transcript_exists(sink.transcript_index(), std::move(key), ascii_lower(*decision.conversation),
                                   sink.clock(), sink.blocking());
  const std::optional<TranscriptIndex::Answer> answer = co_await std::move(waiting);
  // `Present` and a timeout both leave the decision as it was.
  if (answer != TranscriptIndex::Answer::Missing) co_return std::nullopt;
  if (strict) co_return provider == TranscriptProvider::Codex ? kCodexMissing : kClaudeMissing;
  // Reached only when not strict; in the strict case the error returns with the decision
  // unchanged.
  decision.args.clear();
  decision.conversation.reset();
  decision.empty_conversation = true;
  decision.reason = FreshStartReason::NoMessages;
  co_return std::nullopt;
}

}  // namespace vz::terminals
