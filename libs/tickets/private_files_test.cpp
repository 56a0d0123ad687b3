/*
 * Drives `TicketStore` against real temporary folders and checks what is left on disk as well as
 * what the calls return. Most tests arrange a folder by hand, run a snapshot, a `save_project`
 * call, or the static `read` and `write`, and then compare modes, contents or error values. Two
 * tests depend on the account that runs them: one gives a file to another owner, the other drops
 * root's privilege to see a write fail. The lock test depends on real time, with a second holder
 * keeping `writer.lock` for longer or shorter than the store waits.
 */
#include "libs/tickets/private_files.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/tickets/lock_holder_test_support.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/ticket_test_support.hpp"
#include "tests/support/other_user.hpp"

namespace vz::tickets {
namespace {

using namespace std::chrono_literals;
using namespace vz::tickets::testing;
using vz::testing::mode_of;

// A new workspace in its stored form, so that a refusal in the tests below comes from how the file
// is reached or how large it is, not from its contents.
std::string valid_document() { return encode(Workspace::create().value()).value(); }

TEST(StorageFolder, TheFolderIsCreatedPrivateAndRepaired) {
  TempDir temp;
  // Neither `data` nor `Tickets` exists yet; the snapshot has to make both levels.
  TicketStore fresh(temp / "data" / "Tickets");
  ASSERT_TRUE(fresh.snapshot().has_value());
  EXPECT_EQ(mode_of(temp / "data" / "Tickets"), 0700u);
  EXPECT_EQ(mode_of(temp / "data" / "Tickets" / "workspace.json"), 0600u);
  EXPECT_EQ(mode_of(temp / "data" / "Tickets" / "writer.lock"), 0600u);

  // The second half starts from a folder and a document that already exist with wider modes; one
  // snapshot has to narrow both.
  std::filesystem::create_directory(temp / "open");
  ::chmod((temp / "open").c_str(), 0755);
  temp.write("open/workspace.json", valid_document());
  ::chmod((temp / "open" / "workspace.json").c_str(), 0644);
  ASSERT_TRUE(TicketStore(temp / "open").snapshot().has_value());
  EXPECT_EQ(mode_of(temp / "open"), 0700u);
  EXPECT_EQ(mode_of(temp / "open" / "workspace.json"), 0600u);
}

TEST(StorageFolder, LinkedOrForeignFilesAreNeverUsed) {
  struct Case {
    std::string name;
    // Returns false when the situation cannot be set up, which here happens only when `chown` is
    // refused.
    std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> arrange;
  };
  const Case cases[] = {
      {"symbolic link to a valid document",
       [](const auto& folder, const auto& elsewhere) {
         std::filesystem::create_symlink(elsewhere, folder / "workspace.json");
         return true;
       }},
      {"second hard link",
       [](const auto& folder, const auto& elsewhere) {
         // The name is an ordinary file of the right owner; only its link count of 2 gives it
         // away.
         std::filesystem::create_hard_link(elsewhere, folder / "workspace.json");
         return true;
       }},
      {"a folder in its place",
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder / "workspace.json");
         return true;
       }},
      {"another owner",
       [](const auto& folder, const auto& elsewhere) {
         // A copy is handed over, so `elsewhere` keeps its owner and can still be compared at the
         // end.
         std::filesystem::copy_file(elsewhere, folder / "workspace.json");
         return ::chown((folder / "workspace.json").c_str(), vz::testing::kUnprivilegedId,
                        vz::testing::kUnprivilegedId) == 0;
       }},
      {"writer.lock as a link",
       [](const auto& folder, const auto& elsewhere) {
         // Here the document itself is absent and only the lock is a link, so the refusal has to
         // come from opening the lock.
         std::filesystem::create_symlink(elsewhere, folder / "writer.lock");
         return true;
       }},
      {"the folder as a link",
       [](const auto& folder, const auto& elsewhere) {
         // The empty folder has to go first, because a link cannot be created over an existing
         // name.
         std::filesystem::remove(folder);
         std::filesystem::create_directory_symlink(elsewhere.parent_path(), folder);
         return true;
       }},
  };
  for (const Case& c : cases) {
    TempDir temp;
    std::filesystem::path folder = temp / "Tickets";
    std::filesystem::create_directory(folder);
    const std::string document = valid_document();
    std::filesystem::path elsewhere = temp.write("elsewhere/document.json", document);
    if (!c.arrange(folder, elsewhere)) {
      // Reported as a failure rather than skipped, and the loop goes on, so the remaining cases
      // still run without root.
      ADD_FAILURE() << c.name << ": could not be arranged (needs root for another owner)";
      continue;
    }
    TicketStore store(folder);
    EXPECT_EQ(failure(store.snapshot()), Error::PersistenceUnavailable) << c.name;
    EXPECT_EQ(failure(store.call("save_project", testing::json(R"({"idempotencyKey":"k","name":"P"})"),
                                 TicketActor::local())),
              Error::PersistenceUnavailable)
        << c.name;
    // A write that went through the link would show up here as changed bytes outside the folder.
    EXPECT_EQ(read_file(elsewhere), document) << c.name;
  }
}

