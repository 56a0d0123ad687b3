/*
 * Exercises the import service with real folders, real SQLite files and hand-written JSON. Small
 * fixtures feed the tests: a planned chat with its archived form, a profile folder as JSON text
 * that the real planner turns into a plan, and a folder on disk with a chat archive. The tests
 * follow an import's path: transcripts and private folders first, then recovery copies, the
 * application written to a database, and last the re-verification and the automatic apply.
 * Refusals are checked by their failure kind, and for recovery writes also by the name of what
 * failed.
 */
#include "import/profile_folder/legacy_import_service.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "import/profile_folder/legacy_import_planner.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/text/encoding.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/import/legacy_snapshot.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import {
namespace {

namespace fs = std::filesystem;
using Kind = LegacyImportFailureKind;
using vz::testing::error_of;

// The source and new ids differ in one digit, so a thread that kept its archived id instead of
// taking the planned one would fail the id check.
constexpr std::string_view kSourceChat = "0000000c-0000-4000-8000-000000000000";
constexpr std::string_view kNewChat = "0000000d-0000-4000-8000-000000000000";

core::Uuid uuid_of(std::string_view text) { return core::Uuid::parse(text).value(); }

// Several fields contradict or complete the archived form below. The title differs from the
// archived one, and mode, plan flag and status appear only here, so the assertions show which side
// each value of the thread comes from.
LegacyPlannedChat planned_chat() {
  return LegacyPlannedChat{.source_id = uuid_of(kSourceChat),
                           .id = uuid_of(kNewChat),
                           .title = "Release notes",
                           .engine = LegacyEngine::Codex,
                           .mode = domain::ChatRunMode::ReadOnly,
                           .status = LegacyChatStatus::Idle,
                           .plan = true,
                           .item_count = 2,
                           .created_at_unix_ms = 1'700'000'000'000,
                           .updated_at_unix_ms = 1'700'000'100'000};
}

// An archived chat as the older application stored it, two items long.
core::Json archived_chat() {
  // Doubled braces are fmt escapes for single ones. The text mixes accepted edge cases: an empty
  // plans list, attachments as an empty array and as null, and a null mail member. The active plan
  // is spelled twice: null under activePlanID, which is checked, and a string under activePlanId,
  // which must not cause a refusal.
  return core::parse_json(fmt::format(R"({{"id": "{}", "title": "ignored", "titleOrigin": "manual",
    "model": "gpt-5", "usage": {{"inputTokens": 10, "outputTokens": 20, "costUsd": 0.5}}, "tabOrder": 2.5,
    "pinned": true, "plans": [], "activePlanID": null, "activePlanId": "not checked",
    "items": [
      {{"id": "u1", "kind": "user", "text": "Write the notes", "createdAt": "2024-01-01T00:00:00Z",
        "attachments": []}},
      {{"id": "t1", "kind": "tool", "title": "grep", "toolName": "grep", "status": "inProgress", "exitCode": 1,
        "createdAt": "2024-01-01T01:00:00.123456789+01:00", "attachments": null, "mail": null}}]}})",
                                      kSourceChat))
      .value();
}

TEST(LegacyTranscript, ConvertsThePlannedChatWithItsArchivedSettingsAndItems) {
  const auto thread = import_transcript(planned_chat(), archived_chat());
  ASSERT_TRUE(thread.has_value()) << static_cast<int>(error_of(thread).kind);
  EXPECT_EQ(thread->id, uuid_of(kNewChat));
  EXPECT_EQ(thread->provider, domain::AgentEngine::Codex);
  EXPECT_EQ(thread->title, "Release notes");
  EXPECT_EQ(thread->title_origin, domain::ChatTitleOrigin::Manual);
  // A converted thread has no resume cursor, as the next line checks, and is marked as needing a
  // handoff to its provider.
  EXPECT_TRUE(thread->needs_provider_handoff);
  EXPECT_TRUE(thread->places.empty() && thread->plans.empty() && !thread->active_plan_id && !thread->resume_cursor);
  EXPECT_EQ(thread->mode, domain::ChatRunMode::ReadOnly);
  EXPECT_TRUE(thread->plan);
  EXPECT_EQ(thread->model, "gpt-5");
  EXPECT_EQ(thread->usage, (domain::ChatUsage{10, 20, 0.5}));
  EXPECT_EQ(thread->tab_order, 2.5);
  EXPECT_TRUE(thread->pinned);
  EXPECT_EQ(thread->status, domain::ChatThreadStatus::Idle);
  EXPECT_EQ(thread->created_at_unix_ms, 1'700'000'000'000);
  ASSERT_EQ(thread->items.size(), 2u);
  const domain::ChatItem& user = thread->items[0];
  EXPECT_EQ(user.text, "Write the notes");
  // 1'704'067'200'000 is 2024-01-01T00:00:00Z in Unix milliseconds, the base that the tool item's
  // time below is measured against.
  EXPECT_EQ(user.created_at_unix_ms, 1'704'067'200'000);
  // The archived user item has neither status nor title, and both stay unset. Missing text is
  // treated differently: it becomes an empty string, as the tool item shows.
  EXPECT_EQ(user.status, std::nullopt);
  EXPECT_EQ(user.title, std::nullopt);
  const domain::ChatItem& tool = thread->items[1];
  EXPECT_EQ(tool.text, "") << "an item without text gets the empty string";
  EXPECT_EQ(tool.status, domain::ChatItemStatus::Failed) << "a run that was in progress is over";
  EXPECT_EQ(tool.exit_code, 1);
  // 01:00:00 at offset +01:00 is 00:00:00Z, so the whole seconds equal the user item's time and
  // only the 123 ms remain on top.
  EXPECT_EQ(tool.created_at_unix_ms, 1'704'067'200'123) << "0.123456789 s is 123 ms, truncated";
  EXPECT_FALSE(tool.streaming);
}

