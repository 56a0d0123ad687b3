/*
 * Implements both ends of the call channel between a page and the shell: the JavaScript that is
 * injected into the page, and the native functions that read a call, decide whether it may run and
 * write its answer. parse_bridge_header comes first, since its token and command are what
 * admits_call judges. A finished reply goes through encode_bridge_message, which lifts out a named
 * member and leaves the rest to encode_bridge_reply. The native functions keep no state, so the
 * caller must hold the bridge token and pass the same one to bridge_script and admits_call.
 */
#include "app/shell/command_bridge.hpp"

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"

namespace vz::app::shell {
namespace {

// The script leaves without defining __VZ_SHELL__ when the message handler is absent or the frame
// is not the top one. Page listeners share one shell subscription per event: the first listen call
// subscribes, later ones resolve at once, and removing the last one unsubscribes. __dispatch
// parses the payload once, so callbacks receive the same object, and one that throws does not stop
// the rest. For dragging, the nearest ancestor carrying the attribute decides: it counts if it is
// the pressed element itself or is marked "deep".
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler || window.top !== window) {
    return;
  }
  var post = handler.postMessage.bind(handler);
  var token = "@TOKEN@";

  // Standard Base64 to bytes, with the engine's own decoder where it has one.
  function decodeBase64(text) {
    if (typeof Uint8Array.fromBase64 === "function") {
      return Uint8Array.fromBase64(text);
    }
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  function call(command, args, bytes) {
    var text;
    try {
      var fields = { token: token, cmd: String(command) };
      if (bytes !== undefined) {
        fields.bytes = String(bytes);
      }
      text = JSON.stringify(fields) + "\n" + JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject({ code: "invalid_request", message: "The request could not be read." });
    }
    return post(text).then(function (reply) {
      var lifted = null;
      if (Array.isArray(reply) && reply.length === 2 && typeof reply[1] === "string") {
        lifted = reply[1];
        reply = reply[0];
      }
      var parsed = JSON.parse(reply);
      if (parsed && Object.prototype.hasOwnProperty.call(parsed, "error")) {
        throw parsed.error;
      }
      return { reply: parsed.ok, bytes: lifted === null ? null : decodeBase64(lifted) };
    });
  }

  function invoke(command, args) {
    return call(command, args).then(function (answer) {
      return answer.reply;
    });
  }

  // The reply, and the bytes of its member `member` when the shell handed
  // that member's Base64 text over beside the reply's JSON (the member is
  // then left out of the reply).
  function invokeBytes(command, args, member) {
    return call(command, args, member);
  }

  var listeners = new Map();
  var nextListener = 1;

  function listen(event, callback) {
    var callbacks = listeners.get(event);
    var first = !callbacks;
    if (first) {
      callbacks = new Map();
      listeners.set(event, callbacks);
    }
    var id = nextListener++;
    callbacks.set(id, callback);
    var subscribed = first ? invoke("plugin:event|listen", { event: event }) : Promise.resolve();
    return subscribed.then(function () {
      return function unlisten() {
        var current = listeners.get(event);
        if (!current || !current.delete(id) || current.size > 0) {
          return Promise.resolve();
        }
        listeners.delete(event);
        return invoke("plugin:event|unlisten", { event: event });
      };
    });
  }

  function dispatch(event, payloadText) {
    var callbacks = listeners.get(event);
    if (!callbacks) {
      return;
    }
    var payload = JSON.parse(payloadText);
    callbacks.forEach(function (callback) {
      try {
        callback({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  var dragAttribute = "@DRAG@";
  var controls = "a, button, input, select, textarea, label, [contenteditable], [role=button]";

  function inDragRegion(target) {
    for (var element = target; element && element.nodeType === 1; element = element.parentElement) {
      if (element.hasAttribute(dragAttribute)) {
        return element === target || element.getAttribute(dragAttribute) === "deep";
      }
    }
    return false;
  }

  document.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || target.closest(controls) || !inDragRegion(target)) {
      return;
    }
    event.preventDefault();
    var command = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(command).catch(function () {});
  });

  Object.defineProperty(window, "__VZ_SHELL__", {
    value: Object.freeze({ invoke: invoke, invokeBytes: invokeBytes, listen: listen, __dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

namespace codec = core::codec;

// Exactly these members; an object only.
constexpr auto kHeader = codec::record<BridgeHeader>("BridgeHeader", codec::field("token", &BridgeHeader::token),
                                                     codec::field("cmd", &BridgeHeader::command),
                                                     codec::field("bytes", &BridgeHeader::bytes_member));

// Resumes the search after the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty, because an empty match is found at every position
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// On failure `arguments` is left as it was. On success it is a view into `text`, so the caller
// must keep that buffer alive for as long as the arguments are in use.
std::expected<BridgeHeader, domain::CommandError> parse_bridge_header(std::string_view text,
                                                                      std::string_view& arguments) {
  // The extra byte leaves room for the line break itself: a header of exactly 1048576 bytes has
  // its break at index 1048576 and is still found. The search stops there however long the text
  // is.
  const std::size_t end = text.substr(0, kMaxCallHeaderBytes + 1).find('\n');
  if (end == std::string_view::npos) return std::unexpected(kCallUnreadable);
  // Parses the header line alone. The small depth limit suffices for a flat object and cuts off
  // nested input early.
  auto json = core::parse_json(text.substr(0, end), {.max_bytes = kMaxCallHeaderBytes, .max_depth = 2});
  if (!json) return std::unexpected(kCallUnreadable);
  auto header = kHeader.read(*json, "$");
  if (!header) return std::unexpected(kCallUnreadable);
  // When the line break is the last character, end + 1 equals the size, which substr accepts,
  // giving empty arguments rather than a failure.
  arguments = text.substr(end + 1);
  return std::move(*header);
}

std::string encode_bridge_reply(const CommandReply& reply) {
  if (!reply) {
    core::Json out = core::Json::object();
    // The failure goes in whole, whatever its JSON shape, so a bare string gives {"error":"No."}.
    // The page tests for the presence of "error", not its value, so this key must not appear
    // beside "ok".
    out["error"] = reply.error();
    return core::write_json(out);
  }
  // The reply is written in place rather than copied into a wrapper; a
  // reply its body wrote already goes out as it stands.
  std::string out = "{\"ok\":";
  if (const auto written = core::written_json_text(*reply)) {
    // Room for the closing brace too, so a long reply is copied once.
    out.reserve(out.size() + written->size() + 1);
    out += *written;
  } else {
    // A null reply is still a success and gives {"ok":null}.
    out += core::write_json(*reply);
  }
  out += '}';
  return out;
}

// Takes the reply by value because lifting alters it; a caller that still needs its own copy keeps
// it intact. A failure, a non-object, a missing member or a non-string member skips the lifting
// and goes out whole as text.
BridgeMessage encode_bridge_message(CommandReply reply, const std::optional<std::string>& bytes_member) {
  BridgeMessage message;
  if (bytes_member && reply && reply->is_object()) {
    auto member = reply->find(*bytes_member);
    if (member != reply->end() && member->is_string()) {
      // The string is moved out before the erase, which invalidates the iterator. An empty string
      // still counts as lifted, since the optional then holds a value.
      message.bytes_base64 = std::move(member->get_ref<std::string&>());
      reply->erase(member);
    }
  }
  // Must come after the erase, or the lifted text would be sent twice.
  message.text = encode_bridge_reply(reply);
  return message;
}

bool is_app_origin_url(std::string_view url, std::string_view app_origin) {
  if (!url.starts_with(app_origin)) return false;
  if (url.size() == app_origin.size()) return true;
  const char next = url[app_origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool admits_call(const web::CommandAuthority& authority, std::string_view app_origin, std::string_view bridge_token,
                 const BridgeCaller& caller, std::string_view command) {
  // Without the empty check, a shell that has no token yet would match a caller presenting none. A
  // wrong token returns here, before the authority is asked.
  if (bridge_token.empty() || !core::constant_time_equal(caller.presented_token, bridge_token)) return false;
  // The origin result is handed to the authority as an input, so the command, label and origin are
  // judged together in one place.
  return authority.admits(command, caller.webview_label, is_app_origin_url(caller.page_url, app_origin));
}

std::string bridge_script(std::string_view bridge_token) {
  std::string script(kScript);
  // The name is pasted in as a property access, so it must be a valid JavaScript identifier.
  replace_all(script, "@HANDLER@", kBridgeHandlerName);
  // The token lands unescaped inside a double-quoted JavaScript string, so it must contain no
  // quote, backslash or line break.
  replace_all(script, "@TOKEN@", bridge_token);
  replace_all(script, "@DRAG@", kDragRegionAttribute);
  return script;
}

}  // namespace vz::app::shell
