// The store's index over its folder: expiry, release, sweeps against a real
// main database, what a scan does with entries it cannot account for, and
// refusals that only an unprivileged account meets.

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chat/attachments/chat_attachment_test_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/other_user.hpp"

namespace vz::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AttachmentStoreTest;
using testing::kOtherThread;
using testing::kOwner;
using testing::kThread;
using vz::testing::error_of;

TEST(AttachmentErrors, EveryErrorHasACodeAndASentence) {
  for (AttachmentError error : kAllAttachmentErrors) {
    EXPECT_TRUE(code(error).starts_with("attachment_")) << code(error);
    EXPECT_TRUE(message(error).ends_with(".")) << code(error);
  }
}

class Store : public AttachmentStoreTest {
 protected:
  // A second store over the same folder: the next start of the application.
  ChatAttachmentStore restarted() {
    return ChatAttachmentStore({.app_data = data_.path(), .clock = clock_, .dropped = nullptr});
  }
};

TEST_F(Store, APendingSnapshotExpiresAfterAnHourUnclaimed) {
  const ChatAttachmentView view = staged("a.txt", "a");
  clock_->advance(3600s);
  ASSERT_TRUE(store_.release(kOwner, kThread, core::Uuid::v4()).has_value()) << "an unknown id is released at once";
  EXPECT_EQ(store_.counts().entries, 1u) << "3,600 seconds old";
  clock_->advance(1s);
  ASSERT_TRUE(store_.release(kOwner, kThread, core::Uuid::v4()).has_value());
  EXPECT_EQ(store_.counts().entries, 0u);
  EXPECT_FALSE(fs::exists(store_.resource_root(view.resource_id)));
}

TEST_F(Store, ReleaseRemovesOnlyThisOwnersPendingSnapshot) {
  const ChatAttachmentView view = staged("a.txt", "a");
  EXPECT_EQ(error_of(store_.release("user-bob", kThread, view.resource_id)), AttachmentError::Expired);
  EXPECT_EQ(error_of(store_.release(kOwner, kOtherThread, view.resource_id)), AttachmentError::Expired);
  const ChatAttachmentView sent = staged("b.txt", "b");
  claim({sent.resource_id})->commit();
  EXPECT_TRUE(store_.release(kOwner, kThread, sent.resource_id).has_value());
  EXPECT_TRUE(fs::exists(store_.resource_root(sent.resource_id))) << "a sent attachment stays";
  EXPECT_TRUE(store_.release(kOwner, kThread, view.resource_id).has_value());
  EXPECT_FALSE(fs::exists(store_.resource_root(view.resource_id)));
}

class Sweeps : public Store {
 protected:
  testing::ThreadTables tables_{data_ / "main.sqlite"};
};

TEST_F(Sweeps, ASentSnapshotStaysWhileItsStoredChatNamesIt) {
  const ChatAttachmentView view = staged("a.txt", "a");
  auto claimed = claim({view.resource_id});
  ASSERT_TRUE(claimed.has_value());
  const std::string item = R"({"items":[{"attachments":[{"path":")" + claimed->attachments().at(0).path + R"("}]}]})";
  tables_.store_live(kThread, item);
  claimed->commit();
  { AttachmentClaim ended = std::move(*claimed); }

  store_.sweep_now(tables_.query(), kThread);
  EXPECT_TRUE(fs::exists(content_of(view))) << "the live chat names it";
  tables_.store_live(kThread, R"({"items":[]})");
  tables_.store_archived(kThread, item);
  store_.sweep_now(tables_.query(), kThread);
  EXPECT_TRUE(fs::exists(content_of(view))) << "the archived chat names it";
  store_.sweep_now(tables_.query(), kOtherThread);
  tables_.store_archived(kThread, R"({"items":[]})");
  store_.sweep_now(tables_.query(), kOtherThread);
  EXPECT_TRUE(fs::exists(content_of(view))) << "a sweep of another chat leaves it";
  store_.sweep_now(tables_.query(), kThread);
  EXPECT_FALSE(fs::exists(store_.resource_root(view.resource_id))) << "its message was deleted";
  EXPECT_EQ(store_.counts().entries, 0u);
}

