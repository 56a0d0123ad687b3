#include "app/window/main_webview_microphone.hpp"

#include <filesystem>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/shell/app_handle.hpp"
#include "libs/core/log.hpp"

namespace vz::app {

namespace {

using platform::webview_microphone::WebKitOrigin;

std::unexpected<domain::AppError> policy_failed(std::string_view stage) {
  core::log_error("webkit.media_policy_failed", {{"stage", stage}});
  return std::unexpected(domain::AppError::startup(domain::StartupStage::MicrophonePolicy));
}

// An outside URL: text that parses as an absolute URL with a scheme.
bool is_url(const std::string& text) { return boost::urls::parse_absolute_uri(text).has_value(); }

}  // namespace

std::optional<WebKitOrigin> configured_microphone_origin(const web::ShellContext& context) {
  const web::WindowConfig* main = context.window("main");
  if (main == nullptr || is_url(main->page) || is_url(context.build.frontend_folder)) return std::nullopt;
  const std::string base_text = context.app_origin() + "/";
  auto base = boost::urls::parse_uri(base_text);
  if (!base) return std::nullopt;
  boost::urls::url page(*base);
  if (std::filesystem::path(main->page) != std::filesystem::path("index.html")) {
    auto relative = boost::urls::parse_relative_ref(main->page);
    if (!relative || page.resolve(*relative).has_error()) return std::nullopt;
  }
  std::optional<WebKitOrigin> allowed = WebKitOrigin::from_url(page);
  const std::optional<WebKitOrigin> served = WebKitOrigin::from_url(*base);
  if (!allowed || !served || *allowed != *served) return std::nullopt;
  return allowed;
}

std::expected<void, domain::AppError> install_main_webview_microphone_policy(shell::AppHandle& app,
                                                                             const MicrophonePolicyConnector& connect) {
  const std::shared_ptr<shell::Window> window = app.webview_window("main");
  if (!window) return {};
  std::optional<WebKitOrigin> trusted = configured_microphone_origin(app.context());
  if (!trusted) return policy_failed("configured_origin");
  // On the main thread the shell runs the request before returning, so the
  // answer is there to look at once.
  std::optional<bool> answer;
  const bool sent =
      window->with_webview([&](shell::NativeWebView& view) { answer = connect ? connect(view, *trusted) : true; });
  if (!sent) return policy_failed("request");
  if (!answer) return policy_failed("completion");
  if (!*answer) return policy_failed("install");
  return {};
}

}  // namespace vz::app