// Each case makes one change to a chat that converts as it stands, so a refusal can only come from
// that change. The two accepted rows mark the limits: null plans count as none, and an empty items
// array is valid while a missing one is not.
TEST(LegacyTranscript, RefusesWhatTheImportDoesNotCarryOrCannotRead) {
  using Change = std::function<void(core::Json&)>;
  // The explicit reference return type is needed. With plain deduction the lambda would return a
  // copy of the item, the edits would be lost, and the refusal cases would test an unchanged chat.
  const auto item = [](core::Json& chat) -> core::Json& { return chat["items"][0]; };
  const struct {
    std::string_view name;
    Change change;
    bool accepted;
  } cases[] = {
      {"a plan", [](core::Json& c) { c["plans"] = core::Json::array({core::Json::object()}); }, false},
      {"plans null", [](core::Json& c) { c["plans"] = nullptr; }, true},
      {"an active plan", [](core::Json& c) { c["activePlanID"] = "x"; }, false},
      {"no items", [](core::Json& c) { c.erase("items"); }, false},
      {"items not an array", [](core::Json& c) { c["items"] = core::Json::object(); }, false},
      {"no items at all", [](core::Json& c) { c["items"] = core::Json::array(); }, true},
      {"a mail item", [&](core::Json& c) { item(c)["kind"] = "mail"; }, false},
      {"a mail member", [&](core::Json& c) { item(c)["mail"] = core::Json::object(); }, false},
      {"an attachment",
       [&](core::Json& c) { item(c)["attachments"] = core::Json::array({core::Json::object()}); }, false},
      {"createdAt without an offset", [&](core::Json& c) { item(c)["createdAt"] = "2024-01-01T00:00:00"; }, false},
      {"createdAt not a string", [&](core::Json& c) { item(c)["createdAt"] = 5; }, false},
      {"no createdAt", [&](core::Json& c) { item(c).erase("createdAt"); }, false},
      {"an item that is no object", [](core::Json& c) { c["items"].push_back(3); }, false},
      {"an unknown kind", [&](core::Json& c) { item(c)["kind"] = "letter"; }, false},
      {"an item without id", [&](core::Json& c) { item(c).erase("id"); }, false},
      {"two items of one id", [&](core::Json& c) { c["items"][1]["id"] = "u1"; }, false},
      {"usage of the wrong type", [](core::Json& c) { c["usage"]["inputTokens"] = "10"; }, false},
      {"an unknown title origin", [](core::Json& c) { c["titleOrigin"] = "guessed"; }, false},
      {"pinned not a boolean", [](core::Json& c) { c["pinned"] = "yes"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    core::Json chat = archived_chat();
    c.change(chat);
    const auto thread = import_transcript(planned_chat(), chat);
    EXPECT_EQ(thread.has_value(), c.accepted) << c.name;
    if (!thread) {
      EXPECT_EQ(thread.error().kind, Kind::Invalid) << c.name;
    }
  }
  // The table only alters members of an object, so the case where the chat itself has the wrong
  // JSON type is checked apart.
  EXPECT_FALSE(import_transcript(planned_chat(), core::Json::array()).has_value()) << "a chat that is no object";
}

// The archived chat has no status of its own, so the result follows from the planned status alone.
// Running and Waiting cannot go on after an import and end as Error, just like Error itself.
TEST(LegacyTranscript, AChatThatWasNotIdleArrivesInError) {
  for (LegacyChatStatus status : {LegacyChatStatus::Running, LegacyChatStatus::Waiting, LegacyChatStatus::Error}) {
    LegacyPlannedChat chat = planned_chat();
    chat.status = status;
    EXPECT_EQ(import_transcript(chat, archived_chat()).value().status, domain::ChatThreadStatus::Error);
  }
}

// The blank rule works on whole pieces: "/srv/ project /  " splits into "srv", " project " and "
// ", the last is skipped, and " project " is trimmed. The rows "/srv/.." and "/srv/." show that a
// dot name gives the fallback rather than the piece before it. The bytes E3 80 80 are the
// ideographic space U+3000, so trimming covers more than ASCII blanks.
TEST(LegacySafePlaceHint, NamesAPlaceByItsLastComponent) {
  const struct {
    std::string_view path, hint;
  } cases[] = {
      {"/Users/ana/code", "code"},       {"/Users/ana/code/", "code"},   {"C:\\Users\\ana\\work", "work"},
      {"/srv/ project /  ", "project"},  {"", "Legacy Place"},          {"///", "Legacy Place"},
      {"\\/\\", "Legacy Place"},         {"~", "Legacy Place"},         {"/srv/..", "Legacy Place"},
      {"/srv/.", "Legacy Place"},        {"plain", "plain"},            {"/srv/\xE3\x80\x80notes", "notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_place_hint(c.path), c.hint) << "'" << c.path << "'";
}

// Uses lstat so that a link would report its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits along with the permissions, so comparing with 0700 also proves
// those bits are clear.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(LegacyPrivateFolders, AChildIsMadeOrAcceptedOwnerOnlyAndRefusedWhenNotAPlainFolderInside) {
  vz::testing::TempDir dir;
  // The temporary folder may itself be reached through a link, and the functions under test refuse
  // paths that are not canonical. Without this step valid cases could fail because of where the
  // system keeps its temporary files.
  const fs::path root = fs::canonical(dir.path());
  auto made = create_private_child(root, "inbox");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, root / "inbox");
  EXPECT_EQ(mode_of(*made), 0700u);
  // Widened on purpose, so that the second call has something to harden. Left at 0700, the mode
  // check after it would prove nothing.
  fs::permissions(*made, fs::perms(0755));
  EXPECT_EQ(create_private_child(root, "inbox"), made) << "an existing folder is accepted";
  EXPECT_EQ(mode_of(*made), 0700u) << "and hardened";

  dir.write("file", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  // The first two names exist, as a regular file and as a link to a real folder; the rest are not
  // plain components. 7F is the DEL control character, and C2 85 is U+0085 in UTF-8, a control
  // character that a check of single ASCII bytes would miss.
  for (std::string_view name : {"file", "link", "", ".", "..", "a/b", "a\\b", "a\tb", "a\x7f", "a\xC2\x85"}) {
    const auto refused = create_private_child(root, name);
    ASSERT_FALSE(refused.has_value()) << "'" << name << "'";
    EXPECT_EQ(refused.error().kind, Kind::Unavailable);
  }
  // A backslash is an ordinary file name character on POSIX, so mkdir would have accepted this
  // name. Its absence shows that the name is checked before the folder is made.
  EXPECT_FALSE(fs::exists(root / "a\\b"));
}

TEST(LegacyPrivateFolders, ADirectoryIsCheckedForLinksAndItsPlaceUnderItsParent) {
  vz::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a", root / "to-a");
  EXPECT_EQ(checked_directory(root / "a" / "b", root / "a"), root / "a" / "b");
  // Appending an empty component gives "a/b/" with its separator. It is accepted, and the result
  // comes back without it.
  EXPECT_EQ(checked_directory(root / "a" / "b" / "", root / "a"), root / "a" / "b") << "a trailing separator";
  EXPECT_FALSE(checked_directory(root / "to-a").has_value()) << "a link to a folder";
  // Here the last component is a real folder and the link sits higher up, so testing only the
  // final component would let this path through.
  EXPECT_FALSE(checked_directory(root / "to-a" / "b").has_value()) << "reached through a link";
  // This path names an existing folder and passes no link, yet it is refused because the text
  // differs from its canonical form.
  EXPECT_FALSE(checked_directory(root / "a" / ".." / "a").has_value()) << "not in its canonical form";
  // Inside means strictly below: a folder is not accepted as its own child.
  EXPECT_FALSE(checked_directory(root / "a", root / "a").has_value()) << "onto its parent";
  EXPECT_FALSE(checked_directory(root / "a", root / "a" / "b").has_value()) << "outside its parent";
  EXPECT_FALSE(checked_directory(root / "missing").has_value());
}

// -- Recovery copies --------------------------------------------------------------

const std::string kFingerprint(64, 'f');

// Leaves workspaces and the archive snapshot unset, so tests can check that an absent source
// produces no file.
OwnedSources json_sources() {
  OwnedSources sources;
  sources.agents = "[1]";
  sources.routines = "[]";
  sources.chats = R"([{"id":"x"}])";
  return sources;
}

TEST(LegacyRecoveryCopies, KeepsThePresentSourcesOncePerFingerprint) {
  vz::testing::TempDir dir;
  const fs::path recovery = create_private_child(fs::canonical(dir.path()), "recovery").value();
  const OwnedSources sources = json_sources();
  ASSERT_TRUE(persist_recovery_sources(recovery, kFingerprint, sources).has_value());
  // The second run finds the files in place and succeeds because the bytes match. An import can
  // therefore be repeated after a partial run.
  ASSERT_TRUE(persist_recovery_sources(recovery, kFingerprint, sources).has_value()) << "the same bytes again";
  const fs::path folder = recovery / kFingerprint;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(vz::testing::read_file(folder / "agents.json"), "[1]");
  EXPECT_EQ(vz::testing::read_file(folder / "chats.json"), R"([{"id":"x"}])");
  EXPECT_FALSE(fs::exists(folder / "workspaces.json"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  // The three are agents.json, routines.json and chats.json, one for each source that json_sources
  // fills.
  EXPECT_EQ(entries, 3u) << "no sqlite- folder without an archive";

  OwnedSources changed = sources;
  // "[ ]" and "[]" are the same JSON value but different bytes. The refusal shows that kept copies
  // are compared byte for byte and not by meaning.
  changed.routines = "[ ]";
  EXPECT_EQ(error_of(persist_recovery_sources(recovery, kFingerprint, changed)),
            (LegacyImportFailure{Kind::RecoveryWrite, "routines.json"}));
  EXPECT_EQ(vz::testing::read_file(folder / "routines.json"), "[]") << "a copy is never replaced";
}

TEST(LegacyRecoveryCopies, KeepsTheArchiveFilesInAFolderNamedByTheirDigest) {
  vz::testing::TempDir dir;
  const fs::path recovery = create_private_child(fs::canonical(dir.path()), "recovery").value();
  // Runs once with the database file alone and once with its two companion files. Each pass uses
  // its own fingerprint, so the second cannot meet files left by the first.
  for (const bool companions : {false, true}) {
    OwnedSources sources = json_sources();
    sources.snapshot = LegacyArchiveSnapshot{{"chats.sqlite3", "main"}};
    if (companions) {
      sources.snapshot->push_back({"chats.sqlite3-wal", "log"});
      // An empty file is still a file of the snapshot: it is framed with length zero and must
      // exist in the copy.
      sources.snapshot->push_back({"chats.sqlite3-shm", ""});
    }
    const std::string fingerprint(64, companions ? 'b' : 'a');
    ASSERT_TRUE(persist_recovery_sources(recovery, fingerprint, sources).has_value());
    // The digest frames each file as name, 8-byte little-endian length, bytes.
    std::string framed;
    // Rebuilds the framing by hand instead of calling the service's digest function, so a change
    // in the format shows up here. "main" has 4 bytes, so its length is written as 04 followed by
    // seven zero bytes, lowest byte first.
    for (const LegacyArchiveFile& file : *sources.snapshot) {
      framed += file.name;
      for (int i = 0; i < 8; ++i) framed.push_back(static_cast<char>((file.bytes.size() >> (8 * i)) & 0xFF));
      framed += file.bytes;
    }
    const fs::path database = recovery / fingerprint / ("sqlite-" + core::sha256_hex(framed));
    ASSERT_TRUE(fs::is_directory(database)) << database;
    EXPECT_EQ(vz::testing::read_file(database / "chats.sqlite3"), "main");
    EXPECT_EQ(fs::exists(database / "chats.sqlite3-wal"), companions);
    EXPECT_EQ(fs::exists(database / "chats.sqlite3-shm"), companions);
    if (companions) EXPECT_EQ(vz::testing::read_file(database / "chats.sqlite3-wal"), "log");
  }
}

TEST(LegacyRecoveryCopies, RefusesABadFingerprintOrRecoveryFolderBeforeWriting) {
  vz::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path recovery = create_private_child(root, "recovery").value();
  // One digit too few, one too many, an upper-case digit, and a letter past "f": each breaks one
  // part of the rule of 64 lower-case hex digits.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'),
                                 std::string(63, 'a') + "g"}) {
    EXPECT_EQ(error_of(persist_recovery_sources(recovery, bad, json_sources())).kind, Kind::Internal) << bad;
  }
  // The fingerprint becomes a folder name, so it must be refused before anything is created under
  // the recovery folder.
  EXPECT_TRUE(fs::is_empty(recovery));
  fs::create_directory_symlink(recovery, root / "link");
  // The link leads to a valid recovery folder, and it is still refused. The failure names the
  // folder itself, since no source file was reached.
  EXPECT_EQ(error_of(persist_recovery_sources(root / "link", kFingerprint, json_sources())),
            (LegacyImportFailure{Kind::RecoveryWrite, "recovery-directory"}));
}

// -- The application --------------------------------------------------------------

constexpr std::string_view kAgentOne = "aaaaaaa1-0000-4000-8000-000000000000";
constexpr std::string_view kRoutineOne = "bbbbbbb1-0000-4000-8000-000000000000";
constexpr std::string_view kChatOne = "ccccccc1-0000-4000-8000-000000000000";
constexpr std::string_view kChatTwo = "ccccccc2-0000-4000-8000-000000000000";
constexpr std::int64_t kApplyNow = 1'735'689'600'000;  // 2025-01-01T00:00:00Z

// The four sources of a profile folder as JSON text. Values are left unpolished so that the
// planner's work shows: a name with blanks around it, plugin ids out of order, and a path with a
// trailing separator. Tests can edit or reuse the members before they are planned.
struct PlannedFolder {
  std::string agents = fmt::format(R"([{{"id": "{}", "name": " Ada ", "engine": "claude", "brief": "Reviews",
    "createdAt": "2024-01-02T00:00:00Z", "places": ["/Users/ana/code"], "disabledPluginIDs": ["zed", "abc"]}}])",
                                   kAgentOne);
  // Adds the second place. The agent and the routine both name /Users/ana/code, which counts once,
  // so the plan holds two places.
  std::string workspaces = R"({"schemaVersion": 2, "workspaces": [{"path": "/Users/ana/notes/"}]})";
  // The next run lies in 2030, after the 2025 planning time, and the routine does not say whether
  // it is enabled.
  std::string routines = fmt::format(R"([{{"id": "{}", "agentID": "{}", "name": "Daily", "prompt": "Review.",
    "cadence": {{"kind": "clock", "hour": 9, "minute": 30, "weekdays": [2, 3]}}, "createdAt": "2024-01-03T00:00:00Z",
    "nextRunAt": "2030-01-01T09:30:00Z", "workspaceID": "/Users/ana/code"}}])",
                                     kRoutineOne, kAgentOne);
  // The first chat carries a full set of members and one empty item, which counts towards the item
  // count but would not convert as a transcript. The second has only an id and a creation time, so
  // its other values must come from defaults.
  std::string chats = fmt::format(R"([{{"id": "{}", "profileID": "{}", "title": "  Notes  ", "provider": "claude",
    "status": "running", "items": [{{}}], "createdAt": "2024-01-04T00:00:00Z"}},
    {{"id": "{}", "createdAt": "2024-01-05T00:00:00Z"}}])",
                                  kChatOne, kAgentOne, kChatTwo);

  // The default target holds only the time, so nothing in it can collide with the sources. A
  // source that cannot be planned makes value() throw, which fails the calling test.
  LegacyImportPlan plan(LegacyImportTarget target = {.now_unix_ms = kApplyNow}) const {
    return plan_legacy_import({agents, workspaces, routines, chats}, std::move(target)).value();
  }
};

