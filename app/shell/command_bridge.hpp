#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/shell_types.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/json.hpp"
#include "web/command_authority.hpp"

// The command channel between a page and the shell.
//
// The page side is a small script the shell injects into the top frame of
// pages of the application origin only. It posts each call as one text of
// two lines:
//   {"token": <bridge token>, "cmd": <command name>}\n<arguments object>
// (JSON.stringify never writes a raw line break, so the first one ends the
// header) to the script message handler "vzShell" and receives one JSON
// text back:
//   {"ok": <reply>}  or  {"error": <failure>}
// where the failure is {"code": ..., "message": ...} or, for the few
// features that answer so, the message alone.
//
// A call whose reply carries bytes as one Base64 member (a terminal's
// output) may name that member in its header ("bytes": <member>): the
// member's text then comes back beside the reply's JSON, out of it, and the
// page decodes it to bytes with the engine's own decoder:
//   [{"ok": <reply without the member>}, <Base64 text>]
// so neither side writes or parses the bulk as JSON. (The web view carries
// strings, numbers, arrays and objects back to the page, not an ArrayBuffer.)
// Any other reply (a failure, a reply without that member) comes back as
// text alone, as for every other call.
//
// Rules, checked in this order before anything else runs (deny by default):
//   1. the header ends within kMaxCallHeaderBytes and has the exact shape;
//      nothing after it is read yet, so a page without the token cannot make
//      the shell parse a large text;
//   2. the bridge token: a secret of this process that only the injected
//      script holds, so sub-frames and pages of other origins (which never
//      get the script) cannot call;
//   3. the web view's current page must be on the application origin;
//   4. the command authority must grant the command to this web view label.
// Only then is the arguments text handed over, unread, to the command
// handler, which holds it to the command's own cap and parses it off the
// main thread.
namespace vz::app::shell {

inline constexpr std::string_view kBridgeHandlerName = "vzShell";
inline constexpr std::size_t kMaxCallHeaderBytes = 1024u * 1024u;
// The attribute that marks where pressing the pointer drags the window
// ("deep": the element and everything inside it).
inline constexpr std::string_view kDragRegionAttribute = "data-vz-drag-region";

inline constexpr domain::CommandError kCallRefused{"invalid_request", "This request is not allowed from this surface."};
inline constexpr domain::CommandError kCallUnreadable{"invalid_request", "The request could not be read."};
inline constexpr domain::CommandError kCommandUnknown{"unknown_command", "This build of Velmora has no such command."};

struct BridgeHeader {
  std::string token;
  std::string command;
  // The reply's member to hand over as raw bytes.
  std::optional<std::string> bytes_member;
};

// A reply as the page receives it: the text, and the Base64 text lifted out
// of it.
struct BridgeMessage {
  std::string text;
  std::optional<std::string> bytes_base64;
};

// Reads the header line of a call; `arguments` is left pointing at the rest
// of `text`, unread.
std::expected<BridgeHeader, domain::CommandError> parse_bridge_header(std::string_view text,
                                                                      std::string_view& arguments);

// The reply text for the page.
std::string encode_bridge_reply(const CommandReply& reply);
// The reply for the page, with the text of `bytes_member` (when the reply
// is an object holding it as a string) lifted out.
BridgeMessage encode_bridge_message(CommandReply reply, const std::optional<std::string>& bytes_member);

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
