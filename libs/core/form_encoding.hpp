#pragma once

// application/x-www-form-urlencoded as browsers write a form: letters,
// digits and "*-._" as they are, space as "+", every other byte as %XX.
// Pure; any thread.

#include <string>
#include <string_view>

namespace vz::core {

// Appends `text`, form-encoded, to `out`.
void append_form_encoded(std::string& out, std::string_view text);

}  // namespace vz::core