// The chats source the archive gives: the planned chats with transcripts,
// and elements that the index passes over.
std::string chat_archive() {
  // Two elements have no usable id and are passed over. The repeated id carries items of the wrong
  // type, so the build would fail if the second entry replaced the first. The last chat's item has
  // no text.
  return fmt::format(R"([{{"id": "not a uuid", "items": []}}, 7,
    {{"id": "{0}", "items": [{{"id": "i1", "kind": "user", "text": "hi", "createdAt": "2024-01-04T00:00:01Z"}}]}},
    {{"id": "{0}", "items": "the second of an id is ignored"}},
    {{"id": "{1}", "items": [{{"id": "i2", "kind": "note", "createdAt": "2024-01-05T00:00:00Z"}}]}}])",
                     kChatOne, kChatTwo);
}

TEST(LegacyApplication, IsBuiltFromThePlanAndAppliedIntoTheMainDatabase) {
  vz::testing::TempDir dir;
  core::BlockingPool pool{1};
  auto service = persistence::PersistenceService::open(dir / "velmora-zenth.sqlite3", pool);
  ASSERT_TRUE(service.has_value());
  const LegacyImportPlan plan = PlannedFolder{}.plan();
  ASSERT_EQ(plan.places.size(), 2u);
  auto application = application_from_plan(plan, kApplyNow, chat_archive());
  ASSERT_TRUE(application.has_value()) << static_cast<int>(error_of(application).kind);
  EXPECT_EQ(application->fingerprint, plan.report.fingerprint);
  EXPECT_EQ(application->report_json, write_legacy_import_report(plan.report));
  EXPECT_EQ(application->applied_at_unix_ms, kApplyNow);
  ASSERT_EQ(application->place_labels.size(), 2u);
  // Labels follow the order of the plan's places, so they can be compared by index.
  EXPECT_EQ(application->place_labels[0].import_id, plan.places[0].id);
  EXPECT_EQ(application->place_labels[0].display_name, safe_place_hint(plan.places[0].name));
  ASSERT_EQ(application->chat_metadata.size(), 2u);
  const persistence::LegacyImportChatMetadata& meta = application->chat_metadata[0];
  EXPECT_EQ(meta.title, "Notes");
  // The provider is written under the main application's name, not the source's "claude". The mode
  // below is a default, since the source chat gives none.
  EXPECT_EQ(meta.provider, "claude_code");
  EXPECT_EQ(meta.mode, "accept_edits");
  // The metadata keeps the status as the source had it, while the thread stored for the same chat
  // is in Error, as checked further down.
  EXPECT_EQ(meta.source_status, "running");
  EXPECT_EQ(meta.source_item_count, 1u);

  // The application is moved into the write and must not be read afterwards, which is why its
  // fields are checked before this point.
  const auto applied = persistence::apply_legacy_import(service->database(), std::move(*application));
  ASSERT_TRUE(applied.has_value()) << error_of(applied).to_string();
  const persistence::Database& database = service->database();
  const auto agent = persistence::load_agent_profile(database, uuid_of(kAgentOne));
  // The outer result tells whether the load worked, the inner one whether the row exists. Both are
  // tested before the double dereference.
  ASSERT_TRUE(agent.has_value() && agent->has_value()) << error_of(agent).to_string();
  EXPECT_EQ((*agent)->name, "Ada");
  EXPECT_EQ((*agent)->disabled_plugin_ids, (std::vector<std::string>{"abc", "zed"}));
  // The source gave this agent a folder and its routine a workspace, but neither is carried over:
  // the agent starts without places and the routine without a workspace. The paths survive only as
  // place labels.
  EXPECT_TRUE((*agent)->places.empty());
  const auto book = persistence::load_agent_routine_book(database, uuid_of(kAgentOne));
  ASSERT_TRUE(book.has_value()) << error_of(book).to_string();
  ASSERT_EQ(book->routines().size(), 1u);
  EXPECT_EQ(book->routines()[0].name, "Daily");
  EXPECT_EQ(book->routines()[0].workspace_id, std::nullopt);
  const auto chat = persistence::load_chat_thread(database, uuid_of(kChatOne));
  ASSERT_TRUE(chat.has_value() && chat->has_value()) << error_of(chat).to_string();
  EXPECT_EQ((*chat)->status, domain::ChatThreadStatus::Error);
  ASSERT_EQ((*chat)->items.size(), 1u);
  EXPECT_EQ((*chat)->items[0].text, "hi");
  const auto other = persistence::load_chat_thread(database, uuid_of(kChatTwo));
  ASSERT_TRUE(other.has_value() && other->has_value()) << (other ? "none" : other.error().to_string());
  EXPECT_EQ((*other)->items[0].text, "");
  const auto labels = persistence::legacy_import_place_labels(database, plan.report.fingerprint);
  ASSERT_TRUE(labels.has_value()) << error_of(labels).to_string();
  EXPECT_EQ(labels->size(), 2u);
}

