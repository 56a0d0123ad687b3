/*
 * Turns a failure kind into text through two parallel switches that return views of string
 * literals, so a result stays valid for the whole run and needs no owner. The test printer reuses
 * the code mapping.
 */
#include "remote/remote_error.hpp"

#include <ostream>

namespace vz::remote {

// No default label: a compiler that warns about unhandled enumerators can then point out a kind
// added to the enum but not here.
std::string_view code(RemoteError error) {
  switch (error) {
    case RemoteError::SignedOut:
      return "signed_out";
    case RemoteError::OtherAccount:
      return "other_account";
    case RemoteError::StorageUnavailable:
      return "storage_unavailable";
    case RemoteError::Unreachable:
      return "unreachable";
    case RemoteError::Unavailable:
      return "unavailable";
    case RemoteError::Unverified:
      return "unverified";
    case RemoteError::NotPermitted:
      return "not_permitted";
    case RemoteError::Removed:
      return "removed";
  }
  // Reached only by a value that is no enumerator, such as one cast from 8; it reads as
  // Unavailable, and message() falls back the same way.
  return "unavailable";
}

std::string_view message(RemoteError error) {
  switch (error) {
    case RemoteError::SignedOut:
      return "Sign in to Velmora to use Remote.";
    case RemoteError::OtherAccount:
      return "Remote belongs to another account. Reset Remote before pairing again.";
    case RemoteError::StorageUnavailable:
      return "Remote secure storage is unavailable. No action was authorized.";
    case RemoteError::Unreachable:
      return "Remote could not reach the service. Retrying the connection.";
    case RemoteError::Unavailable:
      return "Remote is unavailable on the server or for this account.";
    case RemoteError::Unverified:
      return "The pairing or command could not be verified. Try again.";
    case RemoteError::NotPermitted:
      return "This action is not enabled for this phone.";
    case RemoteError::Removed:
      return "This computer was removed from Remote. Reset Remote to pair your phone again.";
  }
  return "Remote is unavailable on the server or for this account.";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the enum's namespace.
void PrintTo(RemoteError error, std::ostream* out) { *out << code(error); }

}  // namespace vz::remote
