// The chat attachment commands through the program's dispatcher: files
// picked through a scripted native dialog, pasted blobs, drops against the
// real drop record and its announcement, and releases, over a real main
// database and attachment store in a temporary folder on a manual clock.

#include "chat/commands/chat_attachment_commands.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/local_session.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "chat/commands/chat_module.hpp"
#include "libs/core/text/encoding.hpp"
#include "platform/desktop/dialogs.hpp"
#include "tests/support/scripted_pickers.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vz::testing::EndWithoutAnswer;
using vz::testing::KeepOpen;
using vz::testing::ScriptedPickers;

// Commands run against one Claude chat made in SetUp. Dialogs are scripted, while the files, the
// attachment store and the drop record are real, so staging reads actual bytes from the temporary
// folder.
class ChatAttachmentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    // Handed over as the Dialogs interface that the commands use. The fixture keeps its own
    // pointer to the same object, so a test can script answers and read back the titles.
    state_.register_state(std::shared_ptr<platform::Dialogs>(pickers_));
    // The provider matters: attachments are refused for chats that are not local Claude Code or
    // Codex ones, as the Cursor case below shows.
    const core::Json created =
        call("create_general_chat", {{"supportedSchemaVersion", 1}, {"provider", "claude"}, {"fresh", true}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    thread_ = created["ok"]["id"];
    fs::create_directories(files_ / "folder");
    // The contents are kept short because the tests check sizes: "alpha" is the 5 bytes expected
    // for a.txt.
    write(files_ / "a.txt", "alpha");
    write(files_ / "b.md", "# beta");
    write(files_ / "folder" / "c.txt", "gamma");
  }
  void TearDown() override { state_.stop_runtime(); }

  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

  // The reply passes through the bridge's own encoding, so the comparisons are made on the JSON
  // that a page would receive.
  core::Json call(const std::string& command, const core::Json& request, const std::string& label = "main") {
    const core::Json arguments = {{"request", request}};
    shell::CommandReply reply = app::testing::call_command(dispatcher_, command, arguments.dump(), label);
    return core::Json::parse(shell::encode_bridge_reply(reply));
  }
  // Returns at once with a future, for tests that must act while the command is still waiting on a
  // picker or a drop.
  std::future<shell::CommandReply> send(const std::string& command, const core::Json& request) {
    const core::Json arguments = {{"request", request}};
    return app::testing::send_command(dispatcher_, command, arguments.dump());
  }
  static core::Json reply_of(std::future<shell::CommandReply>& future) {
    // This limit is in real time, not on the manual clock. The future is used up here, so a reply
    // can be taken once.
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return core::Json::parse(shell::encode_bridge_reply(future.get()));
  }
  static core::Json failure(std::string_view code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
  // Moves the manual clock on until the command answers (a bounded number
  // of times): its hand-over wait ends only when the clock passes it.
  core::Json reply_as_time_passes(std::future<shell::CommandReply>& future) {
    // Each turn waits 10 ms of real time and moves the manual clock by 250 ms, so 6,000 turns
    // cover about a minute of real time and 25 minutes on the clock. Many small steps are needed
    // because the command may begin its wait after the first ones; a single jump made too early
    // would not end it.
    for (int turns = 0; turns < 6'000 && future.wait_for(10ms) != std::future_status::ready; ++turns) {
      clock_->advance(250ms);
    }
    return reply_of(future);
  }
  core::Json pick(std::string_view kind) { return {{"schemaVersion", 1}, {"threadId", thread_}, {"kind", kind}}; }
  core::Json dropped(const std::vector<fs::path>& paths) {
    // Starts as an explicit array, so that an empty drop is sent as [] and not as null.
    core::Json list = core::Json::array();
    for (const fs::path& path : paths) list.push_back(path.string());
    return {{"schemaVersion", 1}, {"threadId", thread_}, {"paths", list}};
  }
  // Counts entries in the whole store, not per chat. A folder is one entry however many files it
  // holds.
  std::size_t staged() const { return services_->chat->chat_attachments->counts().entries; }

  vz::testing::TempDir dir_;
  // Declared before state_, whose initializer copies this pointer into its options.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  AppState state_{[this] {
    AppStateOptions options;
    options.clock = clock_;
    return options;
  }()};
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  std::shared_ptr<ScriptedPickers> pickers_ = std::make_shared<ScriptedPickers>();
  // Kept as the JSON string from the reply and put unchanged into the requests.
  core::Json thread_;
  fs::path files_ = dir_ / "files";
};

