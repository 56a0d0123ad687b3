#pragma once

// The setup step's microphone policy of the main web view: its trusted
// origin, derived from the shell configuration, and the handler connected
// on the main thread. Main thread.

#include <expected>
#include <functional>
#include <optional>

#include "domain/app_error.hpp"
#include "platform/voice/webview_microphone.hpp"
#include "web/shell_context.hpp"

struct _WebKitWebView;

namespace vz::app {

namespace shell {
class AppHandle;
}

// Connects the microphone policy to the main web view with its trusted
// origin (app/shell/webview_microphone_policy.hpp); false when it cannot.
using MicrophonePolicyConnector =
    std::function<bool(::_WebKitWebView& view, platform::webview_microphone::WebKitOrigin origin)>;

// The origin of the main window's page, which must be an application path
// that the shell serves itself, under the origin of the embedded front end;
// none otherwise.
std::optional<platform::webview_microphone::WebKitOrigin> configured_microphone_origin(const web::ShellContext& context);

// Nothing without a main web view. Fails "microphone_policy" when the origin
// cannot be derived or the policy cannot be connected (`connect`; none
// connects nothing and succeeds), after the error
// "webkit.media_policy_failed" with its stage.
std::expected<void, domain::AppError> install_main_webview_microphone_policy(shell::AppHandle& app,
                                                                             const MicrophonePolicyConnector& connect);

}  // namespace vz::app
