/*
 * Checks the share card's validation directly, and both commands through a desk built on a
 * temporary folder, a real blocking pool, a manual clock and a scripted dialog. A save test queues
 * the dialog's answer first, runs the command to completion on the fixture's io_context, then
 * compares the error text and what is left on disk. The snapshot test drives the io_context by
 * hand, because two commands have to be in flight together.
 */
#include "agents/usage/commands/agent_usage_commands.hpp"

#include <deque>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/encoding.hpp"
#include "platform/desktop/dialogs.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agent_commands {
namespace {

namespace fs = std::filesystem;
using vz::testing::read_file;

// What the scripted save dialog does: answer a location, cancel, or end
// without answering (a dialog whose job failed).
struct Cancel {};
// Leaves the callback uncalled, so the command sees it destroyed without an answer.
struct EndWithoutAnswer {};
using SaveAnswer = std::variant<platform::PickedLocation, Cancel, EndWithoutAnswer>;

// Plays back queued answers in order and records the options of each save dialog. The other
// dialogs fail the test when opened, as saving a card has no business with them.
class ScriptedDialogs final : public platform::Dialogs {
 public:
  void answer(SaveAnswer next) { answers_.push_back(std::move(next)); }
  const std::vector<platform::FileDialogOptions>& opened() const { return opened_; }

  // on_chosen is taken by value and dies when this returns, which is how an unanswered dialog ends
  // for the waiting command. A call with nothing queued behaves the same way, so a test that
  // forgets its answer gets the interrupted error and does not hang.
  void save_file_location(platform::FileDialogOptions options,
                          std::function<void(std::optional<platform::PickedLocation>)> on_chosen) override {
    opened_.push_back(std::move(options));
    SaveAnswer next = EndWithoutAnswer{};
    if (!answers_.empty()) {
      next = std::move(answers_.front());
      answers_.pop_front();
    }
    // At most one of these two branches runs; EndWithoutAnswer matches neither.
    if (auto* location = std::get_if<platform::PickedLocation>(&next)) on_chosen(std::move(*location));
    if (std::holds_alternative<Cancel>(next)) on_chosen(std::nullopt);
  }

