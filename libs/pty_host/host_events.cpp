// JSON form of the events the host pushes on a stream connection.

#include <nlohmann/json.hpp>

#include "libs/pty_host/host_json_fields.hpp"
#include "libs/pty_host/host_messages.hpp"

namespace vz::pty {

using core::Json;
using core::JsonError;
using core::JsonObjectReader;
using detail::finish;
using detail::uuid_json;

namespace {

constexpr std::string_view kExitedFields[] = {"session_id", "seq", "status"};
constexpr std::string_view kResyncFields[] = {"session_id"};
constexpr std::string_view kHandedBackFields[] = {"session_id", "agent_exit"};
constexpr std::string_view kHookRequestFields[] = {"request_id", "raw"};

struct EventData {
  Json operator()(const ExitedEvent& e) const {
    return Json::object({{"session_id", uuid_json(e.session_id)}, {"seq", e.seq}, {"status", to_json(e.status)}});
  }
  Json operator()(const ResyncEvent& e) const { return Json::object({{"session_id", uuid_json(e.session_id)}}); }
  Json operator()(const HandedBackEvent& e) const {
    Json out = Json::object({{"session_id", uuid_json(e.session_id)}});
    // Left out, not null, when unknown or not meant for this client.
    if (e.agent_exit) out["agent_exit"] = to_json(*e.agent_exit);
    return out;
  }
  Json operator()(const HookRequestEvent& e) const {
    return Json::object({{"request_id", e.request_id}, {"raw", bytes_b64::write(e.raw)}});
  }
};

std::expected<Event, JsonError> read_exited(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct variant Event::Exited", kExitedFields);
  ExitedEvent event;
  event.session_id = detail::read_uuid(r, "session_id");
  event.seq = r.integer_as<std::uint64_t>("seq");
  event.status = detail::read_exit(r, "status");
  return finish(r, Event{std::move(event)});
}

std::expected<Event, JsonError> read_resync(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct variant Event::Resync", kResyncFields);
  ResyncEvent event;
  event.session_id = detail::read_uuid(r, "session_id");
  return finish(r, Event{std::move(event)});
}

std::expected<Event, JsonError> read_handed_back(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct variant Event::HandedBack", kHandedBackFields);
  HandedBackEvent event;
  event.session_id = detail::read_uuid(r, "session_id");
  event.agent_exit = detail::read_optional_exit(r, "agent_exit");
  return finish(r, Event{std::move(event)});
}

std::expected<Event, JsonError> read_hook_request(const Json& value, const std::string& path) {
  JsonObjectReader r(value, path, "struct variant Event::HookRequest", kHookRequestFields);
  HookRequestEvent event;
  event.request_id = r.integer_as<std::uint64_t>("request_id");
  event.raw = detail::read_bytes(r, "raw");
  return finish(r, Event{std::move(event)});
}

}  // namespace

std::string_view to_string(EventKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kEventNames.size() ? kEventNames[index] : std::string_view{};
}

Json to_json(const Event& event) {
  Json out = Json::object();
  out["event"] = to_string(event.kind());
  out["data"] = std::visit(EventData{}, event.value);
  return out;
}

std::expected<Event, JsonError> read_event(const Json& value, const std::string& path) {
  auto tagged = detail::read_tagged(value, path, "adjacently tagged enum Event", "event", "data", kEventNames);
  if (!tagged) return std::unexpected(tagged.error());
  if (tagged->content == nullptr) {
    return std::unexpected(JsonError{path, "missing field `data`"});
  }
  const Json& data = *tagged->content;
  const std::string& data_path = tagged->content_path;
  switch (static_cast<EventKind>(tagged->index)) {
    case EventKind::Exited:
      return read_exited(data, data_path);
    case EventKind::Resync:
      return read_resync(data, data_path);
    case EventKind::HandedBack:
      return read_handed_back(data, data_path);
    case EventKind::HookRequest:
      return read_hook_request(data, data_path);
  }
  return std::unexpected(JsonError{path, "unknown event"});
}

std::expected<Event, JsonError> decode_event(std::string_view text) {
  auto parsed = detail::parse_frame_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_event(*parsed);
}

}  // namespace vz::pty
