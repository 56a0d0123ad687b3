// ssh asking the real desktop program for a key's pass phrase or whether to
// trust a new machine: the program runs in its askpass mode and shows its
// dialog on a private X server, the test answers it as a user would, with
// keys typed by xdotool, and ssh logs in to a real OpenSSH server on
// 127.0.0.1, or is refused when the user cancels.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.hpp"
#include "tests/support/ssh_test_server.hpp"

// Last: Xlib's macros would rename parts of the headers above.
#include <X11/Xlib.h>

namespace vz::desktop_testing {
namespace {

// How long a step of the program or of ssh may take on a loaded machine.
constexpr auto kStepBound = std::chrono::seconds(60);

// One question ssh asks through the program, and what the user does.
struct AskpassCase {
  std::string name;
  // False: the machine is new to ssh, which first asks whether to trust it.
  bool known_host = true;
  // The user key's pass phrase; empty: none.
  std::string passphrase;
  std::string title;
  // The xdotool commands the user's keys are.
  std::vector<std::vector<std::string>> keys;
  bool logs_in = false;
};

const std::vector<AskpassCase> kCases = {
    {.name = "PassPhraseTyped",
     .known_host = true,
     .passphrase = "open sesame",
     .title = "Velmora SSH — Unlock Key",
     .keys = {{"type", "--delay", "20", "open sesame"}, {"key", "Return"}},
     .logs_in = true},
    {.name = "UnlockCancelled",
     .known_host = true,
     .passphrase = "open sesame",
     .title = "Velmora SSH — Unlock Key",
     .keys = {{"key", "Escape"}},
     .logs_in = false},
    // The dialog starts on Cancel, its default: Tab moves to Trust.
    {.name = "MachineTrusted",
     .known_host = false,
     .passphrase = {},
     .title = "Velmora SSH — Verify Machine",
     .keys = {{"key", "Tab"}, {"key", "Return"}},
     .logs_in = true},
    {.name = "MachineRefused",
     .known_host = false,
     .passphrase = {},
     .title = "Velmora SSH — Verify Machine",
     .keys = {{"key", "Return"}},
     .logs_in = false},
};

class DesktopAskpass : public ::testing::TestWithParam<AskpassCase> {
 protected:
  void SetUp() override {
    if (std::string why = desktop_.unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = server_.start(); !why.empty()) GTEST_SKIP() << why;
    if (!xdotool({"version"})) GTEST_SKIP() << "xdotool is not installed";
    // Key repeat goes off for the whole test, so that a slow moment between
    // a key's press and its release never types it twice.
    held_display_ = XOpenDisplay(desktop_.display().c_str());
    ASSERT_NE(held_display_, nullptr);
    XAutoRepeatOff(held_display_);
    XSync(held_display_, False);
  }

  void TearDown() override {
    login_.reset();
    if (held_display_ != nullptr) XCloseDisplay(held_display_);
  }

  // ssh logging in with the user key, this program as its askpass helper
  // (as the application starts ssh).
  std::unique_ptr<Child> start_login() const {
    const std::vector<std::string> argv = {server_.client().string(),
                                           "-T",
                                           "-p",
                                           std::to_string(server_.port()),
                                           "-o",
                                           "StrictHostKeyChecking=ask",
                                           "-o",
                                           "PreferredAuthentications=publickey",
                                           "-o",
                                           "IdentitiesOnly=yes",
                                           "-i",
                                           server_.user_key().string(),
                                           "-l",
                                           vz::testing::current_user(),
                                           "--",
                                           "127.0.0.1",
                                           "echo askpass-ok"};
    return std::make_unique<Child>(argv, desktop_.environment({"SSH_ASKPASS=" VZ_DESKTOP_PROGRAM,
                                                               "SSH_ASKPASS_REQUIRE=force", "VELMORA_SSH_ASKPASS=1"}));
  }

  // Runs xdotool on the private display; true when it succeeded.
  bool xdotool(std::vector<std::string> arguments, std::string* output = nullptr) const {
    arguments.insert(arguments.begin(), "xdotool");
    Child run(arguments, desktop_.environment());
    const bool succeeded = run.started() && run.wait(kStepBound) == 0;
    if (output != nullptr) *output = run.out_text();
    return succeeded;
  }

  // Polls for the dialog's window while ssh waits on it, for at most the
  // step bound; nothing when ssh ended first or the bound passed.
  std::optional<TopLevel> wait_for_dialog(Child& login) const {
    const auto give_up = std::chrono::steady_clock::now() + kStepBound;
    while (std::chrono::steady_clock::now() < give_up) {
      if (auto window = find_window(desktop_.display(), GetParam().title)) return window;
      // Also the pause between two looks: ssh ending is an answer too.
      if (login.wait(std::chrono::milliseconds(100))) return std::nullopt;
    }
    return std::nullopt;
  }

  // There is no window manager: give the dialog the keyboard focus
  // ourselves, looking until the server reports it.
  bool focus(const TopLevel& dialog) const {
    const std::string id = std::to_string(dialog.id);
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string focused;
      if (xdotool({"windowfocus", id}) && xdotool({"getwindowfocus", "-f"}, &focused) &&
          focused.substr(0, focused.find('\n')) == id) {
        return true;
      }
    }
    return false;
  }

  DesktopEnvironment desktop_;
  vz::testing::SshTestServer server_{
      vz::testing::SshServerOptions{.known_host = GetParam().known_host, .key_passphrase = GetParam().passphrase}};
  Display* held_display_ = nullptr;
  std::unique_ptr<Child> login_;
};

TEST_P(DesktopAskpass, TheUsersAnswerInTheDialogDecidesTheLogin) {
  const AskpassCase& c = GetParam();
  login_ = start_login();
  ASSERT_TRUE(login_->started());
  const auto dialog = wait_for_dialog(*login_);
  ASSERT_TRUE(dialog.has_value()) << "the dialog never showed; ssh said: " << login_->err_text();
  ASSERT_TRUE(focus(*dialog));
  for (const std::vector<std::string>& keys : c.keys) ASSERT_TRUE(xdotool(keys));
  const std::optional<int> status = login_->wait(kStepBound);
  ASSERT_TRUE(status.has_value()) << "ssh still runs: " << login_->err_text();
  EXPECT_EQ(*status == 0, c.logs_in) << login_->err_text();
  EXPECT_EQ(login_->out_text(), c.logs_in ? "askpass-ok\n" : "");
  EXPECT_FALSE(find_window(desktop_.display(), c.title).has_value());
}

INSTANTIATE_TEST_SUITE_P(Answers, DesktopAskpass, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AskpassCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vz::desktop_testing
