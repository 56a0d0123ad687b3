#pragma once

// Codecs and field helpers shared by the message, call, event and history
// records of the terminal host. Internal to libs/pty_host; included by .cpp
// files only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty::detail {

// Every record of the protocol also reads as the array of its members.
inline constexpr core::codec::Policy kHostRecord{.positional = core::codec::Positional::Allowed};

// The terminal's own records, read and written by terminal_session.cpp.
inline constexpr auto kLaunchCodec = core::codec::custom<TerminalLaunch>(
    read_terminal_launch, [](const TerminalLaunch& launch) { return to_json(launch); });
inline constexpr auto kExitStatusCodec = core::codec::custom<TerminalExitStatus>(
    read_terminal_exit_status, [](const TerminalExitStatus& status) { return to_json(status); });

template <typename T>
core::Json optional_json(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

core::Json optional_exit_json(const std::optional<TerminalExitStatus>& status);

// Member readers on top of JsonObjectReader: each records its error in the
// reader and returns an empty value after one.
core::Uuid read_uuid(core::JsonObjectReader& r, std::string_view name);
core::Bytes read_bytes(core::JsonObjectReader& r, std::string_view name);
std::optional<TerminalExitStatus> read_optional_exit(core::JsonObjectReader& r, std::string_view name);

// Ends a record read: its first error, or the first unknown member.
template <typename T>
std::expected<T, core::JsonError> finish(core::JsonObjectReader& r, T value) {
  VZ_TRY(r.finish(core::UnknownMembers::Refuse));
  return value;
}

// Parse options of one frame's JSON text, and a parse error stripped of the
// text it quotes (a frame may carry a secret).
std::expected<core::Json, core::JsonError> parse_frame_text(std::string_view text);

}  // namespace vz::pty::detail
