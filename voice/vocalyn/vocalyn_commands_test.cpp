// The Vocalyn import commands over a Vocalyn tree that the test writes into
// temporary XDG homes, a real database file through the persistence
// service, the local session and a manual clock.

#include "voice/vocalyn/vocalyn_commands.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/voice/voice_library_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::voice::dictation_import {
namespace {

namespace fs = std::filesystem;
using persistence::voice_library::VoiceImportOutcome;
using vz::testing::run_to_completion;

// Two well-formed entries and the bare number 42, which is no entry: a preview of this text counts
// 2 vocabulary items and 1 skipped.
constexpr std::string_view kVocabulary =
    R"({"version":1,"entries":[{"id":"a","original":"velmora","replacement":"Velmora","createdAt":"c","updatedAt":"u"},
       {"id":"b","original":"zenth","replacement":"Zenth","createdAt":"c","updatedAt":"u"}, 42]})";
constexpr std::string_view kHistory = R"({"records":[{"id":"h","text":"hello","timestamp":"t","wordCount":1}]})";

// Creates the missing parent folders and truncates an existing file, so a second call for the same
// path replaces the content instead of appending to it.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Encodes the view through its registered codec record, so the tests see the field names and the
// order that a reply carries.
std::string written(const PreviewView& view) {
  return describe(std::type_identity<PreviewView>{}).write(view).value().dump();
}

// A session whose sign-in can be replaced by a new one of the same user, as
// signing out and in again does.
class ReplaceableSession final : public account::SessionLeases,
                                 public std::enable_shared_from_this<ReplaceableSession> {
 public:
  // Stamps the lease with the current epoch. The user stays the same across sign-ins, so the epoch
  // is what tells an old sign-in from a new one.
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    account::SessionLease lease;
    lease.user_id = std::string(account::kLocalUserId);
    lease.session_epoch = epoch_.load();
    lease.session_generation = 1;
    lease.issuer = weak_from_this();
    lease.lease_number = ++leases_;
    return lease;
  }
  // A lease issued at epoch 1 stops being valid once `sign_in_again` has raised the epoch to 2,
  // although its user id is unchanged.
  bool revalidate_lease(const account::SessionLease& lease) const override { return lease.session_epoch == epoch_; }
  void revoke_lease(std::uint64_t) const override {}
  void sign_in_again() { ++epoch_; }

 private:
  std::atomic<std::uint64_t> epoch_{1};
  mutable std::atomic<std::uint64_t> leases_{0};
};

// Runs the command bodies to completion on a local io_context, against one importer that lives as
// long as the test. Time moves only when a test advances the manual clock, so preview ages are
// exact.
class VocalynCommands : public ::testing::Test {
 public:
  fs::path config() const { return dir_ / "config" / "vocalyn"; }
  fs::path data() const { return dir_ / "data" / "vocalyn"; }

 protected:
  std::shared_ptr<VocalynImporter> make_importer() {
    return std::make_shared<VocalynImporter>(VocalynImporter::Options{.config_home = dir_ / "config",
                                                                      .data_home = dir_ / "data",
                                                                      .persistence = persistence_,
                                                                      .clock = clock_,
                                                                      .blocking = reading_pool_});
  }

  // The defaults make a valid request with history. A test passes another `schema` to reach the
  // version check.
  PreviewReply preview(bool history = true, std::uint16_t schema = 1) {
    return run_to_completion(io_, preview_vocalyn_import_body(session_, importer_, {schema, history}));
  }
  ApplyReply apply(const core::Uuid& id, std::uint16_t schema = 1) {
    return run_to_completion(io_, apply_vocalyn_import_body(session_, importer_, {schema, id}));
  }
  ApplyReply preview_and_apply() {
    auto previewed = preview();
    EXPECT_TRUE(previewed.has_value());
    if (!previewed) return std::unexpected(previewed.error());
    return apply(previewed->preview_id);
  }
  // Reads the stored library back through the persistence service, not from the importer. An empty
  // result means that nothing is stored; a failed load also returns empty but fails the test
  // through the expectation.
  std::optional<domain::VoiceLibrary> stored() {
    auto loaded = run_to_completion(io_, persistence::load_voice_library(persistence_, "local"));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }
  static domain::CommandFailure refusal(std::string_view message) {
    return domain::CommandFailure(domain::CommandError{"invalid_request", message});
  }

  // The members below depend on declaration order. The database needs the folder and its pool, and
  // `make_importer` uses the folder, the persistence service, the clock and the reading pool, so
  // `importer_` must come after all of them. Destruction runs in reverse, which ends the importer
  // before the pools.
  vz::testing::TempDir dir_;
  core::BlockingPool database_pool_{2};
  // One thread only, so that a test can occupy the whole pool and keep a preview's reading queued.
  core::BlockingPool reading_pool_{1};
  persistence::PersistenceService persistence_ =
      *persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", database_pool_);
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<ReplaceableSession> sign_in_ = std::make_shared<ReplaceableSession>();
  std::shared_ptr<account::SignedInSession> session_ = std::make_shared<account::SignedInSession>(
      account::SignedInSession{sign_in_, std::make_shared<account::AuthenticatedResources>()});
  std::shared_ptr<VocalynImporter> importer_ = make_importer();
  boost::asio::io_context io_;
};