TEST(LegacyApplication, WithoutAnArchiveDescribesTheChatsAndBuildsNoThread) {
  auto application = application_from_plan(PlannedFolder{}.plan(), kApplyNow, std::nullopt);
  ASSERT_TRUE(application.has_value());
  EXPECT_EQ(application->chat_metadata.size(), 2u);
  EXPECT_TRUE(application->chats.empty());
}

TEST(LegacyApplication, AChatWithAnEmptyTranscriptIsDescribedAndStoresNoThread) {
  vz::testing::TempDir dir;
  core::BlockingPool pool{1};
  auto service = persistence::PersistenceService::open(dir / "velmora-zenth.sqlite3", pool);
  ASSERT_TRUE(service.has_value());
  const LegacyImportPlan plan = PlannedFolder{}.plan();
  const std::string archive = fmt::format(R"([{{"id": "{}", "items": []}},
    {{"id": "{}", "items": [{{"id": "i2", "kind": "note", "createdAt": "2024-01-05T00:00:00Z"}}]}}])",
                                          kChatOne, kChatTwo);
  auto application = application_from_plan(plan, kApplyNow, archive);
  ASSERT_TRUE(application.has_value()) << static_cast<int>(error_of(application).kind);
  EXPECT_EQ(application->chat_metadata.size(), 2u);
  // The empty chat is skipped rather than refused. It keeps its metadata row, so the two counts
  // differ by one.
  ASSERT_EQ(application->chats.size(), 1u);
  EXPECT_EQ(application->chats[0].id, uuid_of(kChatTwo));
  ASSERT_TRUE(persistence::apply_legacy_import(service->database(), std::move(*application)).has_value());
  // Every chat the import stored reads back: none is left that the store
  // would call damaged.
  const auto empty = persistence::load_chat_thread(service->database(), uuid_of(kChatOne));
  // The load must succeed and find nothing. An error here would mean that a row was stored which
  // the store cannot read.
  ASSERT_TRUE(empty.has_value()) << error_of(empty).to_string();
  EXPECT_FALSE(empty->has_value());
  const auto kept = persistence::load_chat_thread(service->database(), uuid_of(kChatTwo));
  ASSERT_TRUE(kept.has_value() && kept->has_value());
}

