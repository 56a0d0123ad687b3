#include "libs/pty_host/host_json_fields.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/pty_host/host_messages.hpp"
#include "libs/pty_host/host_protocol.hpp"

namespace vz::pty::detail {

core::Json optional_exit_json(const std::optional<TerminalExitStatus>& status) {
  return status ? to_json(*status) : core::Json(nullptr);
}

core::Uuid read_uuid(core::JsonObjectReader& r, std::string_view name) {
  std::string text = r.string(name);
  if (!r.ok()) return {};
  auto id = core::Uuid::parse(text);
  if (!id) {
    r.fail(name, "invalid value: string, expected a UUID");
    return {};
  }
  return *id;
}

std::optional<core::Uuid> read_optional_uuid(core::JsonObjectReader& r, std::string_view name) {
  std::optional<std::string> text = r.optional_string(name);
  if (!text || !r.ok()) return std::nullopt;
  auto id = core::Uuid::parse(*text);
  if (!id) r.fail(name, "invalid value: string, expected a UUID");
  return id;
}

core::Bytes read_bytes(core::JsonObjectReader& r, std::string_view name) {
  auto bytes =
      r.nested<core::Bytes>(name, [](const core::Json& v, const std::string& p) { return bytes_b64::read(v, p); });
  return bytes ? std::move(*bytes) : core::Bytes{};
}

std::optional<core::Bytes> read_optional_bytes(core::JsonObjectReader& r, std::string_view name) {
  const core::Json* value = r.member(name);
  if (value == nullptr || !r.ok()) return std::nullopt;
  auto bytes = option_bytes_b64::read(*value, r.member_path(name));
  if (!bytes) {
    r.fail_with(bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

TerminalExitStatus read_exit(core::JsonObjectReader& r, std::string_view name) {
  auto status = r.nested<TerminalExitStatus>(
      name, [](const core::Json& v, const std::string& p) { return read_terminal_exit_status(v, p); });
  return status ? std::move(*status) : TerminalExitStatus{};
}

std::optional<TerminalExitStatus> read_optional_exit(core::JsonObjectReader& r, std::string_view name) {
  const core::Json* value = r.member(name);
  if (value == nullptr || value->is_null() || !r.ok()) return std::nullopt;
  auto status = read_terminal_exit_status(*value, r.member_path(name));
  if (!status) {
    r.fail_with(status.error());
    return std::nullopt;
  }
  return std::move(*status);
}

std::expected<Tagged, core::JsonError> read_tagged(const core::Json& value, const std::string& path,
                                                   std::string_view type_name, std::string_view tag_member,
                                                   std::string_view content_member,
                                                   std::span<const std::string_view> names) {
  const std::string_view positional[] = {tag_member, content_member};
  core::JsonObjectReader r(value, path, type_name, positional);
  // A tag is a plain string; read_enum's {"name": null} form does not apply.
  std::string tag = r.string(tag_member);
  Tagged tagged;
  if (r.ok()) {
    auto index = core::read_enum_index(core::Json(tag), names, r.member_path(tag_member));
    if (!index) return std::unexpected(index.error());
    tagged.index = *index;
  }
  tagged.content = r.member(content_member);
  tagged.content_path = r.member_path(content_member);
  return finish(r, std::move(tagged));
}

std::expected<core::Json, core::JsonError> parse_frame_text(std::string_view text) {
  auto parsed = core::parse_json(text, core::JsonLimits{.max_bytes = kMaxFrameBody, .max_depth = 64});
  if (parsed) return parsed;
  core::JsonError error = parsed.error();
  // The parser quotes the token it stopped at, which may be part of a
  // secret-bearing field; keep the position and the kind of problem only.
  if (auto cut = error.message.find("; last read"); cut != std::string::npos) error.message.resize(cut);
  return std::unexpected(std::move(error));
}

}  // namespace vz::pty::detail
