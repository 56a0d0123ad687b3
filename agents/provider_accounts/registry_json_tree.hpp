#pragma once

// Reads the registry document's JSON into a tree without losing what its
// checks need: repeated keys are refused, except inside "carried"."scopes"
// where the last value is kept, and "bindings" is counted as it is read
// (a 100,001st entry or a repeated key ends the read at once). Object
// members are appended in document order without a look-up, so a document
// of many bindings is read in linear time.

#include <expected>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::agents::provider_accounts {

// The reason is in lower-case words ("duplicate account binding").
std::expected<core::Json, std::string> read_registry_tree(std::string_view text, std::size_t max_bindings);

}  // namespace vz::agents::provider_accounts