TEST_F(Sweeps, AGeneralSweepRemovesOnlyWhatIsOlderThanAnHourAndNamedByNoChat) {
  const ChatAttachmentView pending = staged("pending.txt", "p");
  const ChatAttachmentView sent = staged("sent.txt", "s");
  const ChatAttachmentView named = staged("named.txt", "n", kOtherThread);
  claim({sent.resource_id})->commit();
  tables_.store_live(kOtherThread, "mentions " + named.resource_id.to_string());
  store_.sweep_now(tables_.query(), std::nullopt);
  EXPECT_EQ(store_.counts().entries, 3u) << "nothing is an hour old";

  // Found at the next start: everything on disk counts as sent.
  ChatAttachmentStore next = restarted();
  clock_->advance(3601s);
  next.sweep_now(tables_.query(), std::nullopt);
  EXPECT_EQ(next.counts().entries, 1u);
  EXPECT_TRUE(fs::exists(content_of(named)));
  EXPECT_FALSE(fs::exists(store_.resource_root(pending.resource_id)));
  EXPECT_FALSE(fs::exists(store_.resource_root(sent.resource_id)));

  const AttachmentReferenceQuery failing = [](core::Uuid, core::Uuid) { return std::optional<bool>(); };
  tables_.store_live(kOtherThread, "{}");
  next.sweep_now(failing, std::nullopt);
  EXPECT_TRUE(fs::exists(content_of(named))) << "a failed query keeps the snapshot";
}

TEST_F(Sweeps, TheAsyncSweepRunsOnTheBlockingPool) {
  const ChatAttachmentView view = staged("a.txt", "a");
  clock_->advance(2h);
  core::BlockingPool pool(1);
  vz::testing::run_to_completion(store_.sweep(pool, tables_.query(), std::nullopt));
  EXPECT_FALSE(fs::exists(store_.resource_root(view.resource_id)));
  const ChatAttachmentView again = staged("b.txt", "b");
  vz::testing::run_to_completion(store_.clear_pending(pool));
  EXPECT_EQ(store_.counts().entries, 0u);
  (void)again;
}

TEST_F(Sweeps, AnAsyncJobOutlivesTheStoreObjectItWasStartedFrom) {
  // A module that fails to build goes with its store while the sweep it
  // started has not run yet.
  const ChatAttachmentView view = staged("a.txt", "a");
  clock_->advance(2h);
  core::BlockingPool pool(1);
  auto copy = std::make_unique<ChatAttachmentStore>(store_);
  auto sweep = copy->sweep(pool, tables_.query(), std::nullopt);
  auto listing = copy->profile_threads(pool, [](core::Uuid) { return std::optional<bool>(true); });
  auto clearing = copy->clear_pending(pool);
  copy.reset();
  vz::testing::run_to_completion(std::move(sweep));
  EXPECT_FALSE(fs::exists(store_.resource_root(view.resource_id)));
  (void)staged("b.txt", "b");
  EXPECT_EQ(vz::testing::run_to_completion(std::move(listing)).size(), 1u);
  vz::testing::run_to_completion(std::move(clearing));
  EXPECT_EQ(store_.counts().entries, 0u);
}

TEST_F(Sweeps, AnAsyncJobKeepsTheStoreItWasStartedFromWhenItsObjectIsReplaced) {
  // The chat module starts its sweep before the rest of its build, which
  // may fail and free the store. A job that read its store only once it
  // first ran took whatever lay there by then: freed memory, whose first
  // bytes made up a stray folder name in the working folder. Here another
  // store over another folder takes the object's place, which such a job
  // would sweep instead.
  const ChatAttachmentView view = staged("a.txt", "a");
  clock_->advance(2h);
  core::BlockingPool pool(1);
  vz::testing::TempDir elsewhere;
  std::optional<ChatAttachmentStore> slot(store_);
  auto sweep = slot->sweep(pool, tables_.query(), std::nullopt);
  slot.emplace(ChatAttachmentStore::Options{.app_data = elsewhere.path(), .clock = clock_, .dropped = nullptr});
  vz::testing::run_to_completion(std::move(sweep));
  EXPECT_FALSE(fs::exists(store_.resource_root(view.resource_id)));
  EXPECT_FALSE(fs::exists(slot->root())) << "the other store was never touched";
}

class Scans : public Store {
 protected:
  fs::path root() const { return store_.root(); }
  std::size_t quarantined() const {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(root() / ".quarantine", error); !error && it != fs::directory_iterator();
         ++it) {
      ++count;
    }
    return count;
  }
};

