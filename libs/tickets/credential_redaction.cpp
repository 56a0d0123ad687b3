#include "libs/tickets/credential_redaction.hpp"

#include "libs/core/credential_shapes.hpp"

namespace vz::tickets {

std::string redact_credentials(std::string_view text) { return core::redact_credentials(text, kCredentialMarker); }

}  // namespace vz::tickets
