// Dropping files onto a terminal and pasting an image into it, through the
// program's dispatcher, into a real shell on a real pseudo-terminal: what
// the terminal echoes is what was typed.

#include "terminals/workspaces/terminal_attachment_commands.hpp"

#include <sys/stat.h>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/commands/chat_module.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app::workspaces {
namespace {

using namespace testing;

const std::string kPngBase64 = core::base64_encode(core::as_bytes("\x89PNG\r\n\x1a\n-pixels-"));

class TerminalAttachments : public WorkspaceCommandFixture {
 protected:
  void SetUp() override {
    WorkspaceCommandFixture::SetUp();
    // The start-up sweep removes folders of sessions nobody holds: the
    // tests that stage for such sessions run after it.
    pty::testing::block_on(state_.runtime().executor(), services_->terminal_host->tasks.join("terminal_host.startup"));
    session_ = start_terminal(owner_);
  }

  core::Uuid start_terminal(const domain::TerminalOwner& owner) {
    return workspaces::testing::start_echoing_terminal(state_, *services_, owner);
  }

  core::Json terminal_request(core::Json more) const {
    core::Json fields{{"sessionId", session_.to_string()}, {"owner", domain::to_json(owner_)}};
    for (auto& [key, value] : more.items()) fields[key] = value;
    return request(std::move(fields));
  }

  // The terminal's output until it holds `expected` (or it stops coming).
  std::string echoed_until(const std::string& expected) {
    for (int i = 0; i < 30 && echoed_.find(expected) == std::string::npos; ++i) {
      auto reply = call("read_terminal_output",
                        request({{"sessionId", session_.to_string()}, {"owner", domain::to_json(owner_)}}));
      if (!reply) break;
      if ((*reply)["kind"] == "output") {
        echoed_ += core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
      }
    }
    return echoed_;
  }

  std::filesystem::path session_folder() const {
    return services_->terminals->terminal_attachments->root() / session_.to_string();
  }

