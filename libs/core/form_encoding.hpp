#pragma once

// application/x-www-form-urlencoded as browsers write and read a form:
// letters, digits and "*-._" as they are, space as "+", every other byte as
// %XX. Reading splits at "&" (empty pieces skipped), the name ending at the
// first "=", "+" read as a space and percent escapes decoded (a malformed
// escape stays as it is). Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "libs/core/secret_text.hpp"

namespace vz::core {

// Appends `text`, form-encoded, to `out`.
void append_form_encoded(std::string& out, std::string_view text);

// One decoded pair; the value may be a key, a code or a token.
struct FormField {
  std::string name;
  SecretText value;
};

// The decoded pairs of a form body or query, in order. Each value is
// decoded straight into its own buffer, so no unwiped copy is left.
std::vector<FormField> decode_form_fields(std::string_view text);

}  // namespace vz::core
