#pragma once

// The JSON texts compiled into the adapters byte for byte (generated from
// tool_catalog.json and shopify_queries.json beside this file).

#include <string_view>

namespace vz::plugins::rest::data {

std::string_view catalog_text();
std::string_view shopify_queries_text();

}  // namespace vz::plugins::rest::data
