/*
 * Answers are queued in order, and pick_files and pick_folder_location each take the front one,
 * recording the title and options they were given. A picker calls its callback before it returns,
 * on the caller's thread, unless the answer says otherwise. For a picker held open, the test
 * scripts KeepOpen, waits in wait_until_open, then calls answer_open. One mutex guards all this
 * state, but callbacks run outside it, so they may call back into this object.
 */
#pragma once

// Native pickers as a test scripts them: each picker answers the next
// scripted answer (files, a folder location, nothing at all), or stays open
// until the test answers it. The other dialogs answer nothing. Any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/dialogs.hpp"

namespace vz::testing {

struct EndWithoutAnswer {};
struct KeepOpen {};
// What the next picker answers: files, a folder location (none: cancelled),
// nothing at all, or it stays open until the test answers it.
using PickerAnswer =
    std::variant<std::vector<std::filesystem::path>, std::optional<platform::PickedLocation>, EndWithoutAnswer, KeepOpen>;

class ScriptedPickers final : public platform::Dialogs {
 public:
  void script(PickerAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::optional<platform::FileDialogOptions> last_options() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Returns at once if a picker is already held, and false if none is after 60 seconds.
  bool wait_until_open() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, std::chrono::seconds(60), [&] { return static_cast<bool>(held_); });
  }
  // Needs a held picker: with none, the empty function throws std::bad_function_call. Taking the
  // callback out of held_ means it is answered once.
  void answer_open(std::vector<std::filesystem::path> paths) {
    std::function<void(std::vector<std::filesystem::path>)> held;
    {
      std::lock_guard lock(mutex_);
      held = std::exchange(held_, nullptr);
    }
    held(std::move(paths));
  }

  void message(platform::MessageKind, std::string, std::string, std::function<void()>) override {}
  void confirm(std::string, std::string, std::function<void(bool)>) override {}
  void confirm_action(platform::ConfirmRequest, std::function<void(bool)>) override {}
  void pick_files(platform::FileDialogOptions options, std::function<void(std::vector<std::filesystem::path>)> on_chosen) override {
    PickerAnswer answer = next(options);
    // An empty list still calls back. A folder location scripted here is used up without a call.
    if (auto* paths = std::get_if<std::vector<std::filesystem::path>>(&answer)) {
      on_chosen(std::move(*paths));
    } else if (std::holds_alternative<KeepOpen>(answer)) {
      std::lock_guard lock(mutex_);
      held_ = std::move(on_chosen);
      opened_.notify_all();
    }
  }
  void pick_folder(platform::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}
  void save_file(platform::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}
  void pick_folder_location(platform::FileDialogOptions options,
                            std::function<void(std::optional<platform::PickedLocation>)> on_chosen) override {
    PickerAnswer answer = next(options);
    // A nullopt location is passed on as a cancel; files, EndWithoutAnswer and KeepOpen all leave
    // the callback uncalled.
    if (auto* location = std::get_if<std::optional<platform::PickedLocation>>(&answer)) on_chosen(std::move(*location));
  }

 private:
  PickerAnswer next(const platform::FileDialogOptions& options) {
    std::lock_guard lock(mutex_);
    titles_.push_back(options.title);
    last_ = options;
    EXPECT_FALSE(answers_.empty()) << "an unscripted picker";
    // EXPECT_FALSE records the failure but carries on, so this return keeps front() off an empty
    // queue.
    if (answers_.empty()) return EndWithoutAnswer{};
    PickerAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::condition_variable opened_;
  std::deque<PickerAnswer> answers_;
  std::vector<std::string> titles_;
  std::optional<platform::FileDialogOptions> last_;
  // One slot: a second KeepOpen replaces a callback still waiting.
  std::function<void(std::vector<std::filesystem::path>)> held_;
};

}  // namespace vz::testing
