#pragma once

// The risk class every plugin tool is sorted into before the gateway shows
// or runs it. The names are what logs and approval texts print. Pure values;
// any thread.

#include <cstdint>
#include <string_view>

namespace vz::plugins::policy {

// The order is fixed.
enum class Risk : std::uint8_t {
  Read,     // a verified free read
  Write,    // changes data or sends something
  Credit,   // spends money or provider credits, or changes paid advertising
  Unknown,  // anything not recognised as one of the above
  Blocked,  // never allowed
};

// "Read", "Write", "Credit", "Unknown", "Blocked".
std::string_view name(Risk risk);
// The policy sentence shown with a tool of this class.
std::string_view sentence(Risk risk);

}  // namespace vz::plugins::policy
