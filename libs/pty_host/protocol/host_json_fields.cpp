/*
 * Reads single members for the record readers and parses a frame's JSON text. A failed member
 * leaves its error in the JsonObjectReader and yields an empty value, so callers can read several
 * members in a row and check once at the end.
 */
#include "libs/pty_host/protocol/host_json_fields.hpp"

#include <nlohmann/json.hpp>

#include "libs/pty_host/protocol/host_protocol.hpp"

namespace vz::pty::detail {

core::Json optional_exit_json(const std::optional<TerminalExitStatus>& status) {
  return status ? to_json(*status) : core::Json(nullptr);
}

core::Uuid read_uuid(core::JsonObjectReader& r, std::string_view name) {
  return r.nested<core::Uuid>(name, core::codec::read_uuid).value_or(core::Uuid{});
}

core::Bytes read_bytes(core::JsonObjectReader& r, std::string_view name) {
  auto bytes = r.nested<core::Bytes>(name, core::codec::read_base64);
  return bytes ? std::move(*bytes) : core::Bytes{};
}

std::optional<TerminalExitStatus> read_optional_exit(core::JsonObjectReader& r, std::string_view name) {
  const core::Json* value = r.member(name);
  // A missing member and a null both mean no exit status; after an earlier error nothing more is
  // read, so that error stays.
  if (value == nullptr || value->is_null() || !r.ok()) return std::nullopt;
  auto status = read_terminal_exit_status(*value, r.member_path(name));
  if (!status) {
    r.fail_with(status.error());
    return std::nullopt;
  }
  return std::move(*status);
}

std::expected<core::Json, core::JsonError> parse_frame_text(std::string_view text) {
  // The depth limit bounds nesting in text from the peer, and the size limit equals the largest
  // frame body.
  auto parsed = core::parse_json(text, core::JsonLimits{.max_bytes = kMaxFrameBody, .max_depth = 64});
  if (parsed) return parsed;
  core::JsonError error = parsed.error();
  // The parser quotes the token it stopped at, which may be part of a
  // secret-bearing field; keep the position and the kind of problem only.
  if (auto cut = error.message.find("; last read"); cut != std::string::npos) error.message.resize(cut);
  return std::unexpected(std::move(error));
}

}  // namespace vz::pty::detail
