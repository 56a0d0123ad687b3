#pragma once

// What the workspace command tests share: the program's dispatcher over the
// services the setup step builds (a real main database file in a private
// folder), and a scripted stand-in for the shell's dialogs that answers, or
// holds, each picker and confirmation in turn. Tests only.

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/dialogs.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "platform/desktop/dialogs.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/workspaces/workspace_desk.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::workspaces::testing {

using namespace std::chrono_literals;

// One scripted answer: a location, Cancel (nothing), a dialog that ends
// without answering (its callback dropped), or a dialog left open until the
// test answers it.
struct Cancel {};
struct EndWithoutAnswer {};
struct KeepOpen {};
using PickerAnswer = std::variant<shell::PickedLocation, Cancel, EndWithoutAnswer, KeepOpen>;
using ConfirmAnswer = std::variant<bool, EndWithoutAnswer, KeepOpen>;

class ScriptedDialogs final : public shell::Dialogs {
 public:
  struct Picker {
    shell::FileDialogOptions options;
  };

  void pick(PickerAnswer answer) {
    std::lock_guard lock(mutex_);
    picker_answers_.push_back(std::move(answer));
  }
  void confirm_with(ConfirmAnswer answer) {
    std::lock_guard lock(mutex_);
    confirm_answers_.push_back(std::move(answer));
  }

  std::vector<shell::FileDialogOptions> pickers() const {
    std::lock_guard lock(mutex_);
    return pickers_;
  }
  std::vector<shell::ConfirmRequest> confirmations() const {
    std::lock_guard lock(mutex_);
    return confirmations_;
  }

  // Waits until a dialog is held open (KeepOpen), then answers it.
  bool wait_until_open() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, 60s, [&] { return held_picker_ || held_confirm_; });
  }
  void answer_open_picker(std::optional<shell::PickedLocation> answer) {
    std::function<void(std::optional<shell::PickedLocation>)> held;
    {
      std::lock_guard lock(mutex_);
      held = std::exchange(held_picker_, nullptr);
    }
    held(std::move(answer));
  }
  void answer_open_confirmation(bool answer) {
    std::function<void(bool)> held;
    {
      std::lock_guard lock(mutex_);
      held = std::exchange(held_confirm_, nullptr);
    }
    held(answer);
  }

  void pick_folder_location(shell::FileDialogOptions options,
                            std::function<void(std::optional<shell::PickedLocation>)> on_chosen) override {
    PickerAnswer answer = EndWithoutAnswer{};
    {
      std::lock_guard lock(mutex_);
      pickers_.push_back(std::move(options));
      if (!picker_answers_.empty()) {
        answer = std::move(picker_answers_.front());
        picker_answers_.pop_front();
      }
      if (std::holds_alternative<KeepOpen>(answer)) {
        held_picker_ = std::move(on_chosen);
        opened_.notify_all();
        return;
      }
    }
    if (auto* location = std::get_if<shell::PickedLocation>(&answer)) on_chosen(std::move(*location));
    if (std::holds_alternative<Cancel>(answer)) on_chosen(std::nullopt);
  }

  void confirm_action(shell::ConfirmRequest request, std::function<void(bool)> on_answer) override {
    ConfirmAnswer answer = EndWithoutAnswer{};
    {
      std::lock_guard lock(mutex_);
      confirmations_.push_back(std::move(request));
      if (!confirm_answers_.empty()) {
        answer = confirm_answers_.front();
        confirm_answers_.pop_front();
      }
      if (std::holds_alternative<KeepOpen>(answer)) {
        held_confirm_ = std::move(on_answer);
        opened_.notify_all();
        return;
      }
    }
    if (const bool* yes = std::get_if<bool>(&answer)) on_answer(*yes);
  }

  // The plain dialogs are not used by the workspace commands.
  void message(shell::MessageKind, std::string, std::string, std::function<void()>) override { ADD_FAILURE(); }
  void confirm(std::string, std::string, std::function<void(bool)>) override { ADD_FAILURE(); }
  void pick_files(shell::FileDialogOptions, std::function<void(std::vector<std::filesystem::path>)>) override {
    ADD_FAILURE();
  }
  void pick_folder(shell::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {
    ADD_FAILURE();
  }
  void save_file(shell::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {
    ADD_FAILURE();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  std::deque<PickerAnswer> picker_answers_;
  std::deque<ConfirmAnswer> confirm_answers_;
  std::vector<shell::FileDialogOptions> pickers_;
  std::vector<shell::ConfirmRequest> confirmations_;
  std::function<void(std::optional<shell::PickedLocation>)> held_picker_;
  std::function<void(bool)> held_confirm_;
};

inline shell::PickedLocation folder(const std::filesystem::path& path) { return {.path = path, .uri = {}}; }
inline shell::PickedLocation uri(std::string text) { return {.path = std::nullopt, .uri = std::move(text)}; }

// A terminal of `owner` whose program reads and echoes nothing itself: the
// terminal's own echo shows every byte typed into it. The nil id when it
// could not start.
inline core::Uuid start_echoing_terminal(AppState& state, const AppModules& services,
                                         const domain::TerminalOwner& owner) {
  auto started = pty::testing::block_on(
      state.runtime().executor(),
      [](terminals::TerminalManager m, domain::TerminalOwner o) -> boost::asio::awaitable<std::optional<core::Uuid>> {
        auto session = co_await m.native_backend()->spawn(pty::testing::shell_launch("exec cat > /dev/null"));
        if (!session) co_return std::nullopt;
        auto admitted = co_await m.admit_spawned(*session, o, {200, 24});
        if (!admitted) co_return std::nullopt;
        co_return admitted->session_id;
      }(*services.terminals->terminal_manager, owner));
  EXPECT_TRUE(started.has_value());
  return started.value_or(core::Uuid{});
}

// The arguments of a command that takes one `request`.
inline core::Json request(core::Json fields) { return core::Json{{"request", std::move(fields)}}; }

// The dispatcher over real services, with the scripted dialogs installed.
class WorkspaceCommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = publish(std::move(*database));
    ASSERT_TRUE(services_);
    use_scripted_dialogs();
    home_ = services_->folders.home;
  }

  // The services the commands run over, as the setup step builds them.
  virtual std::shared_ptr<AppModules> publish(persistence::PersistenceService database) {
    return app::testing::publish_test_services(state_, std::move(database), dir_.path());
  }

  // The scripted dialogs as the shell's: they outlive the state.
  void use_scripted_dialogs() {
    state_.register_state(std::shared_ptr<platform::Dialogs>(std::shared_ptr<void>(), &dialogs_));
  }

  std::future<shell::CommandReply> start(std::string command, core::Json arguments, std::string label = "main") {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher_.handle({std::move(command), arguments.dump(), std::move(label), nullptr},
                                   [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
    return future;
  }

  shell::CommandReply call(std::string command, core::Json arguments, std::string label = "main") {
    auto future = start(std::move(command), std::move(arguments), std::move(label));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  static core::Json request(core::Json fields) { return workspaces::testing::request(std::move(fields)); }

  // A project folder inside the home folder.
  std::filesystem::path project(std::string_view name) const {
    std::filesystem::create_directories(home_ / "projects" / name);
    return home_ / "projects" / name;
  }

  vz::testing::TempDir dir_;
  // Before the state: a task still waiting for a dialog never outlives it.
  ScriptedDialogs dialogs_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  std::filesystem::path home_;
};

// The failure reply {"code", "message"}.
inline shell::CommandReply failure(std::string_view code, std::string_view message) {
  return std::unexpected(core::Json{{"code", code}, {"message", message}});
}

}  // namespace vz::app::workspaces::testing