TEST(LegacyApplication, FailsWholeOnAChatMissingFromTheArchiveOrAnArchiveOfAnotherForm) {
  const LegacyImportPlan plan = PlannedFolder{}.plan();
  const std::string without_two = fmt::format(R"([{{"id": "{}", "items": []}}])", kChatOne);
  // In order: the second chat is missing, both are missing, the text is JSON but no array, and the
  // text is not JSON at all.
  for (const std::string& archive : {without_two, std::string("[]"), std::string("{}"), std::string("[")}) {
    EXPECT_EQ(error_of(application_from_plan(plan, kApplyNow, archive)).kind, Kind::Invalid) << archive;
  }
  // The second chat is fine here, so the refusal shows that one bad transcript stops the whole
  // build instead of dropping that chat.
  const std::string broken_item = fmt::format(R"([{{"id": "{}", "items": [{{"kind": "mail"}}]}},
    {{"id": "{}", "items": []}}])",
                                              kChatOne, kChatTwo);
  EXPECT_EQ(error_of(application_from_plan(plan, kApplyNow, broken_item)).kind, Kind::Invalid);
}

TEST(LegacyApplication, AnAgentOrRoutineThatDoesNotConvertIsInternal) {
  LegacyImportPlan plan = PlannedFolder{}.plan();
  // The planner gave a valid plan, so the value is spoiled afterwards. Passing no archive rules
  // out the chats as the cause of the failure.
  plan.routines[0].prompt = "";
  EXPECT_EQ(error_of(application_from_plan(plan, kApplyNow, std::nullopt)).kind, Kind::Internal);
  // Planned anew, since the blank prompt would otherwise fail the build before the agent's name
  // could be what is tested.
  plan = PlannedFolder{}.plan();
  plan.agents[0].name = " ";
  EXPECT_EQ(error_of(application_from_plan(plan, kApplyNow, std::nullopt)).kind, Kind::Internal);
}