TEST_F(VocalynCommands, APreviewThenAnApplyStoresTheMergedLibrary) {
  write_file(config() / "config.json", R"({"transcription":{"mode":"cloud"}})");
  write_file(data() / "vocabulary.json", kVocabulary);
  write_file(data() / "history.json", kHistory);
  auto previewed = preview();
  ASSERT_TRUE(previewed.has_value());
  EXPECT_EQ(previewed->schema_version, 1u);
  EXPECT_TRUE(previewed->source_found && previewed->has_preferences && previewed->has_importable_data);
  EXPECT_EQ(previewed->vocabulary_count, 2u);
  EXPECT_EQ(previewed->history_count, 1u);
  EXPECT_EQ(previewed->skipped_count, 1u);
  EXPECT_FALSE(previewed->preview_id.is_nil());
  // Position 1 is right after the opening brace, so this checks that the version and the id are
  // the first two keys, in that order.
  EXPECT_EQ(written(*previewed).find(R"("schemaVersion":1,"previewId":")"), 1u);

  auto applied = apply(previewed->preview_id);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, (VoiceImportOutcome{
                          .did_write = true, .vocabulary_added = 2, .history_added = 1, .history_included = true}));
  auto library = stored();
  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(library->vocabulary.size(), 2u);
  EXPECT_EQ(library->history.at(0).text, "hello");
  EXPECT_EQ(library->preferences->mode, domain::DictationMode::Cloud);

  // A preview is applied once only.
  EXPECT_EQ(apply(previewed->preview_id), std::unexpected(refusal(kVocalynRefreshPreview)));
}

// An empty bundle is kept like any other, so the apply passes the preview check and the unchanged
// fingerprint, and only then is refused for lack of data. The history count is null and not 0
// because history was not asked for.
TEST_F(VocalynCommands, WithNothingThereThePreviewIsEmptyAndTheApplyFindsNothing) {
  auto previewed = preview(false);
  ASSERT_TRUE(previewed.has_value());
  EXPECT_FALSE(previewed->source_found || previewed->has_preferences || previewed->has_importable_data);
  EXPECT_EQ(previewed->vocabulary_count, 0u);
  EXPECT_EQ(previewed->history_count, std::nullopt);
  EXPECT_NE(written(*previewed).find(R"("historyCount":null)"), std::string::npos);
  EXPECT_EQ(apply(previewed->preview_id), std::unexpected(refusal(kVocalynNoData)));
  EXPECT_EQ(stored(), std::nullopt);
}

// The cases show the order of the checks: a bad version wins over an unknown id, the nil id gets
// the general sentence, and a random id that was never previewed reaches the importer and is told
// to refresh.
TEST_F(VocalynCommands, ARequestOfANewerSchemaOrTheNilIdIsRefused) {
  const domain::CommandFailure newer(domain::AppError::unsupported_schema());
  EXPECT_EQ(newer.error.code, "unsupported_schema");
  EXPECT_EQ(preview(true, 2), std::unexpected(newer));
  EXPECT_EQ(apply(core::Uuid::v4(), 0), std::unexpected(newer));
  EXPECT_EQ(apply(core::Uuid()), std::unexpected(refusal(vocalyn::kGeneralFailure)));
  EXPECT_EQ(apply(core::Uuid::v4()), std::unexpected(refusal(kVocalynRefreshPreview)));
}