// Besides the error text, the test checks at the end that no picker was opened and nothing was
// staged.
TEST_F(ChatAttachmentCommands, BadRequestsAreRefusedBeforeAnythingIsStaged) {
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const core::Json drop_shape = failure("invalid_request", "Drop up to 16 files, or one folder.");
  // One more than the 16 allowed. Every path names the same real file, so the count is the fault
  // and not the files.
  std::vector<fs::path> seventeen(17, files_ / "a.txt");
  // label comes last and has a default, so the cases from the main window can leave it out.
  struct Case {
    std::string name;
    std::string command;
    core::Json request;
    core::Json expected;
    std::string label = "main";
  };
  // Some cases are wrong in two ways, which fixes the order of the checks. The first has a bad
  // window and a bad schema, and the window is reported. The second has schema 0 and a nil
  // resource, and the schema is reported. The last path is a slash and 4'096 letters, 4,097 bytes
  // in all.
  const std::vector<Case> cases = {
      {"another window, newer schema",
       "stage_chat_blob",
       {{"schemaVersion", 2}, {"threadId", thread_}, {"displayName", "a.txt"}, {"mimeType", ""}, {"dataBase64", ""}},
       failure("invalid_request", "This request is not allowed from this surface."),
       "settings"},
      {"older schema",
       "release_chat_attachment",
       {{"schemaVersion", 0}, {"threadId", thread_}, {"resourceId", nil}},
       failure("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"nil chat",
       "pick_chat_attachments",
       {{"schemaVersion", 1}, {"threadId", nil}, {"kind", "files"}},
       failure("invalid_request", "The attachment conversation is invalid.")},
      {"nil resource",
       "release_chat_attachment",
       {{"schemaVersion", 1}, {"threadId", thread_}, {"resourceId", nil}},
       failure("invalid_request", "The attachment is invalid.")},
      {"an unknown picker kind",
       "pick_chat_attachments",
       {{"schemaVersion", 1}, {"threadId", thread_}, {"kind", "zip"}},
       failure("invalid_request", "The request could not be read.")},
      {"no dropped path", "stage_dropped_chat_attachments", dropped({}), drop_shape},
      {"seventeen dropped paths", "stage_dropped_chat_attachments", dropped(seventeen), drop_shape},
      {"an empty dropped path", "stage_dropped_chat_attachments", dropped({files_ / "a.txt", ""}), drop_shape},
      {"a path of 4,097 bytes", "stage_dropped_chat_attachments", dropped({fs::path("/" + std::string(4'096, 'a'))}),
       drop_shape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.request, c.label), c.expected);
  }
  // No recorded title means that no dialog was shown, so even the picker requests were refused
  // before the user saw anything.
  EXPECT_TRUE(pickers_->titles().empty());
  EXPECT_EQ(staged(), 0u);
}

// Each answer is scripted just before the call that uses it. Files are answered with a list of
// paths and folders with an optional location, so the scripted type has to fit the kind being
// picked.
TEST_F(ChatAttachmentCommands, PickedFilesAndFoldersAreStagedOnlyOnceThePickerAnswers) {
  pickers_->script(std::vector<fs::path>{files_ / "a.txt", files_ / "b.md"});
  const core::Json files = call("pick_chat_attachments", pick("files"));
  ASSERT_TRUE(files.contains("ok")) << files.dump();
  ASSERT_EQ(files["ok"].size(), 2u);
  EXPECT_EQ(files["ok"][0]["displayName"], "a.txt");
  EXPECT_EQ(files["ok"][0]["byteSize"], 5);
  EXPECT_EQ(files["ok"][1]["isDirectory"], false);

  pickers_->script(std::optional<platform::PickedLocation>(platform::PickedLocation{files_ / "folder", ""}));
  const core::Json folder = call("pick_chat_attachments", pick("folder"));
  ASSERT_TRUE(folder.contains("ok")) << folder.dump();
  ASSERT_EQ(folder["ok"].size(), 1u);
  EXPECT_EQ(folder["ok"][0]["isDirectory"], true);
  // A folder has no size of its own to report, so the field is null and not 0.
  EXPECT_EQ(folder["ok"][0]["byteSize"], nullptr);
  // Two files and one folder snapshot. The same count is checked again after the cancelled and
  // failed picks, which must add nothing.
  EXPECT_EQ(staged(), 3u);

  // Cancelling is a normal outcome for both kinds: an empty list and no error.
  pickers_->script(std::vector<fs::path>{});
  EXPECT_EQ(call("pick_chat_attachments", pick("files")), core::Json({{"ok", core::Json::array()}})) << "cancelled";
  pickers_->script(std::optional<platform::PickedLocation>());
  EXPECT_EQ(call("pick_chat_attachments", pick("folder")), core::Json({{"ok", core::Json::array()}}));
  // A dialog that ends without an answer is a failure, unlike one that the user cancels.
  pickers_->script(EndWithoutAnswer{});
  EXPECT_EQ(call("pick_chat_attachments", pick("files")),
            failure("invalid_request", "The attachment picker could not complete."));
  // A network folder comes back with a URI and no local path, so there is nothing on this computer
  // to copy.
  pickers_->script(std::optional<platform::PickedLocation>(platform::PickedLocation{std::nullopt, "smb://nas/x"}));
  EXPECT_EQ(call("pick_chat_attachments", pick("folder")),
            failure("invalid_request", "Choose files on this computer."));
  EXPECT_EQ(staged(), 3u);
  const std::vector<std::string> titles = pickers_->titles();
  // Three file picks and three folder picks have each opened one dialog, the cancelled and failed
  // ones included.
  ASSERT_EQ(titles.size(), 6u);
  EXPECT_EQ(titles[0], "Attach files (10 MiB each)");
  EXPECT_EQ(titles[1], "Attach folder snapshot (32 MiB maximum; hidden files are refused)");

  // One picker at a time: a second one is refused while the first is open.
  pickers_->script(KeepOpen{});
  // Sent without waiting, because the command cannot answer while its picker is open.
  auto first = send("pick_chat_attachments", pick("files"));
  // Without this wait the second request could reach the permit first, and the wrong one would be
  // refused.
  ASSERT_TRUE(pickers_->wait_until_open());
  EXPECT_EQ(call("pick_chat_attachments", pick("files")), failure("invalid_request", "Finish the open picker first."));
  pickers_->answer_open({files_ / "a.txt"});
  const core::Json answered = reply_of(first);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"].size(), 1u);
  // A further pick works only if the answered one gave its permit back.
  pickers_->script(std::vector<fs::path>{});
  EXPECT_EQ(call("pick_chat_attachments", pick("files")), core::Json({{"ok", core::Json::array()}}))
      << "the permit came back";

  // Only local Claude Code and Codex chats take attachments.
  const core::Json cursor =
      call("create_general_chat", {{"supportedSchemaVersion", 1}, {"provider", "cursor"}, {"fresh", true}});
  EXPECT_EQ(call("pick_chat_attachments", {{"schemaVersion", 1}, {"threadId", cursor["ok"]["id"]}, {"kind", "files"}}),
            failure("invalid_request", "Attachments require a local Claude Code or Codex conversation."));
}

// Also shows how a release treats ids: another chat's attachment is refused, while one that no
// longer exists is accepted.
TEST_F(ChatAttachmentCommands, APastedBlobIsStagedAndReleased) {
  const core::Json blob = call("stage_chat_blob", {{"schemaVersion", 1},
                                                   {"threadId", thread_},
                                                   {"displayName", "paste.txt"},
                                                   {"mimeType", "text/plain"},
                                                   {"dataBase64", core::base64_encode(core::as_bytes("pasted"))}});
  ASSERT_TRUE(blob.contains("ok")) << blob.dump();
  EXPECT_EQ(blob["ok"]["displayName"], "paste.txt");
  // The size is that of the decoded bytes: "pasted" is 6 bytes, though its base64 form has 8
  // characters.
  EXPECT_EQ(blob["ok"]["byteSize"], 6);
  EXPECT_EQ(call("stage_chat_blob", {{"schemaVersion", 1},
                                     {"threadId", thread_},
                                     {"displayName", "run.exe"},
                                     {"mimeType", ""},
                                     {"dataBase64", core::base64_encode(core::as_bytes("MZ"))}})["error"]["code"],
            "invalid_request");
  // The refused .exe left nothing behind, so the text blob is still the single entry.
  EXPECT_EQ(staged(), 1u);

  // The resource is real but the chat is not its own. The refusal must leave it in place, because
  // the release that follows has to find it.
  const core::Json other_chat = {{"schemaVersion", 1},
                                 {"threadId", "00000000-0000-4000-8000-000000000077"},
                                 {"resourceId", blob["ok"]["resourceId"]}};
  EXPECT_EQ(call("release_chat_attachment", other_chat),
            failure("invalid_request",
                    "That attachment expired, changed, or belongs to another conversation. Attach it again."));
  const core::Json release = {{"schemaVersion", 1}, {"threadId", thread_}, {"resourceId", blob["ok"]["resourceId"]}};
  EXPECT_EQ(call("release_chat_attachment", release), core::Json({{"ok", nullptr}}));
  EXPECT_EQ(staged(), 0u);
  // Releasing again answers null, so a page may repeat a release without handling an error.
  EXPECT_EQ(call("release_chat_attachment", release), core::Json({{"ok", nullptr}})) << "an unknown id";

  // Each staging gave its lease on the session back.
  const auto local = std::dynamic_pointer_cast<const account::LocalSession>(services_->account->sign_in);
  // The cast gives null when the session is of another type, so it is checked before the lease
  // count is read.
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->open_leases(), 0u);
}

// A page's word is not enough for a drop: the paths it names must match what the native side
// recorded. Some cases have no usable record, and one has a matching record with a forbidden mix.
TEST_F(ChatAttachmentCommands, DropsAreTakenFromTheRecordInEitherOrder) {
  chat::NativeFileDrop& drops = *services_->chat->native_drop;
  drops.record({files_ / "a.txt", files_ / "b.md"});
  const core::Json first = call("stage_dropped_chat_attachments", dropped({files_ / "a.txt", files_ / "b.md"}));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"].size(), 2u);

  // The command may come before the drop event: it waits for the record.
  auto early = send("stage_dropped_chat_attachments", dropped({files_ / "folder"}));
  // The command may or may not have begun its wait by now. Either order has to end in the same
  // reply, so the test does not force one.
  drops.record({files_ / "folder"});
  const core::Json late = reply_of(early);
  ASSERT_TRUE(late.contains("ok")) << late.dump();
  ASSERT_EQ(late["ok"].size(), 1u);
  EXPECT_EQ(late["ok"][0]["isDirectory"], true);

  // Paths never dropped: refused once the hand-over time has passed.
  auto unmatched = send("stage_dropped_chat_attachments", dropped({files_ / "a.txt"}));
  // The refusal comes once the manual clock has passed the hand-over wait, so the clock has to be
  // moved while the command is pending.
  EXPECT_EQ(reply_as_time_passes(unmatched), failure("invalid_request", "That drop expired. Drop the files again."));

  // The record matches these paths exactly, so the refusal comes from mixing a file with a folder.
  drops.record({files_ / "a.txt", files_ / "folder"});
  EXPECT_EQ(call("stage_dropped_chat_attachments", dropped({files_ / "a.txt", files_ / "folder"})),
            failure("invalid_request", "Drop files, or one folder at a time."));
  drops.record({files_ / "b.md"});
  // After 31 seconds the record is too old to use. The command then waits as if nothing had been
  // dropped, which is why time has to pass once more before it answers.
  clock_->advance(31s);
  auto stale = send("stage_dropped_chat_attachments", dropped({files_ / "b.md"}));
  EXPECT_EQ(reply_as_time_passes(stale), failure("invalid_request", "That drop expired. Drop the files again."));
  // Two files from the first drop and one folder from the second; the refused drops added nothing.
  EXPECT_EQ(staged(), 3u);
}

}  // namespace
}  // namespace vz::app::chat_commands