TEST(StorageFolder, ReadsStopAt32MiB) {
  TempDir temp;
  std::string document = valid_document();
  // Trailing spaces are JSON white space, so the document stays valid while it fills exactly
  // 33,554,432 bytes; the limit itself is still accepted.
  std::string padded = document + std::string(kFileLimit - document.size(), ' ');
  temp.write("workspace.json", padded);
  auto read = TicketStore::read(temp.path(), "workspace.json");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), kFileLimit);
  EXPECT_TRUE(TicketStore(temp.path()).snapshot().has_value());

  // One byte more is refused by the plain read, by the snapshot and by a write.
  temp.write("workspace.json", padded + " ");
  EXPECT_EQ(failure(TicketStore::read(temp.path(), "workspace.json")), Error::CapacityExceeded);
  EXPECT_EQ(failure(TicketStore(temp.path()).snapshot()), Error::CapacityExceeded);
  EXPECT_EQ(failure(TicketStore::write(temp.path(), padded + " ", "other.json")), Error::CapacityExceeded);
  EXPECT_FALSE(std::filesystem::exists(temp / "other.json"));

  // A missing file is a success that holds nothing: the outer result has a value, the inner
  // optional has none.
  auto missing = TicketStore::read(temp.path(), "missing.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(StorageFolder, DamagedDocumentsAreKeptAndReportRecoveryRequired) {
  // Broken syntax, well-formed arrays nested 33 deep, an object with nothing but a version, and a
  // top level that is not an object.
  for (std::string damaged : {std::string("{not json"), std::string(33, '[') + std::string(33, ']'),
                              std::string(R"({"schemaVersion":1})"), std::string("[]")}) {
    TempDir temp;
    temp.write("workspace.json", damaged);
    TicketStore store(temp.path());
    EXPECT_EQ(failure(store.snapshot()), Error::RecoveryRequired) << damaged;
    EXPECT_EQ(failure(store.call("save_project", testing::json(R"({"idempotencyKey":"k","name":"P"})"),
                                 TicketActor::local())),
              Error::RecoveryRequired);
    // The refused operations leave the damaged bytes in place and put no `workspace.previous.json`
    // beside them.
    EXPECT_EQ(read_file(temp / "workspace.json"), damaged);
    EXPECT_FALSE(std::filesystem::exists(temp / "workspace.previous.json"));
  }
}

TEST(StorageFolder, WritesReplaceWholeFilesWithoutLeftovers) {
  TempDir temp;
  ASSERT_TRUE(TicketStore::write(temp.path(), "first", "file.json").has_value());
  // The second write meets an existing target, so this one takes the replacing path.
  ASSERT_TRUE(TicketStore::write(temp.path(), "second", "file.json").has_value());
  EXPECT_EQ(read_file(temp / "file.json"), "second");
  EXPECT_EQ(mode_of(temp / "file.json"), 0600u);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    ++entries;
  }
  // Exactly one entry also shows that `write` by itself leaves no lock file in the folder.
  EXPECT_EQ(entries, 1u);

  // A relative folder is taken from the working folder.
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directory(temp / "relative");
  std::filesystem::current_path(temp.path());
  auto relative = TicketStore::write("relative", "third", "file.json");
  // The working folder belongs to the whole process, so it is restored before any check and the
  // later tests do not inherit it.
  std::filesystem::current_path(before);
  EXPECT_TRUE(relative.has_value());
  EXPECT_EQ(read_file(temp / "relative" / "file.json"), "third");
}

// A folder in which no temporary file can be made (another account's
// read-only folder) leaves the target as it was.
TEST(StorageFolder, AFailedWriteLeavesTheTargetUnchanged) {
  TempDir temp;
  std::filesystem::path folder = temp / "Tickets";
  std::filesystem::create_directory(folder);
  temp.write("Tickets/workspace.json", "old");
  // Folds the error and the unchanged content into one bool, so that the same check can be run
  // directly or handed to `check_as_unprivileged`.
  auto write_fails = [&] {
    auto written = TicketStore::write(folder, "new", "workspace.json");
    return !written.has_value() && written.error() == Error::PersistenceUnavailable &&
           read_file(folder / "workspace.json") == "old";
  };
  // Mode 0500 takes away the right to create entries but keeps reading and searching, so the old
  // content can still be compared.
  if (::geteuid() != 0) {
    ::chmod(folder.c_str(), 0500);
    EXPECT_TRUE(write_fails());
    return;
  }
  // Root writes anywhere: ask as an account without that privilege.
  ASSERT_EQ(::chown(folder.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
  // The file changes owner along with the folder; otherwise the foreign owner, not the missing
  // write permission, could be what makes the write fail.
  ASSERT_EQ(::chown((folder / "workspace.json").c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId),
            0);
  ::chmod(folder.c_str(), 0500);
  ::chmod(temp.path().c_str(), 0755);
  EXPECT_EQ(vz::testing::check_as_unprivileged(write_fails), true);
  EXPECT_EQ(read_file(folder / "workspace.json"), "old");
}

TEST(WriterLock, AnotherProcessDelaysAnOperationUpToTwoSeconds) {
  TempDir temp;
  TicketStore store(temp.path());
  // Creates the folder and the lock file up front, so the timed calls below measure waiting and
  // not the first set-up.
  ASSERT_TRUE(store.snapshot().has_value());

  {
    testing::LockHolder other(temp / "writer.lock", 1000ms);
    Result<Json> answer;
    auto waited = testing::time_of([&] { answer = store.snapshot(); });
    EXPECT_TRUE(answer.has_value());
    // Half of the 1000 ms hold is asked for, which leaves room for the part of it that passes
    // before the timing starts.
    EXPECT_GE(waited, 500ms);
  }
  {
    testing::LockHolder other(temp / "writer.lock", 3000ms);
    Result<Json> answer;
    auto waited = testing::time_of([&] { answer = store.snapshot(); });
    EXPECT_EQ(failure(answer), Error::StoreBusy);
    EXPECT_GE(waited, 2000ms);
    // The store gives up after its 2000 ms wait; staying under 3000 ms shows that it did not
    // simply wait for the holder to let go.
    EXPECT_LT(waited, 3000ms);
  }
}

}  // namespace
}  // namespace vz::tickets
