/*
 * Turns JSON values into single JSON-RPC lines and back, and keeps the waiters of requests that
 * have no answer yet. The message builders only assemble objects; encode_acp_message fixes the
 * member order and writes the text. In the other direction read_acp_line parses a line, classifies
 * it, and either settles it in the pending table or returns it to the caller. The table guards its
 * map with one mutex, and an optional without a map marks it as closed.
 */
#include "chat/acp/protocol/acp_jsonrpc.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "libs/core/text/unicode.hpp"

namespace vz::chat::acp {
namespace {

constexpr std::string_view kRpcMethodLabels[] = {
    "initialize",
    "authenticate",
    "session/new",
    "session/load",
    "session/prompt",
    "session/cancel",
    "session/set_mode",
    "session/set_model",
    "session/set_config_option",
    "cursor/list_available_models",
};

// A copy whose objects list their members in ascending (byte) key order.
core::Json with_sorted_keys(const core::Json& value) {
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& element : value) out.push_back(with_sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  // The views and pointers refer into value, so it must outlive this list. Adding the members in
  // sorted order gives the same output whether the object type keeps insertion order or sorts by
  // itself.
  std::vector<std::pair<std::string_view, const core::Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::Json out = core::Json::object();
  for (const auto& [key, member] : members) out[std::string(key)] = with_sorted_keys(*member);
  return out;
}

core::Json request_id_json(const RequestId& id) {
  return std::visit([](const auto& value) { return core::Json(value); }, id);
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_integer(const core::Json& value) {
  // Unsigned values have to be tested first, because is_number_integer also accepts them and the
  // conversion would wrap: 9223372036854775808 would come out negative. It is one above the limit
  // and gives nothing.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string_view static_method_label(std::string_view method) {
  for (std::string_view label : kRpcMethodLabels) {
    // Returns the table's own text and not the argument, so the view stays valid after the
    // caller's string is gone.
    if (label == method) return label;
  }
  return "request";
}

std::expected<std::string, AcpError> encode_acp_message(const core::Json& message) {
  try {
    // Indent -1 puts everything on one line, and line breaks inside strings are written as
    // escapes, so a message can't be split. The strict handler throws on invalid UTF-8, which the
    // catch turns into an error value.
    return with_sorted_keys(message).dump(-1, ' ', false, core::Json::error_handler_t::strict);
  } catch (const core::Json::exception&) {
    return std::unexpected(AcpError{AcpError::Internal{"frame is not serializable"}});
  }
}

core::Json request_message(std::uint64_t id, std::string_view method, const core::Json& params) {
  return core::Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

core::Json notification_message(std::string_view method, const core::Json& params) {
  return core::Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

core::Json response_message(const RequestId& id, const core::Json& result) {
  return core::Json{{"id", request_id_json(id)}, {"jsonrpc", "2.0"}, {"result", result}};
}

core::Json error_response_message(const RequestId& id, std::int64_t code, std::string_view message) {
  return core::Json{
      {"error", core::Json{{"code", code}, {"message", message}}}, {"id", request_id_json(id)}, {"jsonrpc", "2.0"}};
}

std::optional<core::Json> parse_acp_line(std::string_view line) {
  const std::string_view text = core::trim_white_space(line);
  if (text.empty() || text.front() != '{') return std::nullopt;
  auto parsed = core::parse_json(text, core::JsonLimits{.duplicates = core::DuplicateMembers::KeepLast});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

AcpError rpc_error_from(const core::Json& error) {
  // Starts from defaults and replaces each field on its own when the member is usable. With code
  // 1.5 and an empty message, the code stays -32603 while the empty message is kept.
  AcpError::Rpc rpc{kAcpInternalError, std::string(kAcpAgentErrorMessage), std::nullopt};
  if (!error.is_object()) return AcpError{std::move(rpc)};
  if (auto code = error.find("code"); code != error.end()) {
    if (auto number = signed_integer(*code)) rpc.code = *number;
  }
  if (auto message = error.find("message"); message != error.end() && message->is_string()) {
    rpc.message = message->get<std::string>();
  }
  if (auto data = error.find("data"); data != error.end()) rpc.data = *data;
  return AcpError{std::move(rpc)};
}

IncomingMessage classify_acp_message(core::Json message) {
  if (!message.is_object()) return std::monostate{};
  std::optional<RequestId> id;
  bool unusable_id = false;
  if (auto member = message.find("id"); member != message.end()) {
    if (member->is_string()) {
      id = member->get<std::string>();
    } else if (auto number = signed_integer(*member)) {
      id = *number;
    } else {
      // A null id counts as no id at all, while any other unusable type is remembered so that a
      // request can be refused instead of passing for a notification.
      unusable_id = !member->is_null();
    }
  }
  std::optional<std::string> method;
  if (auto member = message.find("method"); member != message.end() && member->is_string()) {
    method = member->get<std::string>();
  }
  core::Json params;
  if (auto member = message.find("params"); member != message.end()) params = std::move(*member);

  if (method) {
    if (id) return IncomingRequest{std::move(*method), std::move(*id), std::move(params)};
    if (unusable_id) return RefusedMessage{kAcpRequestIdRefused};
    return IncomingNotification{std::move(*method), std::move(params)};
  }
  if (!id || !std::holds_alternative<std::int64_t>(*id)) return std::monostate{};
  const std::int64_t number = std::get<std::int64_t>(*id);
  // An error member wins over a result, even when it is null.
  if (auto error = message.find("error"); error != message.end()) {
    return IncomingResponse{number, std::unexpected(rpc_error_from(*error))};
  }
  if (auto result = message.find("result"); result != message.end()) {
    return IncomingResponse{number, std::move(*result)};
  }
  return std::monostate{};
}

std::expected<void, AcpError> AcpPendingTable::add(std::uint64_t id, Waiter waiter) {
  // Declared outside the locked block so that the old waiter is called and destroyed after the
  // mutex is released.
  Waiter replaced;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_) return std::unexpected(AcpError{AcpError::Closed{}});
    auto& slot = (*waiters_)[id];
    replaced = std::exchange(slot, std::move(waiter));
  }
  if (replaced) replaced(std::unexpected(AcpError{AcpError::Closed{}}));
  return {};
}

bool AcpPendingTable::settle(std::int64_t id, AcpOutcome outcome) {
  // The cast below would turn -1 into 18446744073709551615, a possible key.
  if (id < 0) return false;
  Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_) return false;
    auto found = waiters_->find(static_cast<std::uint64_t>(id));
    if (found == waiters_->end()) return false;
    // Taking the waiter out and erasing its entry under one lock lets just one of settle, forget
    // and close have it. The call happens after unlocking, so a waiter may use the table again
    // without deadlock.
    waiter = std::move(found->second);
    waiters_->erase(found);
  }
  if (waiter) waiter(std::move(outcome));
  return true;
}

void AcpPendingTable::forget(std::uint64_t id) {
  Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_) return;
    auto found = waiters_->find(id);
    if (found == waiters_->end()) return;
    waiter = std::move(found->second);
    waiters_->erase(found);
  }
  if (waiter) waiter(std::unexpected(AcpError{AcpError::Closed{}}));
}

