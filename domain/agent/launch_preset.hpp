#pragma once

// Launch presets: saved arrangements of one to six seats that a workspace
// launch opens together, each seat a terminal running an agent program (or
// a plain shell) or a browser pane, with an optional start-up text and an
// optional label. The whole collection is one document of at most 50
// presets in the user's order.
//
// Reading refuses unknown and missing members and takes each record's
// positional array form as well; it applies none of the rules. `validate`
// applies them and answers the first failure as an invalid request with its
// sentence. Plain values; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

inline constexpr std::uint16_t kLaunchPresetDocumentVersion = 1;
inline constexpr std::size_t kMaxLaunchPresets = 50;
inline constexpr std::size_t kMaxLaunchSeats = 6;

// What a seat opens: {"kind": "terminal", "engine": id} ("terminal" as the
// engine is a plain shell) or {"kind": "browser"}.
struct LaunchSeatKind {
  // No member initializer: a nested type with one is not yet default
  // constructible where the variant below needs it.
  struct Terminal {
    AgentEngine engine;
    friend bool operator==(const Terminal&, const Terminal&) = default;
  };
  struct Browser {
    friend bool operator==(const Browser&, const Browser&) = default;
  };

  std::variant<Terminal, Browser> value;

  friend bool operator==(const LaunchSeatKind&, const LaunchSeatKind&) = default;
};

struct LaunchSlotSpec {
  core::Uuid id;
  LaunchSeatKind kind;
  std::optional<std::string> startup;  // at most 8192 characters and bytes; lines allowed
  std::optional<std::string> label;    // at most 32 characters and 128 bytes; one line

  // Both texts trimmed of white space; a text empty after trimming is none.
  LaunchSlotSpec normalized() const;

  friend bool operator==(const LaunchSlotSpec&, const LaunchSlotSpec&) = default;
};

struct SavedLaunchPreset {
  core::Uuid id;
  std::string name;
  std::vector<LaunchSlotSpec> slots;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  // The name trimmed and every seat normalized.
  SavedLaunchPreset normalized() const;
  // In order: a nil id; a name that is empty after trimming, longer than
  // 320 bytes or 80 characters, or holds a line feed or another control
  // character than tab; fewer than one or more than six seats; per seat a
  // nil id, a start-up text or label breaking its limits, a repeated seat
  // id; a negative creation time or an update before it.
  std::expected<void, AppError> validate() const;

  friend bool operator==(const SavedLaunchPreset&, const SavedLaunchPreset&) = default;
};

struct LaunchPresetDocument {
  std::uint16_t schema_version = kLaunchPresetDocumentVersion;
  std::vector<SavedLaunchPreset> presets;

  // A version other than 1, more than 50 presets, the first invalid preset,
  // or a repeated preset id, in this order.
  std::expected<void, AppError> validate() const;

  friend bool operator==(const LaunchPresetDocument&, const LaunchPresetDocument&) = default;
};

// Members in the order of the fields above; absent texts as null.
core::Json to_json(const LaunchSeatKind& kind);
core::Json to_json(const LaunchSlotSpec& slot);
core::Json to_json(const SavedLaunchPreset& preset);
core::Json to_json(const LaunchPresetDocument& document);

std::expected<LaunchSeatKind, core::JsonError> read_launch_seat_kind(const core::Json& value,
                                                                     const std::string& path = "$");
// "startup" and "label" may be absent or null.
std::expected<LaunchSlotSpec, core::JsonError> read_launch_slot_spec(const core::Json& value,
                                                                     const std::string& path = "$");
std::expected<SavedLaunchPreset, core::JsonError> read_saved_launch_preset(const core::Json& value,
                                                                           const std::string& path = "$");
std::expected<LaunchPresetDocument, core::JsonError> read_launch_preset_document(const core::Json& value,
                                                                                 const std::string& path = "$");

VZ_DESCRIBED(SavedLaunchPreset);

}  // namespace vz::domain
