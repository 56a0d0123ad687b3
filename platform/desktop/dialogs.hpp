#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The desktop's native dialogs: message, confirmation and file dialogs. None
// blocks the event loop: each answers through its callback, on the main
// thread, once the user has dismissed it. Methods may be called from any
// thread; the dialog itself always lives on the main thread. The shell
// implements them with GTK (app/shell).
namespace vz::platform {

enum class MessageKind : std::uint8_t { Info, Warning, Error };

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.png"
};

struct FileDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> starting_folder;
  std::vector<FileFilter> filters;
  std::string suggested_name;  // save dialogs only
  bool single_file = false;    // file pickers: one file, not several
};

// A question with buttons of its own ("Quit" / "Cancel").
struct ConfirmRequest {
  MessageKind kind = MessageKind::Warning;
  std::string title;
  std::string text;
  std::string confirm_label;
  std::string cancel_label;
};

// A message with buttons of its own, in order ("Allow once", "Allow for
// session", "Deny"); the answer is the label of the button pressed. The
// dialog belongs to the program's main window; `default_button` (an index
// into `buttons`) has the focus and answers Enter.
struct ChoiceRequest {
  MessageKind kind = MessageKind::Warning;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  std::optional<std::size_t> default_button = std::nullopt;
};

// A folder chosen in a picker: a local path, or the URI of a location the
// desktop reaches only by URI (a network share, a cloud drive).
struct PickedLocation {
  std::optional<std::filesystem::path> path;
  std::string uri;  // set when there is no path
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(MessageKind kind, std::string title, std::string text, std::function<void()> on_dismissed) = 0;
  virtual void confirm(std::string title, std::string text, std::function<void(bool)> on_answer) = 0;
  // True only when the confirm button was chosen; cancelling or closing the
  // dialog answers false.
  virtual void confirm_action(ConfirmRequest request, std::function<void(bool)> on_answer) = 0;
  // Answers the pressed button's label, or none when the dialog was closed,
  // withdrawn or could not be shown. Gives how to withdraw the dialog: from
  // any thread, closing it unanswered if it is still up, else nothing. By
  // default no dialog can be shown.
  virtual std::function<void()> choose(ChoiceRequest request,
                                       std::function<void(std::optional<std::string>)> on_answer) {
    (void)request;
    on_answer(std::nullopt);
    return [] {};
  }
  // Empty when the user cancels.
  virtual void pick_files(FileDialogOptions options,
                          std::function<void(std::vector<std::filesystem::path>)> on_chosen) = 0;
  virtual void pick_folder(FileDialogOptions options,
                           std::function<void(std::optional<std::filesystem::path>)> on_chosen) = 0;
  virtual void save_file(FileDialogOptions options,
                         std::function<void(std::optional<std::filesystem::path>)> on_chosen) = 0;
  // A save dialog that also hands over locations without a local path;
  // nothing when the user cancels. By default the plain save dialog.
  virtual void save_file_location(FileDialogOptions options,
                                  std::function<void(std::optional<PickedLocation>)> on_chosen) {
    save_file(std::move(options), [on_chosen = std::move(on_chosen)](std::optional<std::filesystem::path> path) {
      on_chosen(path ? std::optional(PickedLocation{.path = std::move(path), .uri = {}}) : std::nullopt);
    });
  }
  // A folder picker that also hands over locations without a local path;
  // nothing when the user cancels. A picker that ends without answering
  // drops `on_chosen` uncalled. By default the plain folder picker.
  virtual void pick_folder_location(FileDialogOptions options,
                                    std::function<void(std::optional<PickedLocation>)> on_chosen) {
    pick_folder(std::move(options), [on_chosen = std::move(on_chosen)](std::optional<std::filesystem::path> path) {
      on_chosen(path ? std::optional(PickedLocation{.path = std::move(path), .uri = {}}) : std::nullopt);
    });
  }
};

}  // namespace vz::platform