void AcpPendingTable::close() {
  std::optional<std::map<std::uint64_t, Waiter>> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap leaves waiters_ without a map, and nothing puts one back, so later calls to add
    // fail and a second close finds nothing to do.
    taken.swap(waiters_);
  }
  if (!taken) return;
  for (auto& [id, waiter] : *taken) {
    if (waiter) waiter(std::unexpected(AcpError{AcpError::Closed{}}));
  }
}

bool AcpPendingTable::is_open() const {
  std::lock_guard lock(mutex_);
  return waiters_.has_value();
}

std::size_t AcpPendingTable::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_ ? waiters_->size() : 0;
}

std::optional<AcpLineMessage> read_acp_line(std::string_view line, AcpPendingTable& pending) {
  auto object = parse_acp_line(line);
  if (!object) return std::nullopt;
  IncomingMessage message = classify_acp_message(std::move(*object));
  if (auto* response = std::get_if<IncomingResponse>(&message)) {
    // The waiter runs on the calling thread, inside this call. The result of settle is ignored, so
    // a late or unknown answer disappears silently.
    pending.settle(response->id, std::move(response->outcome));
    return std::nullopt;
  }
  if (auto* request = std::get_if<IncomingRequest>(&message)) return std::move(*request);
  if (auto* notification = std::get_if<IncomingNotification>(&message)) return std::move(*notification);
  if (auto* refused = std::get_if<RefusedMessage>(&message)) return *refused;
  return std::nullopt;
}

}  // namespace vz::chat::acp
