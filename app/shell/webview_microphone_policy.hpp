#pragma once

// The microphone policy's handler on the main web view (the decision is
// platform/voice/webview_microphone.hpp). Kept apart from the window's own header
// so that start-up can name it without WebKit's headers.

#include "app/shell/app_handle.hpp"
#include "platform/voice/webview_microphone.hpp"

namespace vz::app::shell::webview_microphone {

// Connects the handler of the web view's permission requests, which keeps
// its own copy of `trusted`, and turns media streams on. False when the web
// view has no settings. Main thread.
bool install(NativeWebView& view, platform::webview_microphone::WebKitOrigin trusted);

}  // namespace vz::app::shell::webview_microphone