// Each change happens after the preview was kept, so it has to be caught by the second reading
// that the apply makes.
TEST_F(VocalynCommands, DataChangedBetweenPreviewAndApplyWritesNothing) {
  struct Change {
    std::string_view name;
    std::function<void(const VocalynCommands&)> change;
    std::string_view message;
  };
  const std::vector<Change> changes = {
      {"one byte of the vocabulary",
       [](const VocalynCommands& t) {
         // The search is case-sensitive: it passes over the original "zenth" and hits the
         // replacement "Zenth", which becomes "Xenth". The file keeps its length, so only a
         // fingerprint that covers the content can notice.
         std::string changed(kVocabulary);
         changed[changed.find("Zenth")] = 'X';
         write_file(t.data() / "vocabulary.json", changed);
       },
       kVocalynDataChanged},
      {"a config created", [](const VocalynCommands& t) { write_file(t.config() / "config.json", "{}"); },
       kVocalynDataChanged},
      {"the history deleted", [](const VocalynCommands& t) { fs::remove(t.data() / "history.json"); },
       kVocalynDataChanged},
      {"newer storage appeared", [](const VocalynCommands& t) { write_file(t.data() / "vocabulary-v2.sqlite3", ""); },
       vocalyn::kNewerStorage},
  };
  // The refused applies leave their preview in the importer, so every pass restores the two data
  // files and takes a new preview, which replaces the one left from the pass before.
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    fs::remove_all(dir_ / "config");
    fs::remove_all(dir_ / "data");
    write_file(data() / "vocabulary.json", kVocabulary);
    write_file(data() / "history.json", kHistory);
    auto previewed = preview();
    ASSERT_TRUE(previewed.has_value());
    change.change(*this);
    EXPECT_EQ(apply(previewed->preview_id), std::unexpected(refusal(change.message)));
    // Had the first refusal dropped the preview, this second apply would answer
    // `kVocalynRefreshPreview` instead of the same sentence.
    EXPECT_EQ(apply(previewed->preview_id), std::unexpected(refusal(change.message))) << "the preview stays";
    EXPECT_EQ(stored(), std::nullopt);
  }
}

// The kept preview remembers that history was not wanted, so the apply's reading leaves history
// out of the comparison too. "changed" is not even JSON, and still the apply succeeds and stores
// no history.
TEST_F(VocalynCommands, AHistoryChangeDoesNotMatterToAPreviewWithoutHistory) {
  write_file(data() / "vocabulary.json", kVocabulary);
  write_file(data() / "history.json", kHistory);
  auto previewed = preview(false);
  ASSERT_TRUE(previewed.has_value());
  write_file(data() / "history.json", "changed");
  auto applied = apply(previewed->preview_id);
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(applied->history_included);
  EXPECT_TRUE(stored()->history.empty());
}

TEST_F(VocalynCommands, APreviewLastsUnderSixHundredSecondsForItsOwnSession) {
  write_file(data() / "vocabulary.json", kVocabulary);
  auto previewed = preview();
  ASSERT_TRUE(previewed.has_value());
  // The age limit is exclusive: at exactly 600 seconds the preview has expired, at 599 it still
  // applies.
  clock_->advance(std::chrono::seconds(600));
  EXPECT_EQ(apply(previewed->preview_id), std::unexpected(refusal(kVocalynRefreshPreview)));

  // This preview starts a new age at clock time 600, so the advance below takes the clock to 1199
  // but the preview only to 599.
  previewed = preview();
  ASSERT_TRUE(previewed.has_value());
  clock_->advance(std::chrono::seconds(599));
  EXPECT_TRUE(apply(previewed->preview_id).has_value());

  // A newer preview replaces the old one; another sign-in cannot apply it.
  auto first = preview();
  // The importer has one slot, so this overwrites `first` although it is still young enough to
  // apply.
  auto second = preview();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(apply(first->preview_id), std::unexpected(refusal(kVocalynRefreshPreview)));
  // `second` is still kept and no time has passed, so the new sign-in is the only reason left for
  // the refusal.
  sign_in_->sign_in_again();
  EXPECT_EQ(apply(second->preview_id), std::unexpected(refusal(kVocalynRefreshPreview)));
}

TEST_F(VocalynCommands, AClearForgetsThePreviewAndVoidsOneThatIsReading) {
  write_file(data() / "vocabulary.json", kVocabulary);
  auto previewed = preview();
  ASSERT_TRUE(previewed.has_value());
  importer_->clear();
  EXPECT_EQ(apply(previewed->preview_id), std::unexpected(refusal(kVocalynRefreshPreview)));

  // The reading pool's one thread is held, so the preview waits in its
  // reading while the clear comes.
  std::promise<void> release;
  // Signals that the blocking task is really running. Without waiting for it, the preview's
  // reading could be started while the pool thread was still free.
  std::promise<void> held;
  boost::asio::post(reading_pool_.executor(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::optional<PreviewReply> reply;
  boost::asio::co_spawn(io_, preview_vocalyn_import_body(session_, importer_, {1, false}),
                        [&reply](std::exception_ptr, PreviewReply value) { reply = std::move(value); });
  // An io_context that has run out of work stays stopped, and `poll` would then run no handler at
  // all. After the restart, `poll` runs what is ready and returns instead of waiting for the held
  // reading.
  io_.restart();
  io_.poll();
  ASSERT_FALSE(reply.has_value());
  // The generation was 0, the first clear made it 1, and the waiting preview noted that 1 before
  // its reading. This clear makes it 2, so the finished reading finds 1 against 2 and is
  // discarded.
  importer_->clear();
  // Frees the pool thread. The preview's reading can now run, and its completion is pumped through
  // `io_` below.
  release.set_value();
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, std::unexpected(refusal(kVocalynPreviewCancelled)));
}

}  // namespace
}  // namespace vz::voice::dictation_import