TEST(LegacyImportPreviewJson, WritesItsMembersInOrderAndReadsBackThroughItsDescription) {
  LegacyImportPreview preview{.preview_id = uuid_of(kNewChat),
                              .report = PlannedFolder{}.plan().report,
                              .places = {{uuid_of(kSourceChat), "code"}},
                              .applied = true,
                              .agents = {{uuid_of(kAgentOne), "Ada"}}};
  const std::string text = core::write_json(to_json(preview));
  // Compares the whole text, so the order of the members is part of the check.
  EXPECT_EQ(text, fmt::format(R"({{"previewId":"{}","report":{},"places":[{{"importId":"{}","displayName":"code"}}],)"
                              R"("applied":true,"agents":[{{"importId":"{}","name":"Ada"}}]}})",
                              kNewChat, write_legacy_import_report(preview.report), kSourceChat, kAgentOne));
  // The description that gives the window's check reads what was written.
  auto read = describe(std::type_identity<LegacyImportPreview>{}).read(to_json(preview), "$");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, preview);
}

// -- The apply's steps ------------------------------------------------------------

// A profile folder on disk whose chats come from a chat archive database.
class ArchivedProfileFolder {
 public:
  // Fills the folder with agents, routines and an archive holding one chat. The empty list in
  // chats.json is a decoy: if it were read instead of the archive, the plan would have no chat.
  ArchivedProfileFolder() {
    const PlannedFolder sources;
    dir_.write("agents.json", sources.agents);
    dir_.write("routines.json", sources.routines);
    dir_.write("chats.json", "[]");  // not read beside an archive
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "chats.sqlite3").c_str(), &db), SQLITE_OK);
    const std::string payload = fmt::format(
        R"({{"id": "{}", "profileID": "{}", "title": "Notes", "createdAt": "2024-01-04T00:00:00Z",)"
        R"( "items": [{{"id": "i1", "kind": "user", "text": "hi", "createdAt": "2024-01-04T00:00:01Z"}}]}})",
        kChatOne, kAgentOne);
    // The payload is cast because the column holds bytes, not text. It is pasted between single
    // quotes, so it must not contain one itself, or the statement would end early.
    const std::string sql = fmt::format(
        "CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value);"
        "INSERT INTO archive_metadata VALUES ('schema_version', '1');"
        "CREATE TABLE chat_threads(id TEXT PRIMARY KEY, payload BLOB);"
        "INSERT INTO chat_threads VALUES ('{}', CAST('{}' AS BLOB));",
        kChatOne, payload);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before any test reads the folder, so that no open connection remains on the archive
    // while it is copied.
    sqlite3_close(db);
  }

  fs::path root() const { return fs::canonical(dir_.path()); }
  const vz::testing::TempDir& dir() const { return dir_; }

 private:
  vz::testing::TempDir dir_;
};

