/*
 * Maps each risk class to fixed text through two switches, one for the short name and one for the
 * policy sentence. Both return views of string literals, so the result stays valid for the whole
 * run and nothing is allocated.
 */
#include "plugins/policy/risk.hpp"

namespace vz::plugins::policy {

std::string_view name(Risk risk) {
  switch (risk) {
    case Risk::Read:
      return "Read";
    case Risk::Write:
      return "Write";
    case Risk::Credit:
      return "Credit";
    case Risk::Unknown:
      return "Unknown";
    case Risk::Blocked:
      return "Blocked";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Risk>(9), which then
  // reads as Blocked.
  return "Blocked";
}

std::string_view sentence(Risk risk) {
  switch (risk) {
    case Risk::Read:
      return "Reads data from the connected account.";
    case Risk::Write:
      return "Changes data or communicates through the connected account. Review the exact action.";
    case Risk::Credit:
      return "May spend provider credits or change paid advertising. Review the account, amount, currency, and exact "
             "change.";
    case Risk::Unknown:
      return "This action is not a verified free read. Review its full effect before allowing it.";
    case Risk::Blocked:
      // The same text as the blocked-by-policy sentence of PluginError.
      return "This action is blocked by the plugin's permission policy.";
  }
  return "This action is blocked by the plugin's permission policy.";
}

}  // namespace vz::plugins::policy
