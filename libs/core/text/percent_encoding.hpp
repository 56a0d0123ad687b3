#pragma once

// Percent escapes read back: "%" and two hexadecimal digits (either case)
// stand for the byte they give. Two readings, for the two kinds of caller:
//   - strict, for text that names something (a folder, a query value): a
//     "%" without two hexadecimal digits after it refuses the whole text;
//   - lossy, for text that is only shown or looked up (a terminal's report
//     of its folder, a page's path): such a "%" stays as it is.
// Callers add their own rules (a refused "+", an encoded NUL, UTF-8) on
// top. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz::core {

// The decoded bytes; none when a "%" does not begin an escape.
std::optional<std::string> percent_decode(std::string_view text);

// What "+" stands for in a lossy reading.
enum class PlusSign : std::uint8_t { Plus, Space };

// Appends the decoded bytes of `text` to `out`, a "%" that begins no
// escape kept as it is. Decoding only shrinks: `out` grows by at most
// `text.size()`.
void append_percent_decoded(std::string& out, std::string_view text, PlusSign plus = PlusSign::Plus);

// The decoded bytes read as UTF-8, each ill-formed sequence replaced by
// U+FFFD: text to show or to look up, whatever the escapes held.
std::string percent_decode_lossy(std::string_view text);

}  // namespace vz::core