TEST(LegacyApplyReverification, BuildsThePreviewsPlanWithTheArchivedTranscripts) {
  ArchivedProfileFolder folder;
  auto prepared = prepare_legacy_sources(folder.root());
  ASSERT_TRUE(prepared.has_value()) << static_cast<int>(error_of(prepared).kind);
  ASSERT_TRUE(prepared->sources.snapshot.has_value());
  // Planned here from the sources just read, as a preview would do. The plan and the digest must
  // come from the same read, because the second read is compared with that digest.
  const LegacyImportPlan plan =
      plan_legacy_import(prepared->sources.planner_sources(), {.now_unix_ms = kApplyNow}).value();
  ASSERT_EQ(plan.chats.size(), 1u);

  auto verified = reverify_legacy_import(prepared->canonical_root, plan, prepared->digest, kApplyNow);
  ASSERT_TRUE(verified.has_value()) << static_cast<int>(error_of(verified).kind);
  EXPECT_EQ(verified->sources, prepared->sources);
  EXPECT_EQ(verified->application.applied_at_unix_ms, kApplyNow);
  ASSERT_EQ(verified->application.chats.size(), 1u);
  EXPECT_EQ(verified->application.chats[0].items.at(0).text, "hi");

  // One byte of a source changed since the preview.
  folder.dir().write("routines.json", PlannedFolder{}.routines + " ");
  // The added blank leaves the JSON's meaning unchanged, yet the digest differs and the apply is
  // refused. The plan passed in is still the valid one, so Changed can only come from the files.
  EXPECT_EQ(error_of(reverify_legacy_import(prepared->canonical_root, plan, prepared->digest, kApplyNow)).kind,
            Kind::Changed);
}

