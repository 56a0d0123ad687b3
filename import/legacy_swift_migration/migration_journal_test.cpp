/*
 * Checks the journal's text form in both directions, the probe for newer versions, the rule for
 * the final state and the private file write. The reading tests build their input from one small
 * valid journal and change a single thing in it, so a refusal points at that change. The written
 * form is compared as a whole text, which makes member order, indentation and left-out members
 * part of the contract. The file tests work in a temporary folder, and one block needs root
 * because it gives a folder to another user.
 */
#include "import/legacy_swift_migration/migration_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

namespace fs = std::filesystem;

// The results are dereferenced unchecked, so both literals must parse. This one sorts before
// kSecond, which the order of written sets relies on.
const core::Uuid kFirst = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
const core::Uuid kSecond = *core::Uuid::parse("00000000-0000-4000-8000-000000000002");

// A journal with the four required members and one item, and `extra`
// spliced in as further members.
std::string minimal(std::string_view extra = "", std::string_view record = "") {
  // A given record replaces the whole `chats` record. Without one, the item reads as migrated with
  // a count of 2.
  const std::string item = record.empty() ? R"({"status":"migrated","migrated":2,"skipped":0,"reasons":[],)"
                                            R"("attempts":1,"updatedAtUnixMs":5})"
                                          : std::string(record);
  // `extra` lands straight after the closing brace of "items", so it has to bring its own leading
  // comma.
  return R"({"schemaVersion":1,"state":"completed","runs":1,"items":{"chats":)" + item + "}" + std::string(extra) +
         "}";
}

mode_t mode_of(const fs::path& path) {
  struct stat seen {};
  // lstat does not follow links, so a link in place of the file or folder would show its own mode
  // instead of its target's.
  EXPECT_EQ(::lstat(path.c_str(), &seen), 0) << path;
  // The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
  return seen.st_mode & 07777;
}

// The journal of the written-form test, as it is written.
constexpr std::string_view kWritten = R"({
  "schemaVersion": 1,
  "state": "running",
  "runs": 2,
  "items": {
    "chats": {
      "status": "migrated",
      "migrated": 3,
      "skipped": 0,
      "reasons": [
        {
          "reason": "alreadyPresent",
          "count": 1
        }
      ],
      "attempts": 1,
      "updatedAtUnixMs": 1700
    }
  },
  "agentIds": {
    "00000000-0000-4000-8000-000000000002": "00000000-0000-4000-8000-000000000001"
  },
  "routineIds": {},
  "workspaceIds": {
    "ab": "00000000-0000-4000-8000-000000000002"
  },
  "profileFingerprint": null,
  "carriedPreferences": {
    "remoteKeepAlive": null,
    "terminalFontSize": 14,
    "filesAutoSave": null,
    "sideBrowserOpen": null,
    "chatChangesPanel": null,
    "dashboardGrouping": "project",
    "sideFilesMode": null,
    "sideFilesTreeShown": null,
    "scratchpad": false
  },
  "importedAccounts": {
    "claude": [],
    "codex": [
      "00000000-0000-4000-8000-000000000001"
    ]
  },
  "carriedChats": [
    "00000000-0000-4000-8000-000000000001",
    "00000000-0000-4000-8000-000000000002"
  ]
})";

TEST(MigrationJournal, TheWrittenFormIsIndentedInFieldOrder) {
  Journal journal;
  journal.state = RunState::Running;
  journal.runs = 2;
  Tally tally;
  tally.migrated = 3;
  // A noted reason alone changes neither the status nor the skipped count here: the expected text
  // has "migrated", 3 migrated, 0 skipped and one `alreadyPresent`.
  tally.note(MigrationReason::AlreadyPresent);
  journal.items[MigrationItem::Chats] = std::move(tally).into_record(1, 1700);
  // Key and value differ, so a writer that swapped the two would show in the text.
  journal.agent_ids[kSecond] = kFirst;
  journal.workspace_ids["ab"] = kSecond;
  journal.carried_preferences.dashboard_grouping = DashboardGrouping::Project;
  journal.carried_preferences.terminal_font_size = 14;
  journal.imported_accounts.codex.insert(kFirst);
  // Given in reverse on purpose: the set sorts them, so the text lists the identifier ending in 1
  // first.
  journal.carried_chats = {kSecond, kFirst};
  // The whole text must match, with no newline at its end. An absent preference is written as null
  // and an empty map as {}, while the empty "unsettledWorkspaces" does not appear at all.
  EXPECT_EQ(write_journal(journal), kWritten);
  // Reading the same text must give an equal journal, so null has to come back as an absent value
  // and not as false or 0.
  EXPECT_EQ(read_journal(kWritten), journal);
}

