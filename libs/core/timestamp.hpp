#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// RFC 3339 time stamps and calendar dates. Every time stamp written here is
// UTC with exactly three fraction digits and "Z" (2024-05-01T09:30:00.000Z),
// the form the task board stores, so their byte order is their time order.
// Pure functions; any thread may call them.
namespace vz::core {

// `unix_ms` as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string format_timestamp(std::int64_t unix_ms);

// An instant read from RFC 3339 text: seconds since the Unix epoch and the
// nanoseconds within that second.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// Reads YYYY-MM-DD, "T" (or "t" or a blank), HH:MM:SS, optional fraction
// digits, and "Z" (or "z") or an offset +HH:MM / -HH:MM. Nothing for any
// other text or an impossible date or time.
std::optional<Instant> parse_timestamp(std::string_view text);

// True for a calendar date written exactly YYYY-MM-DD that exists (2024-02-29
// does, 2023-02-29 and 2024-2-5 do not).
bool is_canonical_date(std::string_view text);

}  // namespace vz::core