  void message(platform::MessageKind, std::string, std::string, std::function<void()>) override { ADD_FAILURE(); }
  void confirm(std::string, std::string, std::function<void(bool)>) override { ADD_FAILURE(); }
  void confirm_action(platform::ConfirmRequest, std::function<void(bool)>) override { ADD_FAILURE(); }
  void pick_files(platform::FileDialogOptions, std::function<void(std::vector<fs::path>)>) override { ADD_FAILURE(); }
  void pick_folder(platform::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override {
    ADD_FAILURE();
  }
  void save_file(platform::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override { ADD_FAILURE(); }

 private:
  std::deque<SaveAnswer> answers_;
  std::vector<platform::FileDialogOptions> opened_;
};

std::string base64_of(std::string_view bytes) {
  return core::base64_encode(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The same eight bytes as kPngSignature, one short of the smallest accepted image.
const std::string kSignature("\x89PNG\r\n\x1A\n", 8);
// Nothing past the signature is looked at, so plain text can stand for the picture. These are 19
// bytes, which encode to 28 base64 characters ending in two padding signs.
const std::string kPng = kSignature + "image bytes";

core::Json card_request(std::string_view name, const std::string& base64) {
  return core::Json{{"fileName", name}, {"pngBase64", base64}};
}

// Folds both outcomes into one string so that a table row can name what it expects.
std::string error_message(const std::expected<ValidatedShareCard, domain::CommandError>& result) {
  return result ? "accepted" : std::string(result.error().message);
}

// Walks both sides of each lower bound and of the name's upper bound. Rows about the name carry a
// good image and rows about the image a good name, so one check alone decides each outcome.
TEST(AgentUsageSaveCardRequest, ChecksTheNameThenTheImage) {
  const std::string good = base64_of(kPng);
  // 124 letters and the four bytes of ".png" make exactly the longest name allowed; one more
  // letter in front gives the 129-byte row.
  const std::string name_128 = std::string(124, 'n') + ".png";
  struct Case {
    const char* label;
    core::Json request;
    std::string outcome;
  };
  // The C1 row holds U+0085 as its two UTF-8 bytes, a control character that a test for bytes
  // below 0x20 would miss. The padding row cuts 28 characters to 27, leaving one of the two
  // padding signs. The JPEG text needs its explicit length of 11, since it contains zero bytes
  // that would end a C string early.
  const Case cases[] = {
      {"five bytes", card_request("a.png", good), "accepted"},
      {"128 bytes", card_request(name_128, good), "accepted"},
      {"the bare extension", card_request(".png", good), "Unexpected share-card file name."},
      {"upper-case extension", card_request("card.PNG", good), "Unexpected share-card file name."},
      {"slash", card_request("a/b.png", good), "Unexpected share-card file name."},
      {"backslash", card_request("a\\b.png", good), "Unexpected share-card file name."},
      {"tab", card_request("a\tb.png", good), "Unexpected share-card file name."},
      {"C1 control", card_request("a\xC2\x85.png", good), "Unexpected share-card file name."},
      {"129 bytes", card_request("n" + name_128, good), "Unexpected share-card file name."},
      {"empty image text", card_request("a.png", ""), "Share card image size is out of range."},
      {"the signature alone", card_request("a.png", base64_of(kSignature)), "Share card image size is out of range."},
      {"nine bytes", card_request("a.png", base64_of(kSignature + "x")), "accepted"},
      {"missing padding", card_request("a.png", good.substr(0, good.size() - 1)),
       "Share card image was not valid base64."},
      {"line break", card_request("a.png", good.substr(0, 4) + "\n" + good.substr(4)),
       "Share card image was not valid base64."},
      {"a JPEG", card_request("a.png", base64_of(std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11))),
       "Share card image was not a PNG."},
  };
  for (const Case& c : cases) {
    auto read = AgentUsageSaveCardRequest::read(c.request);
    // Each row has the right shape, so the outcome compared next comes from validated() and not
    // from read().
    ASSERT_TRUE(read.has_value()) << c.label;
    EXPECT_EQ(error_message(read->validated()), c.outcome) << c.label;
  }
  const auto accepted = AgentUsageSaveCardRequest::read(card_request("a.png", good))->validated();
  ASSERT_TRUE(accepted.has_value());
  // The decoded image must match byte for byte, signature included.
  EXPECT_EQ(std::string(accepted->png.begin(), accepted->png.end()), kPng);
}

// In turn: no object at all, a missing key, a number where a string belongs, and an extra key.
// "AA==" is well-formed base64, so in the last row the extra key is the sole reason for the
// refusal.
TEST(AgentUsageSaveCardRequest, ReadsExactlyItsTwoStringKeys) {
  for (const core::Json& request : {
           core::Json(nullptr),
           core::Json{{"fileName", "a.png"}},
           core::Json{{"fileName", "a.png"}, {"pngBase64", 1}},
           core::Json{{"fileName", "a.png"}, {"pngBase64", "AA=="}, {"extra", true}},
       }) {
    auto read = AgentUsageSaveCardRequest::read(request);
    ASSERT_FALSE(read.has_value()) << request.dump();
    EXPECT_EQ(read.error(), kCardRequestInvalid);
  }
}

// Owns what a desk borrows: the pool is held by reference and the dialogs through a captured this,
// so no desk may outlive the fixture.
class AgentUsageCommandsTest : public ::testing::Test {
 protected:
  // The arguments follow the field order of AgentUsageDesk and have to move with it. The lock is
  // left out and starts fresh, so two commands exclude each other only when they share one desk.
  std::shared_ptr<AgentUsageDesk> desk(fs::path app_data) {
    return std::make_shared<AgentUsageDesk>(dir_ / "home", std::move(app_data), pool_, clock_, nullptr,
                                            [this] { return &dialogs_; });
  }
  std::expected<std::optional<std::string>, domain::CommandFailure> save(const core::Json& request) {
    return vz::testing::run_to_completion(io_, agent_usage_save_card_body(desk(dir_ / "data"), request));
  }
  // A cancel also reads "saved", because the command reports it as a success without a path; a
  // test that cares has to look at the value as well.
  static std::string failure(const std::expected<std::optional<std::string>, domain::CommandFailure>& result) {
    return result ? "saved" : std::string(result.error().error.code) + ": " + std::string(result.error().error.message);
  }

  vz::testing::TempDir dir_;
  boost::asio::io_context io_;
  core::BlockingPool pool_{2};
  // 12:00 UTC on 14 June 2025, two hours after the log line in the snapshot test.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'749'902'400'000);
  ScriptedDialogs dialogs_;
};

TEST_F(AgentUsageCommandsTest, TheCardIsWrittenWhereTheUserChose) {
  const fs::path chosen = dir_ / "cards/mine.png";
  fs::create_directories(chosen.parent_path());
  dialogs_.answer(platform::PickedLocation{.path = chosen, .uri = {}});
  const auto saved = save(card_request("usage-card.png", base64_of(kPng)));
  ASSERT_TRUE(saved.has_value()) << failure(saved);
  EXPECT_EQ(*saved, chosen.string());
  EXPECT_EQ(read_file(chosen), kPng);
  ASSERT_EQ(dialogs_.opened().size(), 1u);
  const platform::FileDialogOptions& options = dialogs_.opened()[0];
  EXPECT_EQ(options.suggested_name, "usage-card.png");
  EXPECT_TRUE(options.title.empty());
  EXPECT_FALSE(options.starting_folder.has_value());
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "PNG image");
  EXPECT_EQ(options.filters[0].patterns, std::vector<std::string>{"*.png"});
  // One entry means that the temporary file used for the write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), fs::directory_iterator()), 1);
}

// None of these answers yields a path to write to, yet the cancel counts as a success and the
// other two as failures.
TEST_F(AgentUsageCommandsTest, EveryOtherAnswerOfTheDialogWritesNothing) {
  const fs::path folder = dir_ / "cards";
  fs::create_directories(folder);
  struct Case {
    const char* label;
    SaveAnswer answer;
    std::string outcome;
  };
  const Case cases[] = {
      {"cancel", Cancel{}, "saved"},
      {"a location without a path", platform::PickedLocation{.path = std::nullopt, .uri = "sftp://host/a.png"},
       "usage_share_failed: That location cannot be written to."},
      {"a dialog that ended without answering", EndWithoutAnswer{},
       "usage_share_failed: The save dialog was interrupted."},
  };
  for (const Case& c : cases) {
    dialogs_.answer(c.answer);
    const auto saved = save(card_request("usage-card.png", base64_of(kPng)));
    EXPECT_EQ(failure(saved), c.outcome) << c.label;
    // Tells a cancel from a real save, which failure() shows with the same word.
    if (saved) {
      EXPECT_EQ(*saved, std::nullopt) << c.label;
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

// The first request falls in validated() and the second already in read(); neither may reach the
// dialog.
TEST_F(AgentUsageCommandsTest, AnInvalidCardNeverOpensTheDialog) {
  EXPECT_EQ(failure(save(card_request("card.PNG", base64_of(kPng)))),
            "invalid_request: Unexpected share-card file name.");
  EXPECT_EQ(failure(save(core::Json{{"fileName", "a.png"}})), "invalid_request: The share card request is invalid.");
  EXPECT_TRUE(dialogs_.opened().empty());
}

// Two ways for the write to fail: the target is a folder that is not empty, or its parent is a
// plain file, so that nothing can be created beside it.
TEST_F(AgentUsageCommandsTest, AFailedSaveLeavesWhatWasThereAsItWas) {
  // A folder where the card should go, and a folder's place taken by a file.
  const fs::path folder = dir_ / "cards/taken.png";
  dir_.write("cards/taken.png/inside.txt", "kept");
  const fs::path file = dir_.write("cards/plain.txt", "kept");
  for (const fs::path& chosen : {folder, file / "card.png"}) {
    dialogs_.answer(platform::PickedLocation{.path = chosen, .uri = {}});
    EXPECT_EQ(failure(save(card_request("card.png", base64_of(kPng)))),
              "usage_share_failed: The image could not be saved there.")
        << chosen;
  }
  EXPECT_EQ(read_file(folder / "inside.txt"), "kept");
  EXPECT_EQ(read_file(file), "kept");
  // The two entries are taken.png and plain.txt; a third would be a temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cards"), fs::directory_iterator()), 2) << "no leftovers";
}

// Replacing by rename needs write permission on the folder, not on the file. The old card itself
// stays writable here, so a write in place would have destroyed it.
TEST_F(AgentUsageCommandsTest, AFolderWithoutWritePermissionKeepsItsOldCard) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const fs::path locked = dir_ / "locked";
  const fs::path old = dir_.write("locked/card.png", "the old card");
  // Read and execute still let the folder be listed and entered, but no new name can be made in
  // it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  dialogs_.answer(platform::PickedLocation{.path = old, .uri = {}});
  const auto saved = save(card_request("card.png", base64_of(kPng)));
  // Restored before the checks, so that the temporary folder can be removed whatever they find.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(failure(saved), "usage_share_failed: The image could not be saved there.");
  EXPECT_EQ(read_file(old), "the old card");
}

TEST_F(AgentUsageCommandsTest, ASavedCardReplacesAnOldOneWhole) {
  // Far longer than the 19 bytes of the new card, so a write that did not replace the whole file
  // would leave a tail of old bytes.
  const fs::path old = dir_.write("cards/card.png", std::string(4096, 'o'));
  dialogs_.answer(platform::PickedLocation{.path = old, .uri = {}});
  ASSERT_TRUE(save(card_request("card.png", base64_of(kPng))).has_value());
  EXPECT_EQ(read_file(old), kPng);
}

// Both requests share one desk and thus one lock. The log line has no message id, so its tokens go
// to the day directly, and each snapshot should show 1 + 2 = 3 tokens.
TEST_F(AgentUsageCommandsTest, SnapshotsScanOneAtATimeAndNeedTheDataFolder) {
  dir_.write(
      "home/.claude/projects/p/s.jsonl",
      R"({"type":"assistant","message":{"usage":{"input_tokens":1,"output_tokens":2}},"timestamp":"2025-06-14T10:00:00Z"})"
      "\n");
  fs::create_directories(dir_ / "data");
  auto usage = desk(dir_ / "data");
  auto first = vz::testing::start_future(io_.get_executor(), agent_usage_snapshot_body(usage));
  auto second = vz::testing::start_future(io_.get_executor(), agent_usage_snapshot_body(usage));
  // Polls with a zero wait, since blocking on a future here would stop the very thread that runs
  // the io_context.
  while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // An io_context that ran out of work stays stopped until restarted, and the scan may still be
    // busy on the pool at that moment. The 50 ms limit brings the loop back to look at the
    // futures.
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(50));
  }
  for (auto* future : {&first, &second}) {
    auto snapshot = future->get();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->generated_at_ms, 1'749'902'400'000);
    // Still 3 for the second request: scanning the same log again must not add its tokens twice.
    EXPECT_EQ(snapshot->agents.at(0).all_time.total, 3);
  }
  EXPECT_TRUE(fs::exists(dir_ / "data/agent-usage-scan-cache.json"));

  // An empty data folder path ends the command before it scans, with kNoAppData.
  auto without = vz::testing::run_to_completion(io_, agent_usage_snapshot_body(desk({})));
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().error, kNoAppData);
}

}  // namespace
}  // namespace vz::agent_commands
