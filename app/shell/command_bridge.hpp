#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/shell/shell_types.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "web/command_authority.hpp"

// The command channel between a page and the shell.
//
// The page side is a small script the shell injects into the top frame of
// pages of the application origin only. It posts each call as one JSON text
//   {"token": <bridge token>, "cmd": <command name>, "args": <object>}
// to the script message handler "vzShell" and receives one JSON text back:
//   {"ok": <reply>}  or  {"error": {"code": ..., "message": ...}}.
//
// Rules, checked in this order before anything runs (deny by default):
//   1. at most kMaxCallBytes of text, then the exact envelope shape;
//   2. the bridge token: a secret of this process that only the injected
//      script holds, so sub-frames and pages of other origins (which never
//      get the script) cannot call;
//   3. the web view's current page must be on the application origin;
//   4. the command authority must grant the command to this web view label.
// A refused call reaches neither the shell's own commands nor the
// application's command handler.
namespace vz::app::shell {

inline constexpr std::string_view kBridgeHandlerName = "vzShell";
inline constexpr std::size_t kMaxCallBytes = 64u * 1024u * 1024u;
// The attribute that marks where pressing the pointer drags the window
// ("deep": the element and everything inside it).
inline constexpr std::string_view kDragRegionAttribute = "data-vz-drag-region";

inline constexpr domain::CommandError kCallRefused{"invalid_request", "This request is not allowed from this surface."};
inline constexpr domain::CommandError kCallUnreadable{"invalid_request", "The request could not be read."};

struct BridgeEnvelope {
  std::string token;
  std::string command;
  core::Json arguments;  // always an object
};

std::expected<BridgeEnvelope, domain::CommandError> parse_bridge_message(std::string_view text);

// The reply text for the page.
std::string encode_bridge_reply(const CommandReply& reply);

// True when `url` is the origin itself or a page under it ("/", "?", "#").
bool is_app_origin_url(std::string_view url, std::string_view app_origin);

struct BridgeCaller {
  std::string_view webview_label;
  std::string_view page_url;
  std::string_view presented_token;
};

// Rules 2 to 4 above. The token is compared in constant time.
bool admits_call(const web::CommandAuthority& authority, std::string_view app_origin, std::string_view bridge_token,
                 const BridgeCaller& caller, std::string_view command);

// The page-side script, with this process's token.
std::string bridge_script(std::string_view bridge_token);

}  // namespace vz::app::shell
