/*
 * Turns what a balance fetch ended with into a checked CreditBalance or one error kind. The status
 * decides first, and a body is read only after a 2xx status with a complete response. The record
 * below then checks names, types and ranges, and the grant time's text gets a check of its own.
 * That same record also describes the type for writing, so a change to it alters both directions.
 */
#include "hosted/credit_balance.hpp"

#include <algorithm>

#include "account/hosted_service/hosted_json.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;

constexpr auto kCredit = codec::integer<std::int64_t>(-kCreditLimit, kCreditLimit);
constexpr codec::Policy kCreditWirePolicy{.unknown = core::UnknownMembers::Ignore};

// The order of the fields here is the order in which the keys are written.
constexpr auto kCreditBalance = codec::record<CreditBalance>(
    "CreditBalance", kCreditWirePolicy, codec::field("balance", &CreditBalance::balance, kCredit),
    codec::field("cycleBalance", &CreditBalance::cycle_balance, kCredit),
    codec::field("purchasedBalance", &CreditBalance::purchased_balance, kCredit),
    codec::field("currentCycleGranted", &CreditBalance::current_cycle_granted, kCredit),
    codec::field("currentCycleSpent", &CreditBalance::current_cycle_spent, kCredit),
    codec::field("lifetimeGranted", &CreditBalance::lifetime_granted, kCredit),
    codec::field("lifetimeSpent", &CreditBalance::lifetime_spent, kCredit),
    codec::field("lastGrantedAt", &CreditBalance::last_granted_at));

// The range runs from '!' to '~', so spaces and control characters fail. Bytes of multi-byte
// characters fail too, whether char is signed (negative) or not (above 0x7e).
bool grant_time_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxLastGrantedAtBytes &&
         std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e && c != '\\' && c != '"'; });
}

using CreditFailure = std::unexpected<CreditBalanceError>;

}  // namespace

VZ_DESCRIBE(kCreditBalance)

std::expected<CreditBalance, CreditBalanceError> read_credit_balance(account::FinishedResponse& answer) {
  auto object = account::answer_object(answer);
  if (!object) return CreditFailure(CreditBalanceError::InvalidResponse);
  auto balance = kCreditBalance.read(object->value, "$");
  if (!balance) return CreditFailure(CreditBalanceError::InvalidResponse);
  // An absent and a null grant time both read as nullopt and skip this check.
  if (balance->last_granted_at && !grant_time_text(*balance->last_granted_at)) {
    return CreditFailure(CreditBalanceError::InvalidResponse);
  }
  return std::move(*balance);
}

std::expected<CreditBalance, CreditBalanceError> credit_balance_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched) {
  // A failed fetch may still carry a status. Taking it from either side means a 401 whose body
  // broke off is still Unauthorized, which is the one error run_authorized retries.
  const std::optional<std::uint16_t> status = fetched ? std::optional(fetched->status) : fetched.error().status;
  if (!status) {
    return CreditFailure(fetched.error().kind == account::FinishFailure::Untrusted ? CreditBalanceError::Untrusted
                                                                                   : CreditBalanceError::Unavailable);
  }
  if (!account::success_status(*status)) {
    if (*status == 401) return CreditFailure(CreditBalanceError::Unauthorized);
    if (account::transient_status(*status)) return CreditFailure(CreditBalanceError::Unavailable);
    return CreditFailure(CreditBalanceError::InvalidResponse);
  }
  // The status was 2xx here, but no complete response came of it.
  if (!fetched) {
    return CreditFailure(fetched.error().kind == account::FinishFailure::ReadFailed ? CreditBalanceError::Unavailable
                                                                              : CreditBalanceError::InvalidResponse);
  }
  return read_credit_balance(*fetched);
}

}  // namespace vz::hosted
