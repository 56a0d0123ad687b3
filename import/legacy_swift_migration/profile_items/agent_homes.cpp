/*
 * Copies the notes and skills of older Agent homes into the homes of the Agents they were mapped
 * to. The Agents folder is listed, each UUID-named folder is matched through the journal to an
 * Agent whose profile still loads, and that home is then carried: both memory files first, the
 * skills after them. Listing and reading older files runs on the blocking pool, while writing goes
 * through the mind service. Homes and their files are handled strictly one at a time, so the tally
 * passed by reference has a single writer.
 */
#include "import/legacy_swift_migration/profile_items/agent_homes.hpp"

#include <sys/stat.h>

#include <array>
#include <expected>
#include <utility>

#include "agents/mind/agent_mind.hpp"
#include "import/profile_folder/legacy_import_files_current.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::import::legacy_swift_migration::homes {
namespace {

using Reason = MigrationReason;

// `lstat` does not follow links, so a link to a folder is not taken for a real one.
bool real_folder(const std::filesystem::path& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode);
}

// The text of one older file, bounded: none when it is missing; false when
// it is refused (a link, not a regular file, too large, unreadable).
using OlderText = std::expected<std::optional<core::SecretText>, bool>;
// A missing file is a success holding nothing, which lets callers tell it from a refused one. The
// error value is always `false` and says nothing more, so test only whether there is a result.
OlderText read_older_text(const std::filesystem::path& file, std::size_t max_bytes) {
  auto opened = preflight_legacy_import_source(file, max_bytes);
  if (!opened) return std::unexpected(false);
  if (!*opened) return std::optional<core::SecretText>();
  auto bytes = NativeLegacyImportSource::read(std::move(**opened), file);
  if (!bytes) return std::unexpected(false);
  return std::optional<core::SecretText>(core::SecretText(std::move(*bytes)));
}

// Ties a kind of notes to its file name in the older home. `name` views a string literal, so
// copies may outlive the array's loop.
struct MemoryFile {
  domain::MemoryTarget target;
  std::string_view name;
};
constexpr std::array<MemoryFile, 2> kMemoryFiles{MemoryFile{domain::MemoryTarget::Memory, "MEMORY.md"},
                                                 MemoryFile{domain::MemoryTarget::User, "USER.md"}};

boost::asio::awaitable<void> carry_memory_file(std::shared_ptr<const profile::ProfileContext> context,
                                               core::Uuid agent, std::filesystem::path older_home, MemoryFile file,
                                               agents::AgentMindSnapshot snapshot, Tally& tally) {
  auto reading = core::run_blocking(*context->pool, [path = older_home / file.name] {
    return read_older_text(path, kMaxOlderMemoryBytes);
  });
  auto read = co_await std::move(reading);
  // Three layers are unwrapped here: `read` fails when the pool's work did, `*read` when the file
  // was refused, and `**read` is empty when the file is missing. Only the first two count as
  // skipped; a home without this file is normal.
  if (!read || !*read) co_return tally.skip(Reason::SourceUnreadable);
  if (!**read) co_return;
  core::SecretText text = std::move(***read);
  const bool memory = file.target == domain::MemoryTarget::Memory;
  // Notes the Agent keeps here already win over the older ones.
  if (!core::trim_white_space(memory ? snapshot.memory : snapshot.user).empty()) {
    co_return tally.note(Reason::MemoryKept);
  }
  // The revision must belong to the same kind of notes as the file being written. When the
  // snapshot has none, the hash of empty text is passed as the expected content.
  const std::optional<std::string>& revision = memory ? snapshot.memory_revision : snapshot.user_revision;
  auto writing = context->minds->write_memory(agent, file.target, std::string(text.reveal()),
                                              revision.value_or(core::sha256_hex(std::string_view())), true, 0);
  // The wipe must follow the call above, whose argument is copied out of `text`, and it precedes
  // the await so that `text` is not held during the write.
  text.wipe();
  auto written = co_await std::move(writing);
  if (written) {
    tally.add_migrated();
  } else {
    tally.skip(Reason::TargetUnavailable);
  }
}

// Blocking. The skill folders of an older home, in listing order.
std::vector<std::string> older_skills(const std::filesystem::path& older_home) {
  // The result stays empty when "skills" is missing, is a link or cannot be opened, so a home
  // without skills is no failure.
  std::vector<std::string> skills;
  const std::filesystem::path folder = older_home / "skills";
  if (!real_folder(folder)) return skills;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    // Only accepted folders count toward the limit; stray files and links do not use it up.
    if (skills.size() >= kMaxOlderSkills) break;
    std::error_code type_error;
    // `symlink_status` judges the entry itself, so a link to a skill folder is passed over.
    if (entry.symlink_status(type_error).type() == std::filesystem::file_type::directory) {
      skills.push_back(entry.path().filename().string());
    }
  }
  return skills;
}

