#pragma once

// Field readers and writers shared by the message, call, event and history
// records of the terminal host. Internal to libs/pty_host.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/core/bytes.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty::detail {

inline core::Json uuid_json(const core::Uuid& id) { return id.to_string(); }

template <typename T>
core::Json optional_json(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

core::Json optional_exit_json(const std::optional<TerminalExitStatus>& status);

// Member readers on top of JsonObjectReader: each records its error in the
// reader and returns an empty value after one.
core::Uuid read_uuid(core::JsonObjectReader& r, std::string_view name);
std::optional<core::Uuid> read_optional_uuid(core::JsonObjectReader& r, std::string_view name);
core::Bytes read_bytes(core::JsonObjectReader& r, std::string_view name);
std::optional<core::Bytes> read_optional_bytes(core::JsonObjectReader& r, std::string_view name);
TerminalExitStatus read_exit(core::JsonObjectReader& r, std::string_view name);
std::optional<TerminalExitStatus> read_optional_exit(core::JsonObjectReader& r, std::string_view name);

// A record whose tag picks the shape of its content: {tag: name, content:
// value} in either order, or [name, value]. `content` is nullptr when the
// content member is absent.
struct Tagged {
  std::size_t index = 0;
  const core::Json* content = nullptr;
  std::string content_path;
};

std::expected<Tagged, core::JsonError> read_tagged(const core::Json& value, const std::string& path,
                                                   std::string_view type_name, std::string_view tag_member,
                                                   std::string_view content_member,
                                                   std::span<const std::string_view> names);

// Ends a record read: its first error, or the first unknown member.
template <typename T>
std::expected<T, core::JsonError> finish(core::JsonObjectReader& r, T value) {
  if (auto done = r.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return value;
}

// Parse options of one frame's JSON text, and a parse error stripped of the
// text it quotes (a frame may carry a secret).
std::expected<core::Json, core::JsonError> parse_frame_text(std::string_view text);

}  // namespace vz::pty::detail
