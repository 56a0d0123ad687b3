#pragma once

#include <cstddef>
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
#include "libs/core/json/json.hpp"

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
  MenuUnavailable,  // this shell has no application menu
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

// A window's outer frame and a monitor's area, in the desktop's pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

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
using WindowEventHandler = std::function<void(AppHandle&, Window&, WindowEvent&)>;
using PageLoadHandler = std::function<void(AppHandle&, const PageLoadEvent&)>;
// The second process's argument list and working folder.
using SecondLaunchCallback = std::function<void(AppHandle&, std::vector<std::string>, std::string)>;

// The window whose page made a call, as the shell's own window commands act
// on it. Main thread only, and only for the length of the call.
class CallerWindow {
 public:
  virtual ~CallerWindow() = default;
  virtual Window& window() = 0;
  // Whether the window definition lets the user maximize it.
  virtual bool maximizable() const = 0;
  // Events of AppHandle::emit that reach this window's page.
  virtual void listen(std::string event) = 0;
  virtual void unlisten(const std::string& event) = 0;
};

// One admitted call from a front end: the command's name, its arguments
// object as the page sent it (JSON text, not read yet), the label of the web
// view that made it and the calling window.
struct CommandCall {
  std::string command;
  std::string arguments;
  std::string webview_label;
  CallerWindow* window = nullptr;  // main thread, during `handle` only
};

// The answer to a call: the command's JSON view, or its failure payload
// (a {"code", "message"} object, or a feature's bare message string).
using CommandReply = std::expected<core::Json, core::Json>;
// Completes a call; may be called once, from any thread.
using CommandResponder = std::function<void(CommandReply)>;

// The application side of the command channel: every admitted call reaches
// `handle`, on the main thread. It answers false, leaving `respond` unused,
// when it has no such command; otherwise the call is answered through
// `respond`, at once or later from any thread.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual bool handle(CommandCall call, CommandResponder respond) = 0;
  // The longest arguments text any of its commands reads. A page call
  // longer than a header and this is refused before the shell copies it.
  virtual std::size_t max_arguments_bytes() const = 0;
};

}  // namespace vz::app::shell
