#pragma once

// What the user is asked before a plugin call runs: the message of the
// approval dialog, its title and buttons, and what an answer means. Pure
// functions; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/gateway/authority.hpp"
#include "plugins/policy/risk.hpp"

namespace vz::plugins::gateway {

inline constexpr std::string_view kApprovalTitle = "Velmora plugin approval";
inline constexpr std::string_view kAllowOnce = "Allow once";
inline constexpr std::string_view kAllowForSession = "Allow for session";
inline constexpr std::string_view kDeny = "Deny";
inline constexpr std::array<std::string_view, 3> kApprovalButtons = {kAllowOnce, kAllowForSession, kDeny};
// Redacted arguments above this many bytes of pretty JSON are never shown.
inline constexpr std::size_t kMaxApprovalArgumentBytes = 12'000;

// The dialog's message; PolicyBlocked when the redacted arguments are too
// long to show.
Outcome<std::string> approval_text(PluginId plugin, std::string_view account, std::string_view tool,
                                   const core::Json& arguments, policy::Risk risk,
                                   const std::optional<core::Json>& spend);

// The pressed button's label (none when the dialog closed unanswered):
// false to allow once, true to remember for the session, else PolicyBlocked.
Outcome<bool> approval_decision(const std::optional<std::string>& answer);

// An amount in micros in the currency: "USD 5.000000".
std::string micros_text(std::string_view currency, std::int64_t micros);

}  // namespace vz::plugins::gateway
