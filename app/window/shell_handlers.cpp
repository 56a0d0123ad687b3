#include "app/window/shell_handlers.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "app/lifecycle/keep_alive.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "browser/browser_service.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/live/voice_live_sockets.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/vocalyn/vocalyn_importer.hpp"
#include "voice/voice_create/voice_create_controller.hpp"

namespace vz::app {
namespace {

constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kFileDropEvent = "app://file-drop";
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

// The length of the overlap of [a, a + a_len) and [b, b + b_len).
std::uint64_t overlap(std::int64_t a, std::uint64_t a_len, std::int64_t b, std::uint64_t b_len) {
  const std::int64_t start = std::max(a, b);
  const std::int64_t end = std::min(a + static_cast<std::int64_t>(a_len), b + static_cast<std::int64_t>(b_len));
  return end > start ? static_cast<std::uint64_t>(end - start) : 0;
}

void ensure_main_window_visible(shell::Window& window) {
  const auto frame = window.outer_frame();
  const auto monitors = window.monitors();
  if (!frame || !monitors || !mostly_off_screen(*frame, *monitors)) return;
  if (window.center()) {
    core::log_info("window.visibility_recovered");
  } else {
    core::log_warn("window.visibility_recovery_failed");
  }
}

// Everything that belonged to the previous document of the main web view.
bool reset_for_new_document(AppState& state) {
  bool reset = true;
  // Dictation's take and its permission request belong to the page that
  // started them, and so does a Vocalyn preview.
  if (auto dictation = state.registered<voice::DictationController>()) dictation->cancel_all();
  if (auto vocalyn = state.registered<voice::VocalynImporter>()) vocalyn->clear();
  // A call review belongs to the page that started it.
  if (auto memory = state.registered<voice::TavrenMemoryService>()) memory->cancel_reflection();
  // Voice creation is cancelled in a task of its own, not waited for.
  if (auto creation = state.registered<voice::VoiceCreateController>()) creation->begin_cancel_all();
  // The channels of the page before are gone, and with them the live voice
  // sockets that sent to them. Staged attachments are stopped here once
  // they exist.
  if (auto channels = state.registered<platform::FrontEndChannels>()) channels->new_document();
  if (auto sockets = state.registered<voice::VoiceLiveSockets>()) sockets->close_all();
  if (auto browser = state.registered<browser::BrowserService>()) {
    reset = browser->begin_renderer_navigation().has_value();
    // The native surfaces are hidden and released whatever that answered.
    reset = browser->reset_native_surfaces() && reset;
  }
  return reset;
}

void on_close_requested(AppState& state, shell::AppHandle& app, shell::CloseRequestedEvent& close) {
  auto coordinator = state.registered<QuitCoordinator>();
  if (!coordinator) return;
  close.prevent_close();
  if (coordinator->phase() == QuitPhase::Idle) request_quit(state, app, AppExitIntent::External, 0, true);
}

// Keep-alive restores the dock icon when a restore was pending; then the
// notification centre hears where the user is.
void on_focus_changed(AppState& state, bool focused) {
  if (focused) {
    if (auto keep_alive = state.registered<KeepAliveService>()) {
      keep_alive->apply(keep_alive->take_restore_pending() ? KeepAliveUpdate::DockRestore : KeepAliveUpdate::None);
    }
  }
  state.notifications_set_app_active(focused);
}

// The web view hands the page a drop of files without their paths, so the
// page is told them, once they are recorded for the drop request it makes
// with them. A path that is not UTF-8 cannot be sent (nor requested).
void on_file_drop(AppState& state, shell::AppHandle& app, const shell::FileDropEvent& drop) {
  if (auto drops = state.registered<chat::NativeFileDrop>()) drops->record(drop.paths);
  core::Json paths = core::Json::array();
  for (const auto& path : drop.paths) {
    if (core::is_valid_utf8(path.native())) paths.push_back(path.native());
  }
  if (paths.empty()) return;
  if (!app.emit_to(kMainLabel, kFileDropEvent, core::Json{{"paths", std::move(paths)}})) {
    core::log_warn("window.file_drop_unreported");
  }
}

}  // namespace

std::uint64_t visible_area(const shell::ScreenRect& window, const std::vector<shell::ScreenRect>& monitors) {
  std::uint64_t visible = 0;
  for (const shell::ScreenRect& monitor : monitors) {
    const std::uint64_t width = overlap(window.x, window.width, monitor.x, monitor.width);
    const std::uint64_t height = overlap(window.y, window.height, monitor.y, monitor.height);
    visible = saturating_add(visible, saturating_multiply(width, height));
  }
  return visible;
}

bool mostly_off_screen(const shell::ScreenRect& window, const std::vector<shell::ScreenRect>& monitors) {
  const std::uint64_t area = saturating_multiply(window.width, window.height);
  if (area == 0) return true;
  const std::uint64_t quarter = area / 4 + (area % 4 != 0 ? 1 : 0);
  return visible_area(window, monitors) < quarter;
}

shell::PageLoadHandler make_page_load_handler(AppState& state, StartupFailedFlag startup_failed) {
  return [&state, startup_failed](shell::AppHandle& app, const shell::PageLoadEvent& event) {
    if (event.webview_label != kMainLabel || event.phase != shell::PageLoadPhase::Started) return;
    if (startup_failed.is_set()) return;
    auto window = app.webview_window(kMainLabel);
    if (window) ensure_main_window_visible(*window);
    if (reset_for_new_document(state)) return;
    core::log_error("browser.renderer_epoch_reset_failed");
    if (window) {
      window->hide();
      window->destroy();
    }
  };
}

shell::WindowEventHandler make_window_event_handler(AppState& state) {
  return [&state](shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
    if (window.label() != kMainLabel) return;
    std::visit(
        [&](auto& happened) {
          using Event = std::decay_t<decltype(happened)>;
          if constexpr (std::is_same_v<Event, shell::CloseRequestedEvent>) on_close_requested(state, app, happened);
          if constexpr (std::is_same_v<Event, shell::FileDropEvent>) on_file_drop(state, app, happened);
          if constexpr (std::is_same_v<Event, shell::FocusChangedEvent>) on_focus_changed(state, happened.focused);
        },
        event);
  };
}

}  // namespace vz::app