TEST(MigrationJournal, AMinimalJournalTakesItsDefaultsAndItemsMayRepeat) {
  auto journal = read_journal(minimal());
  ASSERT_TRUE(journal) << journal.error().to_string();
  EXPECT_EQ(journal->record(MigrationItem::Chats).migrated, 2u);
  EXPECT_EQ(journal->record(MigrationItem::Tickets), ItemRecord{}) << "a missing item is the empty record";
  EXPECT_EQ(journal->carried_preferences, CarriedPreferences{});
  EXPECT_EQ(journal->imported_accounts, ImportedAccounts{});
  const std::string written = write_journal(*journal);
  // Only these two sets vanish when empty; the preferences are written even when every value is
  // the default.
  EXPECT_EQ(written.find("carriedChats"), std::string::npos);
  EXPECT_EQ(written.find("unsettledWorkspaces"), std::string::npos);
  EXPECT_NE(written.find(R"("scratchpad": false)"), std::string::npos);

  // Two records for one item are accepted, unlike a repeated member elsewhere. The first is failed
  // with 1 attempt, the second skipped with 2, and the second wins. The repeated chat identifier
  // is no error either and collapses into one entry.
  auto twice = read_journal(R"({"schemaVersion":1,"state":"running","runs":0,"items":{)"
                            R"("chats":{"status":"failed","migrated":0,"skipped":0,"reasons":[],"attempts":1,"updatedAtUnixMs":0},)"
                            R"("chats":{"status":"skipped","migrated":0,"skipped":0,"reasons":[],"attempts":2,"updatedAtUnixMs":0}},)"
                            R"("carriedChats":["00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000001"]})");
  ASSERT_TRUE(twice) << twice.error().to_string();
  EXPECT_EQ(twice->record(MigrationItem::Chats).status, ItemStatus::Skipped) << "the last one is kept";
  EXPECT_EQ(twice->carried_chats.size(), 1u);
}

