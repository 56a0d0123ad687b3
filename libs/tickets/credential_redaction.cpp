#include "libs/tickets/credential_redaction.hpp"

namespace vz::tickets {

// FIXME: replace credential shapes with the shared redactor once the core
// library offers it; until then text is stored as given.
std::string redact_credentials(std::string_view text) { return std::string(text); }

}  // namespace vz::tickets
