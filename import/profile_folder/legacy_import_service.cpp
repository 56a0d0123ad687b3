/*
 * Converts a finished import plan into the application that persistence takes: agents, routines,
 * place labels, chat descriptions and, given an archive text, transcripts. Two paths lead there.
 * One first calls reverify_legacy_sources with the previewed digest and may add transcripts; the
 * other writes recovery copies, drops the source bytes, then builds without transcripts and with
 * the routines switched off. The folders for the copies are created for the owner alone and
 * checked for links and for lying inside their parent. Failures travel as values, and the first
 * one ends the step, so a caller gets a whole application or none.
 */
#include "import/profile_folder/legacy_import_service.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "domain/routine/routine.hpp"
#include "import/profile_folder/legacy_import_files_current.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "platform/terminals/provider_working_directory.hpp"

namespace vz::import {
namespace {

using Kind = LegacyImportFailureKind;

// The label names the item that failed, such as a file of the recovery copies; it stays empty
// where the kind alone is reported.
LegacyImportFailure failure(Kind kind, std::string label = {}) { return LegacyImportFailure{kind, std::move(label)}; }

// -- Private folders --------------------------------------------------------------

// No code point below U+0020 nor from U+007F to U+009F (C1 controls are
// 0xC2 0x80 to 0xC2 0x9F in UTF-8).
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Without the cast, bytes above 0x7F would be negative where char is signed and would all
    // count as below 0x20.
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Accepts a single path component. An empty name or "." would lead to the parent itself and ".."
// out of it; a name with a leading slash would replace the parent when the two are joined.
bool plain_child_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && !has_control_character(name);
}

// Upper-case digits are refused, so a digest has just one spelling when it serves as a folder
// name.
bool lower_hex_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// -- The application --------------------------------------------------------------

// Provider texts in the order of LegacyEngine.
constexpr std::array<std::string_view, kLegacyEngineCount> kProviderTexts = {
    "claude_code", "codex", "cursor", "gemini",      "github_copilot", "droid", "open_code", "deep_seek",
    "grok",        "kimi",  "amp",    "antigravity", "aider",          "muse",  "terminal"};

// The switch has no default, so a compiler can warn when an enumerator is added. A value that
// matches no case ends as "accept_edits".
std::string_view mode_text(domain::ChatRunMode mode) {
  switch (mode) {
    case domain::ChatRunMode::AcceptEdits:
      return "accept_edits";
    case domain::ChatRunMode::FullAccess:
      return "full_access";
    case domain::ChatRunMode::ReadOnly:
      return "read_only";
  }
  return "accept_edits";
}

domain::AgentReflectionMode reflection_of(LegacyReflectionMode mode) {
  switch (mode) {
    case LegacyReflectionMode::Ask:
      return domain::AgentReflectionMode::Ask;
    case LegacyReflectionMode::Auto:
      return domain::AgentReflectionMode::Auto;
    case LegacyReflectionMode::Off:
      return domain::AgentReflectionMode::Off;
  }
  // Reached by a value that matches no case, which is then treated as Ask.
  return domain::AgentReflectionMode::Ask;
}

// The Agent's profile, without places: an old folder gains no authority
// until the user enrols it again.
ImportResult<domain::AgentProfile> agent_profile(const LegacyPlannedAgent& agent) {
  auto engine = legacy_engine_agent_engine(agent.engine);
  // An engine without an agent form is reported as Internal, not Invalid: the input here is a plan
  // that was already built, not the user's file.
  if (!engine) return std::unexpected(failure(Kind::Internal));
  const domain::ImportedAgentRecord record{.id = agent.id,
                                           .engine = *engine,
                                           .name = agent.name,
                                           .brief = agent.brief,
                                           .created_at_unix_ms = agent.created_at_unix_ms,
                                           .memory_budget = agent.memory_budget,
                                           .reflection_mode = reflection_of(agent.reflection_mode),
                                           .allow_agent_scheduling = agent.allow_agent_scheduling,
                                           .allow_agent_messaging = agent.allow_agent_messaging,
                                           .disabled_plugin_ids = agent.disabled_plugin_ids,
                                           .plan = agent.default_plan,
                                           .mode = agent.default_mode,
                                           .model = agent.default_model};
  // The domain decides whether the record makes a valid profile; a refusal fails the whole
  // application, since add_agents_and_routines stops at the first error.
  auto profile = domain::profile_from_imported_record(record);
  if (!profile) return std::unexpected(failure(Kind::Internal));
  return std::move(*profile);
}

// Gives the cadence as planned; routine_of normalizes it.
domain::RoutineCadence routine_cadence(const LegacyRoutineCadence& cadence) {
  if (const auto* interval = std::get_if<LegacyIntervalCadence>(&cadence)) {
    return domain::RoutineCadence::interval(static_cast<double>(interval->seconds));
  }
  // std::get throws when the variant holds another type, so a further kind of cadence needs its
  // own branch above this line.
  const auto& clock = std::get<LegacyClockCadence>(cadence);
  std::optional<domain::RoutineWeekdays> weekdays;
  // An empty list of weekdays is passed on as no list at all, not as a list that matches no day.
  if (!clock.weekdays.empty()) weekdays = clock.weekdays;
  return domain::RoutineCadence{domain::RoutineCadence::Clock{clock.hour, clock.minute, std::move(weekdays)}};
}

// The routine with a canonical cadence. Its old folder and its last run's
// chat are not carried: a routine gains no path or transcript authority.
ImportResult<domain::Routine> routine_of(const LegacyPlannedRoutine& planned) {
  // Normalized before the routine is put together, so that the validation below judges the cadence
  // that will be handed on.
  auto cadence = domain::RoutineCadence::normalized(routine_cadence(planned.cadence));
  if (!cadence) return std::unexpected(failure(Kind::Internal));
  domain::Routine routine{.id = planned.id,
                          .agent_id = planned.agent_id,
                          .name = planned.name,
                          .prompt = planned.prompt,
                          .cadence = std::move(*cadence),
                          .enabled = planned.enabled,
                          .author = planned.author == LegacyRoutineAuthor::Agent ? domain::RoutineAuthor::Agent
                                                                                 : domain::RoutineAuthor::Builder,
                          .workspace_id = std::nullopt,
                          .created_at_unix_ms = planned.created_at_unix_ms,
                          .next_run_at_unix_ms = planned.next_run_at_unix_ms,
                          .last_run_at_unix_ms = planned.last_run_at_unix_ms,
                          .last_run_thread_id = std::nullopt,
                          .last_error = std::nullopt};
  // Runs on the complete routine, after the folder and the last run's chat have been left out, so
  // it judges what persistence will get.
  if (!domain::Routine::validate(routine)) return std::unexpected(failure(Kind::Internal));
  return routine;
}

// Has no way to fail. Engine and status index their name tables directly, so both must lie within
// them, and reordering either enum without its table would store the wrong text with no error. The
// mode goes through a switch and does not depend on order.
persistence::LegacyImportChatMetadata chat_metadata(const LegacyPlannedChat& chat) {
  return {.id = chat.id,
          .profile_id = chat.owner_agent_id,
          .routine_id = chat.routine_id,
          .title = std::string(core::trim_white_space(chat.title)),
          .provider = std::string(kProviderTexts[static_cast<std::size_t>(chat.engine)]),
          .mode = std::string(mode_text(chat.mode)),
          .source_status = std::string(kLegacyChatStatusNames[static_cast<std::size_t>(chat.status)]),
          .planned = chat.plan,
          .source_item_count = chat.item_count,
          .created_at_unix_ms = chat.created_at_unix_ms,
          .updated_at_unix_ms = chat.updated_at_unix_ms};
}

// An archived chat's old id; the rest of it is read by its import.
struct ArchivedChatId {
  // Read as text first; transcripts parses it as a UUID itself, so an id of another form skips the
  // element instead of failing the archive.
  std::string id;
};
constexpr auto kArchivedChatId = core::codec::record<ArchivedChatId>(
    "ArchivedChatId", {.unknown = core::UnknownMembers::Ignore}, core::codec::field("id", &ArchivedChatId::id));

// Every planned chat from its archived form, found by its old id; the first
// element of an id wins and elements without a UUID id are not indexed.
ImportResult<std::vector<domain::ChatThread>> transcripts(const std::vector<LegacyPlannedChat>& planned,
                                                          std::string_view archive) {
  // The byte bound is the only limit set here; the others keep the defaults of JsonLimits, unlike
  // the row parse with its own nesting bound.
  auto parsed = core::parse_json(archive, core::JsonLimits{.max_bytes = kMaxLegacyArchiveFileBytes});
  if (!parsed || !parsed->is_array()) return std::unexpected(failure(Kind::Invalid));
  // The pointers lead into the parsed array, which must stay alive and unchanged until the last
  // lookup.
  std::map<core::Uuid, const core::Json*> index;
  for (const core::Json& element : *parsed) {
    const auto id = kArchivedChatId.read(element);
    // An element without a readable id is no failure in itself; it matters only when a planned
    // chat cannot be found for want of it.
    if (!id) continue;
    // emplace leaves an entry that is already there alone, which is what makes the first element
    // win; an assignment by key would keep the last.
    if (auto uuid = core::Uuid::parse(id->id)) index.emplace(*uuid, &element);
  }
  std::vector<domain::ChatThread> threads;
  threads.reserve(planned.size());
  for (const LegacyPlannedChat& chat : planned) {
    // Looked up by source_id, the id used in the archive, and not by the chat's own id, which need
    // not be the same.
    const auto found = index.find(chat.source_id);
    // One missing chat fails the whole call, so the result can be short of the plan only by the
    // empty transcripts passed over below.
    if (found == index.end()) return std::unexpected(failure(Kind::Invalid));
    auto thread = VZ_TRY(import_transcript(chat, *found->second));
    // The chat store keeps no chat without items (it would read one back as
    // damaged): an empty transcript leaves the chat its description alone.
    if (thread.items.empty()) continue;
    threads.push_back(std::move(thread));
  }
  return threads;
}

// Agents and routines in plan order; the first that does not convert fails all.
ImportResult<void> add_agents_and_routines(const LegacyImportPlan& plan,
                                           persistence::LegacyImportApplication& application) {
  application.agents.reserve(plan.agents.size());
  for (const LegacyPlannedAgent& agent : plan.agents) {
    // An error returns at once and may leave earlier agents in the application;
    // application_from_plan then returns the error and drops it.
    auto profile = VZ_TRY(agent_profile(agent));
    application.agents.push_back(std::move(profile));
  }
  application.routines.reserve(plan.routines.size());
  for (const LegacyPlannedRoutine& planned : plan.routines) {
    auto routine = VZ_TRY(routine_of(planned));
    application.routines.push_back(std::move(routine));
  }
  return {};
}

}  // namespace