TEST(MigrationJournal, AnythingOutsideTheReadFormIsDamaged) {
  // A valid record whose reason name is altered in one case below and whose item name is wrong in
  // another.
  const std::string reason = R"({"status":"partial","migrated":1,"skipped":0,"reasons":[{"reason":"rowSkipped","count":1}],)"
                             R"("attempts":1,"updatedAtUnixMs":5})";
  // Numbers sit one past their type: 256 for the 8-bit font size and 4294967296 for the 32-bit
  // count. The repeated "runs" carries the same value as the first, so the repetition alone is
  // refused. Names of enumerations must match in case and spelling.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an unknown member", minimal(R"(,"extra":1)")},
      {"a repeated member", minimal(R"(,"runs":1)")},
      {"a repeated preference",
       minimal(R"(,"carriedPreferences":{"scratchpad":true,"scratchpad":false})")},
      {"an unknown preference", minimal(R"(,"carriedPreferences":{"fontSize":1})")},
      {"a font size past 255", minimal(R"(,"carriedPreferences":{"terminalFontSize":256})")},
      {"an unknown grouping", minimal(R"(,"carriedPreferences":{"dashboardGrouping":"Status"})")},
      {"an unknown account kind", minimal(R"(,"importedAccounts":{"gemini":[]})")},
      {"a bad UUID", minimal(R"(,"carriedChats":["not-a-uuid"])")},
      {"a bad map key", minimal(R"(,"agentIds":{"x":"00000000-0000-4000-8000-000000000001"})")},
      {"a record without attempts",
       minimal("", R"({"status":"migrated","migrated":2,"skipped":0,"reasons":[],"updatedAtUnixMs":5})")},
      {"a status in another case", minimal("", R"({"status":"Migrated","migrated":2,"skipped":0,"reasons":[],"attempts":1,"updatedAtUnixMs":5})")},
      {"a reason in snake case", minimal("", std::string(reason).replace(reason.find("rowSkipped"), 10, "row_skipped"))},
      {"a count past 4294967295", minimal("", R"({"status":"migrated","migrated":4294967296,"skipped":0,"reasons":[],"attempts":1,"updatedAtUnixMs":5})")},
      {"an item in another case",
       R"({"schemaVersion":1,"state":"completed","runs":1,"items":{"Chats":)" + reason + "}}"},
      {"no items", R"({"schemaVersion":1,"state":"completed","runs":1})"},
      {"a null agent map", minimal(R"(,"agentIds":null)")},
      {"text after the object", minimal() + " x"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(read_journal(text)) << name;
  // Without this check the two cases built on `reason` could fail for a fault in the record itself
  // and prove nothing about the names.
  EXPECT_TRUE(read_journal(minimal("", reason))) << "the reason case itself reads";
  EXPECT_TRUE(read_journal(minimal() + "  \n")) << "white space may follow";
}

TEST(MigrationJournal, OnlyASchemaVersionOfTwoOrMoreIsANewerBuilds) {
  EXPECT_TRUE(written_by_newer_build(R"({"schemaVersion": 2})"));
  // 70000 does not fit the 16-bit version field and "state" has the wrong type, so read_journal
  // would refuse this text. The probe must look at the version alone.
  EXPECT_TRUE(written_by_newer_build(R"({"schemaVersion": 70000, "state": 1})"));
  // This is the largest unsigned 64-bit value, so the probe must not narrow the number or read it
  // as signed.
  EXPECT_TRUE(written_by_newer_build(R"({"schemaVersion": 18446744073709551615})"));
  // Versions below 2, fractions, negative numbers, strings and null do not count as newer, nor
  // does a text that has no version, is no object or does not parse.
  for (const char* text : {R"({"schemaVersion": 1})", R"({"schemaVersion": 0})", R"({"schemaVersion": 2.5})",
                           R"({"schemaVersion": -3})", R"({"schemaVersion": "2"})", R"({"schemaVersion": null})",
                           R"({"state": 1})", "[2]", "{"}) {
    EXPECT_FALSE(written_by_newer_build(text)) << text;
  }
}

TEST(MigrationJournal, FinishStateCountsTheRunOrderOnly) {
  Journal journal = Journal::fresh();
  // Starts from a state in which every item is settled, so each later change shows its own effect.
  for (auto& [item, record] : journal.items) record.status = ItemStatus::NotPresent;
  // Neither a Prompts item that waits for a sign-in nor a failed SignIn item keeps the migration
  // from being completed.
  journal.items[MigrationItem::Prompts].status = ItemStatus::WaitingForSignIn;
  journal.items[MigrationItem::SignIn].status = ItemStatus::Failed;
  EXPECT_EQ(journal.finish_state(), RunState::Completed);
  journal.items[MigrationItem::Layouts].status = ItemStatus::Blocked;
  EXPECT_EQ(journal.finish_state(), RunState::NeedsAttention);
  // Erasing the blocked record does not clear the problem: record() then returns the empty record,
  // and that is not settled.
  journal.items.erase(MigrationItem::Layouts);
  EXPECT_EQ(journal.finish_state(), RunState::NeedsAttention) << "a missing item counts as pending";
}

TEST(MigrationJournal, PrivateWritesMakeOwnerOnlyFolderAndFileAndRefuseOthers) {
  vz::testing::TempDir dir;
  const fs::path folder = dir / "data" / "legacy-swift-migration";
  // Neither `data` nor the folder inside it exists yet, so the write has to create both levels.
  ASSERT_TRUE(write_private_atomically(folder / "journal.json", "one"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "journal.json"), 0600u);
  EXPECT_EQ(vz::testing::read_file(folder / "journal.json"), "one");
  // Loosens the folder from 0700 to 0740; the next write must bring it back and still replace the
  // file.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(write_private_atomically(folder / "journal.json", "two"));
  EXPECT_EQ(mode_of(folder), 0700u) << "hardened again";
  EXPECT_EQ(vz::testing::read_file(folder / "journal.json"), "two");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
  // The bytes pass through a temporary file in this same folder, so a leftover would appear as a
  // second name.
  EXPECT_EQ(entries, std::vector<std::string>{"journal.json"}) << "no temporary file is left";

  fs::create_directories(dir / "elsewhere");
  // The link points to a real, writable folder, so a write that followed it would succeed and
  // leave a file in `elsewhere`.
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_EQ(write_private_atomically(dir / "linked" / "journal.json", "x"),
            std::unexpected(MigrationReason::TargetUnavailable));
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "journal.json"));
  // A bare file name has no parent folder to create or harden, so it is refused.
  EXPECT_EQ(write_private_atomically("journal.json", "x"), std::unexpected(MigrationReason::TargetUnavailable));
  // A plain file stands where the folder should be, so the folder can be neither created nor used.
  dir.write("plain", "");
  EXPECT_FALSE(write_private_atomically(dir / "plain" / "journal.json", "x"));

  // Giving a folder away needs root; for other users the checks above still count and only this
  // block is left out.
  if (::geteuid() == 0) {
    fs::create_directories(dir / "theirs");
    // Root could write here whatever the mode, so only the check of the owner can cause the
    // refusal.
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(write_private_atomically(dir / "theirs" / "journal.json", "x"),
              std::unexpected(MigrationReason::TargetUnavailable));
    EXPECT_FALSE(fs::exists(dir / "theirs" / "journal.json"));
  }
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
