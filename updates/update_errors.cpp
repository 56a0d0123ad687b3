/*
 * Maps an UpdateError to a code and a sentence, which command_error joins into the CommandError a
 * command answers with.
 */
#include "updates/update_errors.hpp"

namespace vz::updates {

std::string_view code(UpdateError error) {
  switch (error) {
    case UpdateError::Unavailable:
      return "update_unavailable";
    case UpdateError::Unsigned:
      return "update_unsigned";
    case UpdateError::NotReady:
      return "update_not_ready";
    case UpdateError::Failed:
      return "update_failed";
  }
  // Reached by a value outside the four enumerators, such as one cast from 9, which then reads as
  // Failed. Without a default label, compilers can warn about an enumerator that has no case.
  return "update_failed";
}

std::string_view message(UpdateError error) {
  switch (error) {
    case UpdateError::Unavailable:
      return "Updates are not available in this build.";
    case UpdateError::Unsigned:
      return "This update cannot be verified. Updates require a valid signature.";
    case UpdateError::NotReady:
      return "No verified update is staged for install.";
    case UpdateError::Failed:
      return "The update could not be completed. Try again later.";
  }
  return "The update could not be completed. Try again later.";
}

domain::CommandError command_error(UpdateError error) { return domain::CommandError{code(error), message(error)}; }

}  // namespace vz::updates
