#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/app_error.hpp"
#include "libs/core/json.hpp"

// Vocabulary of the web-view application shell: its errors, the events it
// reports to the application's handlers and the shape of a command call.
namespace vz::app::shell {

class AppHandle;
class Window;

enum class ShellError : std::uint8_t {
  DisplayUnavailable,  // the toolkit could not open a display
  WindowExists,        // a window with that label is already open
  WindowCreation,      // the toolkit refused to build the window or its web view
  InvalidEventName,
  NotOnMainThread,
};

std::string_view code(ShellError error);
std::string_view message(ShellError error);

// The exit code with which the shell asks to be started anew after it ends.
inline constexpr int kRestartExitCode = 2147483647;

// Events of the run loop, in the order they can happen: Ready once the loop
// runs (again on a reactivation), ExitRequested when the application is asked
// to end (the handler may keep it running), Exit as the loop's final event.
struct ReadyEvent {};

struct ExitRequestedEvent {
  std::optional<int> code;  // none when the last window closed
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

struct ExitEvent {
  int code = 0;
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent>;

// Events of one window.
struct CloseRequestedEvent {
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

struct FocusChangedEvent {
  bool focused = false;
};

struct FileDropEvent {
  std::vector<std::filesystem::path> paths;
};

struct DestroyedEvent {};

using WindowEvent = std::variant<CloseRequestedEvent, FocusChangedEvent, FileDropEvent, DestroyedEvent>;

enum class PageLoadPhase : std::uint8_t { Started, Finished };

struct PageLoadEvent {
  std::string webview_label;
  std::string url;
  PageLoadPhase phase = PageLoadPhase::Started;
};

// Handlers; every one runs on the main thread, inside the event loop.
using SetupHook = std::function<void(AppHandle&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using PageLoadHandler = std::function<void(AppHandle&, const PageLoadEvent&)>;
// The second process's argument list and working folder.
using SecondLaunchCallback = std::function<void(AppHandle&, std::vector<std::string>, std::string)>;

// One admitted call from a front end: the command's name, its one argument
// (a JSON object) and the label of the web view that made it.
struct CommandCall {
  std::string command;
  core::Json arguments;
  std::string webview_label;
};

using CommandReply = std::expected<core::Json, domain::CommandError>;
// Completes a call; may be called once, from any thread.
using CommandResponder = std::function<void(CommandReply)>;

// The application side of the command channel: every admitted application
// command reaches `handle`, on the main thread; the body may run anywhere
// and answers through the responder.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void handle(CommandCall call, CommandResponder respond) = 0;
};

}  // namespace vz::app::shell