// -- Private folders --------------------------------------------------------------

ImportResult<std::filesystem::path> checked_directory(const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& parent) {
  struct stat info {};
  // lstat does not follow a link in the last component, so a symbolic link to a directory is
  // refused here; stat would report the target and let it through.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::unexpected(failure(Kind::Unavailable));
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  // lstat looks only at the last component as such; comparing the path with its resolved form is
  // what covers the folders above it.
  if (error || !path_matches_canonical(path, canonical)) return std::unexpected(failure(Kind::Unavailable));
  if (parent) {
    // The parent is resolved as well, so two canonical paths are compared and a different spelling
    // of the parent does not change the answer.
    const std::filesystem::path parent_canonical = std::filesystem::canonical(*parent, error);
    if (error || !platform::strictly_inside(canonical, parent_canonical))
      return std::unexpected(failure(Kind::Unavailable));
  }
  // Comes last and works on the canonical path, so permissions are changed only on a folder that
  // has passed the tests above. Narrowing earlier could alter a folder that is then refused.
  if (!core::harden_private_path(canonical, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::unexpected(failure(Kind::Unavailable));
  }
  return canonical;
}

ImportResult<std::filesystem::path> create_private_child(const std::filesystem::path& parent, std::string_view name) {
  // Tested before the join, because the path built from an unchecked name could already point
  // outside the parent when mkdir runs.
  if (!plain_child_name(name)) return std::unexpected(failure(Kind::Unavailable));
  const std::filesystem::path child = parent / name;
  // Owner-only from the start; an existing folder is checked and narrowed below.
  if (::mkdir(child.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failure(Kind::Unavailable));
  // mkdir also answers EEXIST when a file or a link has the name, so an existing entry is not
  // taken on trust: this call refuses it if it is no directory. Passing the parent adds the test
  // that the child lies inside it.
  return checked_directory(child, parent);
}

// -- Recovery copies --------------------------------------------------------------

std::string legacy_snapshot_digest_hex(const LegacyArchiveSnapshot& snapshot) {
  // Covers the name, length and content of each file in the order of the snapshot, so the same
  // files listed in another order give another digest.
  core::Sha256 hash;
  for (const LegacyArchiveFile& file : snapshot) {
    hash.update(file.name);
    std::array<std::uint8_t, 8> length{};
    const std::uint64_t size = file.bytes.size();
    // Least significant byte first, whatever the host's order: a size of 300 gives 2C 01 and six
    // zero bytes.
    for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
    hash.update(length);
    hash.update(file.bytes);
  }
  return core::hex_encode(hash.finish());
}

ImportResult<void> persist_recovery_sources(const std::filesystem::path& recovery, std::string_view fingerprint,
                                            const OwnedSources& sources) {
  // Checked before the text becomes a folder name. The name follows from the sources, so a repeat
  // with the same ones comes back to the same folder, which create_private_child accepts when it
  // exists.
  if (!lower_hex_fingerprint(fingerprint)) return std::unexpected(failure(Kind::Internal));
  auto folder = create_private_child(recovery, fingerprint);
  // The inner error is replaced, so the caller learns that the recovery copy failed and not merely
  // that a folder was unavailable.
  if (!folder) return std::unexpected(failure(Kind::RecoveryWrite, "recovery-directory"));
  const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
      {"agents.json", &sources.agents},
      {"workspaces.json", &sources.workspaces},
      {"routines.json", &sources.routines},
      {"chats.json", &sources.chats}};
  for (const auto& [name, bytes] : files) {
    // Tests the optional and not the text: an absent source gets no copy, while an empty one is
    // still handed on to be written.
    if (!*bytes) continue;
    // The first copy that fails ends the call; those written before it stay in the folder.
    if (!persist_legacy_recovery_copy(*folder, name, **bytes)) {
      return std::unexpected(failure(Kind::RecoveryWrite, std::string(name)));
    }
  }
  if (!sources.snapshot) return {};
  // The snapshot has a folder of its own, named by its digest, so two snapshots with different
  // content under one fingerprint do not share file names.
  auto database = VZ_TRY(create_private_child(*folder, "sqlite-" + legacy_snapshot_digest_hex(*sources.snapshot)));
  for (const LegacyArchiveFile& file : *sources.snapshot) {
    if (!persist_legacy_recovery_copy(database, file.name, file.bytes)) {
      return std::unexpected(failure(Kind::RecoveryWrite, std::string(file.name)));
    }
  }
  return {};
}

// -- The application --------------------------------------------------------------

std::string safe_place_hint(std::string_view path) {
  // The pieces from the end: each runs from just after a separator to the
  // next one (or the end of the text).
  std::size_t end = path.size();
  // Traced with "/work/code/", 11 bytes: the piece after the last slash is empty, so end moves
  // from 11 to 10; the next separator is at 5, and the piece from 6 to 10 is "code".
  for (;;) {
    // With end at 0, end - 1 would wrap to npos and search the whole text again, so a path of
    // separators alone, such as "/", would never leave the loop.
    const std::size_t separator = end == 0 ? std::string_view::npos : path.find_last_of("/\\", end - 1);
    const std::size_t begin = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string_view piece = core::trim_white_space(path.substr(begin, end - begin));
    if (!piece.empty()) {
      // These pieces only refer to some other folder. The search stops with the fallback name and
      // does not climb further, so "code/.." does not come out as "code".
      if (piece == "." || piece == "~" || piece == "..") break;
      return std::string(piece);
    }
    if (separator == std::string_view::npos) break;
    end = separator;
  }
  return std::string(kLegacyPlaceFallbackName);
}

// Either the whole plan is converted or an error comes back; nothing is stored here. Agents,
// routines and transcripts can fail, while labels and chat descriptions cannot.
ImportResult<persistence::LegacyImportApplication> application_from_plan(LegacyImportPlan plan,
                                                                         std::int64_t applied_at_unix_ms,
                                                                         std::optional<std::string_view> chat_archive) {
  persistence::LegacyImportApplication application;
  application.report_json = write_legacy_import_report(plan.report);
  application.fingerprint = plan.report.fingerprint;
  application.report_version = plan.report.report_version;
  VZ_TRY(add_agents_and_routines(plan, application));
  application.place_labels.reserve(plan.places.size());
  for (const LegacyPlannedPlace& place : plan.places) {
    // A place goes over as a label alone: its id and the last usable piece of its name, with the
    // folders above it left out.
    application.place_labels.push_back({.import_id = place.id, .display_name = safe_place_hint(place.name)});
  }
  application.chat_metadata.reserve(plan.chats.size());
  for (const LegacyPlannedChat& chat : plan.chats) application.chat_metadata.push_back(chat_metadata(chat));
  // The descriptions above are made for each planned chat either way; without an archive text the
  // list of transcripts stays empty.
  if (chat_archive) {
    auto threads = VZ_TRY(transcripts(plan.chats, *chat_archive));
    application.chats = std::move(threads);
  }
  application.applied_at_unix_ms = applied_at_unix_ms;
  return application;
}

// -- The apply's steps on the blocking pool ---------------------------------------

ImportResult<VerifiedLegacyImport> reverify_legacy_import(const std::filesystem::path& canonical_root,
                                                          LegacyImportPlan plan, const core::Sha256Digest& previewed,
                                                          std::int64_t created_at_unix_ms) {
  // Comes before the build, so an error from the check ends the call while no application exists
  // yet.
  auto sources = VZ_TRY(reverify_legacy_sources(canonical_root, previewed));
  std::optional<std::string_view> chats;
  // Transcripts need both the snapshot and the chats text; if either is absent, the chats go over
  // as descriptions alone. The view borrows from sources, which may therefore be moved into the
  // result only after the build.
  if (sources.snapshot && sources.chats) chats = *sources.chats;
  auto application = VZ_TRY(application_from_plan(std::move(plan), created_at_unix_ms, chats));
  return VerifiedLegacyImport{std::move(application), std::move(sources)};
}

ImportResult<persistence::LegacyImportApplication> automatic_legacy_application(const std::filesystem::path& recovery,
                                                                                LegacyImportPlan plan,
                                                                                std::int64_t now_unix_ms,
                                                                                OwnedSources sources) {
  // The copies come first: if one cannot be written, the import stops here with that error and no
  // application is built.
  if (auto kept = persist_recovery_sources(recovery, plan.report.fingerprint, sources); !kept) {
    return std::unexpected(kept.error());
  }
  // Possible at this point because the copies are written and the build takes no archive text, so
  // nothing below borrows from these bytes.
  sources = OwnedSources{};  // released before the build
  auto application = VZ_TRY(application_from_plan(std::move(plan), now_unix_ms, std::nullopt));
  // Switches off every routine whatever the plan says, so none arrives enabled by this path;
  // reverify_legacy_import leaves the flag as planned.
  for (domain::Routine& routine : application.routines) routine.enabled = false;
  return application;
}

// -- The preview ------------------------------------------------------------------

namespace {

// The report through its own description (legacy_import_core.cpp).
constexpr auto kPreviewReport = core::codec::custom<LegacyImportReport>(
    [](const core::Json& v, const std::string& path) {
      // The type_identity argument picks the description by overload, so the report inside a
      // preview is read and written by the same rules as a report on its own.
      return describe(std::type_identity<LegacyImportReport>{}).read(v, path);
    },
    [](const LegacyImportReport& report) { return describe(std::type_identity<LegacyImportReport>{}).write(report); });

constexpr auto kPreviewPlace = core::codec::record<LegacyImportPreviewPlace>(
    "LegacyImportPreviewPlace", core::codec::field("importId", &LegacyImportPreviewPlace::import_id),
    core::codec::field("displayName", &LegacyImportPreviewPlace::display_name));

constexpr auto kPreviewAgent = core::codec::record<LegacyImportPreviewAgent>(
    "LegacyImportPreviewAgent", core::codec::field("importId", &LegacyImportPreviewAgent::import_id),
    core::codec::field("name", &LegacyImportPreviewAgent::name));

// The quoted keys are the JSON form and do not follow the C++ member names: a member can be
// renamed freely, but a changed key changes what readers of the JSON find. The codecs for the
// report, places and agents are used here by value, so they have to be defined above.
constexpr auto kPreview = core::codec::record<LegacyImportPreview>(
    "LegacyImportPreview", core::codec::field("previewId", &LegacyImportPreview::preview_id),
    core::codec::field("report", &LegacyImportPreview::report, kPreviewReport),
    core::codec::field("places", &LegacyImportPreview::places,
                       core::codec::array_of(core::codec::nested(kPreviewPlace))),
    core::codec::field("applied", &LegacyImportPreview::applied),
    core::codec::field("agents", &LegacyImportPreview::agents,
                       core::codec::array_of(core::codec::nested(kPreviewAgent))));

}  // namespace

VZ_DESCRIBE(kPreview)

// Every member of a preview is in its range: the write cannot fail.
core::Json to_json(const LegacyImportPreview& preview) { return kPreview.write(preview).value(); }

// -- The service ------------------------------------------------------------------

LegacyImportService::LegacyImportService(std::filesystem::path recovery_folder,
                                         persistence::PersistenceService persistence)
    : recovery_folder_(std::move(recovery_folder)), persistence_(std::move(persistence)) {}

}  // namespace vz::import