boost::asio::awaitable<void> carry_skill(std::shared_ptr<const profile::ProfileContext> context, core::Uuid agent,
                                         std::filesystem::path older_home, std::string skill, Tally& tally) {
  auto reading = core::run_blocking(*context->pool, [path = older_home / "skills" / skill / "SKILL.md"] {
    return read_older_text(path, kMaxOlderSkillBytes);
  });
  auto read = co_await std::move(reading);
  // Unlike a memory file, a missing SKILL.md is counted as skipped: the folder promised a skill
  // and holds none.
  if (!read || !*read || !**read) co_return tally.skip(Reason::SkillInvalid);
  core::SecretText text = std::move(***read);
  auto installing = context->minds->install_skill_if_absent(agent, std::move(skill), std::string(text.reveal()));
  text.wipe();
  auto installed = co_await std::move(installing);
  if (!installed) co_return tally.skip(Reason::SkillInvalid);
  // The flag tells a skill installed now from one the Agent already had, which is left as it is
  // and noted without counting as skipped.
  if (installed->flag) {
    tally.add_migrated();
  } else {
    tally.note(Reason::SkillExists);
  }
}

}  // namespace

// Plain files and links are listed too, with `folder` false; the caller filters them out.
std::optional<std::vector<HomeEntry>> list_home_entries(const std::filesystem::path& source) {
  const std::filesystem::path folder = source / kAgentsFolderName;
  if (!real_folder(folder)) return std::nullopt;
  std::vector<HomeEntry> entries;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code type_error;
    const bool is_folder = entry.symlink_status(type_error).type() == std::filesystem::file_type::directory;
    entries.push_back({.name = entry.path().filename().string(), .folder = is_folder});
  }
  // A folder that cannot be opened gives none, which keeps it apart from an empty folder, whose
  // list is merely empty.
  if (error) return std::nullopt;
  return entries;
}

// A reason is returned only before anything has been written. From the first memory file on, each
// file and skill records its own outcome in the tally and the result is none.
boost::asio::awaitable<std::optional<MigrationReason>> migrate_one_home(
    std::shared_ptr<LegacySwiftMigration>, std::shared_ptr<const profile::ProfileContext> context, core::Uuid agent,
    std::string older_home, Tally& tally) {
  if (!context->minds) co_return Reason::TargetUnavailable;
  auto resolving = context->minds->resolve_home_for_process(agent);
  if (!co_await std::move(resolving)) co_return Reason::TargetUnavailable;
  // The snapshot is taken just before the writes because it decides which notes are kept and
  // supplies the revisions the writes are compared with.
  auto refreshing = context->minds->refresh(agent);
  auto snapshot = co_await std::move(refreshing);
  if (!snapshot) co_return Reason::TargetUnavailable;
  // One snapshot serves both files, as each uses only the text and revision of its own kind.
  for (const MemoryFile& file : kMemoryFiles) {
    auto carrying = carry_memory_file(context, agent, older_home, file, *snapshot, tally);
    co_await std::move(carrying);
  }
  auto listing = core::run_blocking(*context->pool, [home = std::filesystem::path(older_home)] {
    return older_skills(home);
  });
  auto skills = co_await std::move(listing);
  if (!skills) co_return std::nullopt;
  for (std::string& skill : *skills) {
    auto carrying = carry_skill(context, agent, older_home, std::move(skill), tally);
    co_await std::move(carrying);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<ItemOutcome> migrate_agent_homes(std::shared_ptr<LegacySwiftMigration> service,
                                                        std::shared_ptr<const profile::ProfileContext> context,
                                                        Journal& journal) {
  if (!service->source()) co_return Tally::with_status(ItemStatus::NotPresent);
  const std::filesystem::path source = *service->source();
  auto listing = core::run_blocking(*context->pool, [source] { return list_home_entries(source); });
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*entries) co_return Tally::with_status(ItemStatus::NotPresent);
  Tally tally;
  for (const HomeEntry& entry : **entries) {
    // Anything but a real folder with a UUID for a name is passed over without a reason.
    const auto older = entry.folder ? core::Uuid::parse(entry.name) : std::nullopt;
    if (!older) continue;
    const auto mapped = journal.agent_ids.find(*older);
    if (mapped == journal.agent_ids.end()) {
      tally.skip(Reason::HomeOrphaned);
      continue;
    }
    // A journal entry alone is not enough, since the Agent may be gone from the database. A failed
    // load is treated like a missing profile.
    auto loading = persistence::load_agent_profile(context->persistence, mapped->second);
    auto profile = co_await std::move(loading);
    if (!profile || !*profile) {
      tally.skip(Reason::HomeOrphaned);
      continue;
    }
    // The path uses the folder's name as listed, not the parsed UUID printed again, which could
    // differ in letter case.
    auto carrying =
        migrate_one_home(service, context, mapped->second, (source / kAgentsFolderName / entry.name).string(), tally);
    // A home left behind whole counts as one skip, and the loop goes on with the next.
    if (const std::optional<MigrationReason> left = co_await std::move(carrying)) tally.skip(*left);
  }
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::homes