TEST(LegacyApplyReverification, WithoutAnArchiveBuildsNoTranscripts) {
  vz::testing::TempDir dir;
  const PlannedFolder sources;
  dir.write("agents.json", sources.agents);
  dir.write("chats.json", sources.chats);
  auto prepared = prepare_legacy_sources(fs::canonical(dir.path()));
  ASSERT_TRUE(prepared.has_value());
  const LegacyImportPlan plan =
      plan_legacy_import(prepared->sources.planner_sources(), {.now_unix_ms = kApplyNow}).value();
  // The first chat's single item is an empty object, which could not be converted. Success here
  // shows that no transcript is attempted when the folder has no archive.
  auto verified = reverify_legacy_import(prepared->canonical_root, plan, prepared->digest, kApplyNow);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->application.chat_metadata.size(), 2u);
  EXPECT_TRUE(verified->application.chats.empty());
}

TEST(LegacyAutomaticApply, KeepsTheRecoveryCopyFirstAndSwitchesEveryRoutineOff) {
  vz::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path recovery = create_private_child(root, "recovery").value();
  const PlannedFolder folder;
  OwnedSources sources;
  sources.agents = folder.agents;
  sources.routines = folder.routines;
  sources.chats = folder.chats;
  const LegacyImportPlan plan = plan_legacy_import(sources.planner_sources(), {.now_unix_ms = kApplyNow}).value();
  // Makes the later check meaningful: the routine is enabled in the plan, so finding it off in the
  // application proves that this step switched it off.
  ASSERT_TRUE(plan.routines.at(0).enabled);

  auto application = automatic_legacy_application(recovery, plan, kApplyNow, sources);
  ASSERT_TRUE(application.has_value()) << static_cast<int>(error_of(application).kind);
  ASSERT_EQ(application->routines.size(), 1u);
  EXPECT_FALSE(application->routines[0].enabled);
  EXPECT_TRUE(application->chats.empty());
  // The copy lies in the folder named by the plan's own fingerprint, with the bytes exactly as the
  // source had them.
  EXPECT_EQ(vz::testing::read_file(recovery / plan.report.fingerprint / "agents.json"), folder.agents);

  // A recovery copy that cannot be kept: nothing is built.
  fs::create_directory_symlink(recovery, root / "link");
  // Plan and sources are the ones that just succeeded, so the failure comes only from the linked
  // recovery folder, and the error is the recovery copy's own, passed on unchanged.
  EXPECT_EQ(error_of(automatic_legacy_application(root / "link", plan, kApplyNow, sources)),
            (LegacyImportFailure{Kind::RecoveryWrite, "recovery-directory"}));
}

}  // namespace
}  // namespace vz::import
