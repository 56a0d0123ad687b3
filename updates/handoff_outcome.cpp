/*
 * Turns a hand-off outcome into log text: the kind decides first, and the action is read only for
 * Installed.
 */
#include "updates/handoff_outcome.hpp"

namespace vz::updates {

std::string debug_text(const HandoffOutcome& outcome) {
  switch (outcome.kind) {
    case HandoffOutcome::Kind::Busy:
      return "Busy";
    case HandoffOutcome::Kind::Recovered:
      return "Recovered";
    case HandoffOutcome::Kind::Installed:
      break;
  }
  switch (outcome.action) {
    case InstallAction::Exit:
      return "Installed(Exit)";
    case InstallAction::Restart:
      return "Installed(Restart)";
    case InstallAction::AwaitTermination:
      return "Installed(AwaitTermination)";
  }
  // Reached only when the action holds a value outside its enumerators.
  return "Installed";
}

}  // namespace vz::updates