  domain::TerminalOwner owner_{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  core::Uuid session_;
  std::string echoed_;
};

TEST_F(TerminalAttachments, DroppedPathsAreTypedQuotedWithoutEnter) {
  const std::filesystem::path spaced = dir_.write("My File.png", "x");
  const std::filesystem::path quoted = dir_.write("it's", "x");
  std::filesystem::create_symlink(spaced, dir_ / "link");
  const core::Json paths = {(dir_ / "link").string(), quoted.string()};
  EXPECT_EQ(call("insert_terminal_drop_paths", terminal_request({{"paths", paths}})), core::Json(nullptr));
  const std::string typed = "'" + spaced.string() + "' '" + dir_.path().string() + "/it'\\''s' ";
  EXPECT_EQ(echoed_until(typed), typed) << "the link is typed as what it resolves to; no line end";
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);
}

TEST_F(TerminalAttachments, ARefusedDropTypesNothingAtAll) {
  const std::filesystem::path real = dir_.write("real", "x");
  const auto invalid = failure("invalid_request", "The terminal file drop is invalid.");
  const core::Json twenty_one = core::Json(std::vector<std::string>(21, real.string()));
  const domain::TerminalOwner stranger{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  struct Case {
    core::Json arguments;
    shell::CommandReply reply;
  };
  const Case cases[] = {
      {terminal_request({{"paths", core::Json::array()}}), invalid},
      {terminal_request({{"paths", twenty_one}}), invalid},
      {terminal_request({{"paths", {real.string(), (dir_ / "missing").string()}}}), invalid},
      {terminal_request({{"paths", {"docs/a.txt"}}}), invalid},
      {terminal_request({{"paths", {real.string() + "\n"}}}), invalid},
      {terminal_request({{"sessionId", core::Uuid{}.to_string()}, {"paths", {real.string()}}}),
       failure("invalid_request", "The terminal session is invalid.")},
      {terminal_request({{"owner", domain::to_json(stranger)}, {"paths", {real.string()}}}),
       failure("invalid_request", "The terminal request is invalid.")},
      {terminal_request({{"sessionId", core::Uuid::v4().to_string()}, {"paths", {real.string()}}}),
       failure("invalid_request", "The terminal request is invalid.")},
  };
  for (const Case& c : cases) EXPECT_EQ(call("insert_terminal_drop_paths", c.arguments), c.reply) << c.arguments.dump();
  const std::vector<std::string> twenty(20, real.string());
  EXPECT_EQ(call("insert_terminal_drop_paths", terminal_request({{"paths", twenty}})), core::Json(nullptr));
  std::string typed;
  for (int i = 0; i < 20; ++i) typed += "'" + real.string() + "' ";
  EXPECT_EQ(echoed_until(typed), typed) << "nothing of the refused drops reached the terminal";
}

TEST_F(TerminalAttachments, APastedImageIsStoredOwnerOnlyAndItsPathTyped) {
  EXPECT_EQ(call("stage_terminal_clipboard_image", terminal_request({{"format", "png"}, {"bytesBase64", kPngBase64}})),
            core::Json(nullptr));
  ASSERT_TRUE(std::filesystem::is_directory(session_folder()));
  std::vector<std::filesystem::path> staged(std::filesystem::directory_iterator(session_folder()), {});
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(vz::testing::read_file(staged[0]), "\x89PNG\r\n\x1a\n-pixels-");
  struct stat info {};
  ASSERT_EQ(::stat(staged[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(session_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string typed = "'" + staged[0].string() + "' ";
  EXPECT_EQ(echoed_until(typed), typed);
}

TEST_F(TerminalAttachments, AnImageThatIsNotWhatItSaysOrHasNoTerminalLeavesNoFile) {
  const auto invalid = failure("invalid_request", "The terminal image attachment is invalid.");
  std::string unpadded = kPngBase64;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  struct Case {
    core::Json fields;
    shell::CommandReply reply;
  };
  const Case cases[] = {
      {{{"format", "png"}, {"bytesBase64", core::base64_encode(core::as_bytes("GIF89a..."))}}, invalid},
      {{{"format", "png"}, {"bytesBase64", unpadded}}, invalid},
      {{{"format", "png"}, {"bytesBase64", ""}}, invalid},
      {{{"format", "png"}, {"bytesBase64", "not base64!"}}, invalid},
      {{{"sessionId", core::Uuid::v4().to_string()}, {"format", "png"}, {"bytesBase64", kPngBase64}},
       failure("invalid_request", "The terminal request is invalid.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("stage_terminal_clipboard_image", terminal_request(c.fields)), c.reply) << c.fields.dump();
  }
  EXPECT_EQ(call("stage_terminal_clipboard_image", terminal_request({{"format", "tiff"}, {"bytesBase64", kPngBase64}}))
                .error()["code"],
            "invalid_request");
  const std::filesystem::path root = services_->terminals->terminal_attachments->root();
  if (std::filesystem::exists(root)) {
    for (const auto& folder : std::filesystem::directory_iterator(root)) {
      EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the staged file of a failed paste is deleted";
    }
  }
}

TEST_F(TerminalAttachments, ACommandPromptTerminalGetsDoubleQuotesAndRefusesPercentSigns) {
  owner_ = domain::TerminalOwner{
      domain::TerminalOwner::Workspace{core::Uuid::v4(), {domain::TerminalPreference::CommandPrompt{}}}};
  session_ = start_terminal(owner_);
  const std::filesystem::path percent = dir_.write("100%", "x");
  EXPECT_EQ(call("insert_terminal_drop_paths", terminal_request({{"paths", {percent.string()}}})),
            failure("invalid_request", "The terminal file drop is invalid."));
  EXPECT_EQ(call("stage_terminal_clipboard_image", terminal_request({{"format", "png"}, {"bytesBase64", kPngBase64}})),
            core::Json(nullptr));
  std::vector<std::filesystem::path> staged(std::filesystem::directory_iterator(session_folder()), {});
  ASSERT_EQ(staged.size(), 1u);
  const std::string typed = "\"" + staged[0].string() + "\" ";
  EXPECT_EQ(echoed_until(typed), typed);
}

TEST_F(TerminalAttachments, ADropOntoAnEndedTerminalTypesNothing) {
  const std::filesystem::path real = dir_.write("real", "x");
  auto manager = *services_->terminals->terminal_manager;
  auto ended = pty::testing::block_on(state_.runtime().executor(), manager.terminate(owner_, session_));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(call("insert_terminal_drop_paths", terminal_request({{"paths", {real.string()}}})),
            failure("invalid_request", "The terminal request is invalid."));
  EXPECT_EQ(call("stage_terminal_clipboard_image", terminal_request({{"format", "png"}, {"bytesBase64", kPngBase64}})),
            failure("invalid_request", "The terminal request is invalid."));
  EXPECT_TRUE(!std::filesystem::exists(session_folder()) || std::filesystem::is_empty(session_folder()));
}

TEST_F(TerminalAttachments, TheQuitRemovesTheFoldersOfTerminalsThatEndWithTheProgram) {
  EXPECT_EQ(call("stage_terminal_clipboard_image", terminal_request({{"format", "png"}, {"bytesBase64", kPngBase64}})),
            core::Json(nullptr));
  const core::Uuid gone = core::Uuid::v4();
  ASSERT_TRUE(services_->terminals->terminal_attachments->stage_image(gone, terminals::TerminalImageFormat::Png,
                                                                      *core::base64_decode(kPngBase64)));
  app::testing::FakeAppHandle app;
  pty::testing::block_on(state_.runtime().executor(),
                         [](AppState& state, shell::AppHandle& handle) -> boost::asio::awaitable<bool> {
                           co_await quit_teardown(state, handle);
                           co_return true;
                         }(state_, app));
  // The terminal runs inside this process (no terminal host here): it ends
  // with the program and its image goes with it; the host-held case is in
  // app/lifecycle/quit_terminals_host_test.cpp.
  EXPECT_FALSE(std::filesystem::exists(session_folder())) << "a terminal ending with the program";
  EXPECT_FALSE(std::filesystem::exists(services_->terminals->terminal_attachments->root() / gone.to_string()));
}

TEST_F(TerminalAttachments, TheQuitRemovesChatAttachmentsStagedButNeverSent) {
  auto staged = services_->chat->chat_attachments->stage_blob("local", core::Uuid::v4(), "notes.txt", "", "aGVsbG8=");
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(std::filesystem::exists(services_->chat->chat_attachments->resource_root(staged->resource_id)));
  app::testing::FakeAppHandle app;
  pty::testing::block_on(state_.runtime().executor(),
                         [](AppState& state, shell::AppHandle& handle) -> boost::asio::awaitable<bool> {
                           co_await quit_teardown(state, handle);
                           co_return true;
                         }(state_, app));
  EXPECT_FALSE(std::filesystem::exists(services_->chat->chat_attachments->resource_root(staged->resource_id)));
}

}  // namespace
}  // namespace vz::app::workspaces
