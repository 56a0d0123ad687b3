#pragma once

// The shell's dialogs as a test drives them: each choice (the plugin
// approval dialog) waits for `press`, or is answered at once by
// `auto_answer`; a withdrawn choice is counted. The other dialogs answer
// nothing. Any thread.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/dialogs.hpp"

namespace vz::testing {

class ScriptedDialogs final : public platform::Dialogs {
 public:
  struct Shown {
    std::size_t index;
    std::function<void(std::optional<std::string>)> answer;
  };
  std::optional<std::string> auto_answer;

  std::function<void()> choose(platform::ChoiceRequest request,
                               std::function<void(std::optional<std::string>)> on_answer) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto_answer) {
      on_answer(auto_answer);
      return [] {};
    }
    const std::size_t index = requests_.size() - 1;
    pending_.push_back({index, std::move(on_answer)});
    return [this, index] {
      if (answer(std::nullopt, index)) {
        std::lock_guard withdrawing(mutex_);
        withdrawn_.push_back(index);
      }
    };
  }
  // Answers the oldest open dialog; false when none is open.
  bool press(std::optional<std::string> label) { return answer(std::move(label), std::nullopt); }
  std::size_t shown() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::size_t withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_.size();
  }
  platform::ChoiceRequest last() const {
    std::lock_guard lock(mutex_);
    return requests_.back();
  }

  void message(platform::MessageKind, std::string, std::string, std::function<void()>) override {}
  void confirm(std::string, std::string, std::function<void(bool)>) override {}
  void confirm_action(platform::ConfirmRequest, std::function<void(bool)>) override {}
  void pick_files(platform::FileDialogOptions, std::function<void(std::vector<std::filesystem::path>)>) override {}
  void pick_folder(platform::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}
  void save_file(platform::FileDialogOptions, std::function<void(std::optional<std::filesystem::path>)>) override {}

 private:
  // Answers the open dialog shown as `index`, or the oldest; outside the
  // lock, as a dialog answers from its own loop.
  bool answer(std::optional<std::string> label, std::optional<std::size_t> index) {
    std::function<void(std::optional<std::string>)> callback;
    {
      std::lock_guard lock(mutex_);
      const auto found =
          std::ranges::find_if(pending_, [&](const Shown& open) { return !index || open.index == *index; });
      if (found == pending_.end()) return false;
      callback = std::move(found->answer);
      pending_.erase(found);
    }
    callback(std::move(label));
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<platform::ChoiceRequest> requests_;
  std::deque<Shown> pending_;
  std::vector<std::size_t> withdrawn_;
};

}  // namespace vz::testing
