/*
 * Turns an error kind into its stable code, its log sentence and its printed form in test
 * failures. Both lookups are switches over the kinds without a default case, so a compiler that
 * warns about unhandled enumerators points at each switch when a kind is added. PrintTo builds on
 * code, so the printed text follows the stable code.
 */
#include "remote/kit/remote_kit_error.hpp"

#include <ostream>

namespace vz::remote::kit {

std::string_view code(RemoteKitErrorKind kind) {
  switch (kind) {
    case RemoteKitErrorKind::Malformed:
      return "malformed";
    case RemoteKitErrorKind::UnsupportedVersion:
      return "unsupported_version";
    case RemoteKitErrorKind::HeaderTooLarge:
      return "header_too_large";
    case RemoteKitErrorKind::PayloadTooLarge:
      return "payload_too_large";
    case RemoteKitErrorKind::Crypto:
      return "crypto";
    case RemoteKitErrorKind::LifetimeRejected:
      return "lifetime_rejected";
    case RemoteKitErrorKind::Serialization:
      return "serialization";
    case RemoteKitErrorKind::InvalidKey:
      return "invalid_key";
    case RemoteKitErrorKind::RandomnessUnavailable:
      return "randomness_unavailable";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it falls back to the
  // text of Malformed, as message does below.
  return "malformed";
}

std::string_view message(RemoteKitErrorKind kind) {
  switch (kind) {
    case RemoteKitErrorKind::Malformed:
      return "The companion message has the wrong shape or length.";
    case RemoteKitErrorKind::UnsupportedVersion:
      return "The companion message has a version this computer does not speak.";
    case RemoteKitErrorKind::HeaderTooLarge:
      return "The companion envelope header is too large.";
    case RemoteKitErrorKind::PayloadTooLarge:
      return "The companion message is too large.";
    case RemoteKitErrorKind::Crypto:
      return "A signature or authentication check of the companion link failed.";
    case RemoteKitErrorKind::LifetimeRejected:
      return "The phone's command is outside its allowed lifetime.";
    case RemoteKitErrorKind::Serialization:
      return "A companion message could not be read or written as JSON.";
    case RemoteKitErrorKind::InvalidKey:
      return "A key of the companion link is not acceptable.";
    case RemoteKitErrorKind::RandomnessUnavailable:
      return "The system random source is unavailable.";
  }
  return "The companion message has the wrong shape or length.";
}

void PrintTo(const RemoteKitError& error, std::ostream* out) {
  *out << code(error.kind());
  // The cast matters because a uint8_t is streamed as a character: version 2 would print a control
  // byte instead of "(2)".
  if (error.kind() == RemoteKitErrorKind::UnsupportedVersion) *out << '(' << int(error.version()) << ')';
}

}  // namespace vz::remote::kit
