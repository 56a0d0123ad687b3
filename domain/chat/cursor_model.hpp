#pragma once

// Cursor's model options: the closed set of option identifiers, the
// well-formed options of an agent answer or model entry, the entries of
// Cursor's model list, and the check of stored Cursor selections. Pure
// functions; malformed input is skipped, never reported.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

inline constexpr std::size_t kCursorMaxOptionEntries = 16;
inline constexpr std::size_t kCursorMaxChoiceItems = 32;
inline constexpr std::size_t kCursorMaxSelections = 16;
inline constexpr std::size_t kCursorValueMaxBytes = 64;
inline constexpr std::size_t kCursorLabelMaxChars = 512;
inline constexpr std::size_t kCursorModelIdMaxBytes = 256;
// The discovery hands at most this many model entries.
inline constexpr std::size_t kCursorMaxModelEntries = 256;

struct CursorModelChoice {
  std::string value;
  std::string name;
  friend bool operator==(const CursorModelChoice&, const CursorModelChoice&) = default;
};

struct CursorModelOption {
  std::string id;
  std::string name;
  std::string description;
  std::string current_value;
  std::vector<CursorModelChoice> options;
  friend bool operator==(const CursorModelOption&, const CursorModelOption&) = default;
};

// One model of Cursor's model list.
struct CursorModelEntry {
  std::string id;
  std::string name;
  std::vector<CursorModelOption> config_options;
  friend bool operator==(const CursorModelEntry&, const CursorModelEntry&) = default;
};

// {"id", "name", "description", "currentValue", "options": [{"value", "name"}]}.
core::Json to_json(const CursorModelOption& option);

bool is_cursor_option_id(std::string_view id);

// The well-formed Cursor options of an answer's "configOptions" (its first
// 16 entries), in order.
std::vector<CursorModelOption> cursor_model_options(const core::Json& answer);

// One entry of Cursor's model list, or nothing when it is unusable or its
// value is already in `taken` (shared by one walk over the list).
std::optional<CursorModelEntry> parse_cursor_model_entry(const core::Json& entry, std::set<std::string>& taken);

// At most 16 selections of distinct Cursor option identifiers, each with a
// value of 1 to 64 bytes of ASCII letters, digits, "-", "." and "_".
bool valid_cursor_selections(const std::vector<ChatProviderOptionSelection>& selections);

}  // namespace vz::domain