TEST_F(Scans, StrayEntriesAreMovedAsideAndStagingGoesOn) {
  const ChatAttachmentView kept = staged("kept.txt", "k");
  const fs::path incomplete = root() / core::Uuid::v4().to_string();
  fs::create_directories(incomplete / "content");
  std::ofstream(root() / "stray.txt") << "x";
  fs::create_directories(root() / "not-a-uuid");
  const fs::path damaged = root() / core::Uuid::v4().to_string();
  fs::create_directories(damaged / "content");
  std::ofstream(damaged / "manifest.json") << "{broken";
  fs::create_symlink("/tmp", root() / core::Uuid::v4().to_string());

  ChatAttachmentStore next = restarted();
  auto view = next.stage_blob(kOwner, kThread, "b.txt", "", testing::base64_of("b"));
  ASSERT_TRUE(view.has_value()) << message(view.error());
  EXPECT_FALSE(fs::exists(incomplete)) << "a snapshot never completed is removed";
  EXPECT_EQ(quarantined(), 4u);
  EXPECT_EQ(testing::mode_of(root() / ".quarantine"), 0700u);
  EXPECT_EQ(next.counts().entries, 2u);
  EXPECT_TRUE(fs::exists(content_of(kept)));

  ChatAttachmentStore third = restarted();
  EXPECT_TRUE(third.stage_blob(kOwner, kThread, "c.txt", "", testing::base64_of("c")).has_value())
      << "the quarantine is not itself a stray entry";
}

TEST_F(Scans, AnEntryThatCannotBeMovedAsideMakesStorageUnreadable) {
  ASSERT_TRUE(blob("a.txt", "a").has_value());
  std::ofstream(root() / "stray.txt") << "x";
  std::ofstream(root() / ".quarantine") << "not a folder";
  ChatAttachmentStore next = restarted();
  EXPECT_EQ(error_of(next.stage_blob(kOwner, kThread, "b.txt", "", testing::base64_of("b"))),
            AttachmentError::StorageUnreadable);
  EXPECT_EQ(message(AttachmentError::StorageUnreadable), "Attachment storage could not be read.");
}

TEST_F(Scans, ASnapshotWhoseFolderVanishedCountsAsRemoved) {
  std::vector<ChatAttachmentView> views;
  for (int i = 0; i < 128; ++i) views.push_back(staged("n" + std::to_string(i) + ".txt", "x"));
  for (const ChatAttachmentView& view : views) fs::remove_all(store_.resource_root(view.resource_id));
  EXPECT_TRUE(store_.release(kOwner, kThread, views.front().resource_id).has_value());
  EXPECT_EQ(store_.counts().entries, 127u);
  clock_->advance(3601s);
  EXPECT_TRUE(blob("new.txt", "n").has_value()) << "the vanished ones expired";
  EXPECT_EQ(store_.counts().entries, 1u);
}

TEST_F(Scans, RemovalRefusesATreeWithALinkAndKeepsIt) {
  const ChatAttachmentView view = staged("a.txt", "a");
  fs::create_symlink("/etc", store_.resource_root(view.resource_id) / "content/etc");
  clock_->advance(3601s);
  store_.clear_pending_now();
  EXPECT_EQ(store_.counts().entries, 1u);
  EXPECT_TRUE(fs::exists(fs::symlink_status(store_.resource_root(view.resource_id) / "content/etc")));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd")) << "nothing followed the link";
}

TEST_F(Scans, FilesTheUserMayNotReadAreRefusedAndLeaveNothing) {
  // Root reads every file; ask as an account that cannot.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(outside_.path().c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
    ASSERT_EQ(::chown(data_.path().c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
  }
  auto refused = [&] {
    const fs::path secret = outside_.write("secret.txt", "s");
    fs::permissions(secret, fs::perms::none);
    fs::create_directories(outside_ / "folder/locked");
    std::ofstream(outside_ / "folder/ok.txt") << "ok";
    fs::permissions(outside_ / "folder/locked", fs::perms::none);
    ChatAttachmentStore store({.app_data = data_.path(), .clock = clock_, .dropped = nullptr});
    auto file = store.stage_paths(kOwner, kThread, std::vector<fs::path>{secret}, FolderMode::Files);
    auto folder = store.stage_paths(kOwner, kThread, std::vector<fs::path>{outside_ / "folder"}, FolderMode::Folder);
    return !file && file.error() == AttachmentError::StagingFailed && !folder &&
           folder.error() == AttachmentError::StagingFailed && testing::snapshot_folders(store.root()) == 0 &&
           store.counts().entries == 0;
  };
  if (as_root) {
    EXPECT_EQ(vz::testing::check_as_unprivileged(refused), true);
  } else {
    EXPECT_TRUE(refused());
  }
}

}  // namespace
}  // namespace vz::chat
