#pragma once

// The signed-in user's credits balance as the hosted service answers it at
// GET "/credits/balance":
//
//   {"balance": int, "cycleBalance": int, "purchasedBalance": int,
//    "currentCycleGranted": int, "currentCycleSpent": int,
//    "lifetimeGranted": int, "lifetimeSpent": int,
//    "lastGrantedAt"?: text | null}
//
// Each number a JSON integer from -1,000,000,000,000 to 1,000,000,000,000;
// `lastGrantedAt` 1 to 64 bytes of visible ASCII without backslash or
// double quote, kept as the service wrote it. Other members are ignored, a
// repeated member makes the answer invalid, and nothing is clipped,
// derived or stored: the checked balance goes to the window as it came,
// with every key present (`lastGrantedAt` null when the service sent none).
//
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/hosted_service/auth_api.hpp"
#include "libs/core/json/described.hpp"

namespace vz::hosted {

inline constexpr std::int64_t kCreditLimit = 1'000'000'000'000;
inline constexpr std::size_t kMaxLastGrantedAtBytes = 64;

struct CreditBalance {
  std::int64_t balance = 0;
  std::int64_t cycle_balance = 0;
  std::int64_t purchased_balance = 0;
  std::int64_t current_cycle_granted = 0;
  std::int64_t current_cycle_spent = 0;
  std::int64_t lifetime_granted = 0;
  std::int64_t lifetime_spent = 0;
  std::optional<std::string> last_granted_at = std::nullopt;

  friend bool operator==(const CreditBalance&, const CreditBalance&) = default;
};
VZ_DESCRIBED(CreditBalance);

enum class CreditBalanceError : std::uint8_t {
  Unauthorized,     // 401
  Unavailable,      // not sent, a body that broke off, 408, 425, 429, 5xx
  InvalidResponse,  // any other status, an unacceptable 2xx answer, an empty token
  Untrusted,        // the service's certificate was refused, so nothing was sent
};

// The balance a finished 2xx answer holds (typed JSON, one object, every
// rule above), or InvalidResponse.
std::expected<CreditBalance, CreditBalanceError> read_credit_balance(account::FinishedResponse& answer);

// What a fetch of the balance ended with, by status first.
std::expected<CreditBalance, CreditBalanceError> credit_balance_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched);

}  // namespace vz::hosted
