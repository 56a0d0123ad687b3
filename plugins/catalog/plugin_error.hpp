#pragma once

// The one failure type of all plugin work. Each variant has exactly one
// sentence, addressed to the user, which is its only text: no vendor
// message, status code or path ever rides along. Pure values; any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vz::plugins {

// The order is fixed.
enum class PluginError : std::uint8_t {
  SetupUnavailable,
  InvalidRequest,
  Unreachable,
  AccountRejected,
  InvalidResponse,
  VaultFailed,
  PolicyBlocked,
  Cancelled,
  // The plugin host's certificate was refused: not trusted, another name's,
  // or out of date. Kept apart from Unreachable so the user is not told to
  // retry what will fail the same way.
  CertificateUntrusted,
  // The system's credential store cannot be used at all (no Secret Service
  // on the bus, or one that stays locked): kept apart from VaultFailed,
  // which blames one change, so the user is told where the trouble lies.
  StoreUnavailable,
};

inline constexpr std::size_t kPluginErrorCount = 10;

// Stable snake_case code ("policy_blocked").
std::string_view code(PluginError error);
// The sentence ("This action is blocked by the plugin's permission policy."),
// the error's display form.
std::string_view message(PluginError error);

// What kind of answer ended a plugin connection, beside its error: the
// error's code stays what callers rely on, while the sentence a connection
// attempt leaves can name the cause the user can act on.
enum class FailureDetail : std::uint8_t {
  None,
  // A body over the transport's limit.
  TooLarge,
  // A tool listing past its most tools.
  TooManyTools,
  // An answer that is no JSON, not JSON-RPC, or not of the shape asked for.
  Unreadable,
  // The server answered, with a JSON-RPC error or a 4xx status.
  Refused,
  // The plugin's server did not describe a sign-in that can be used.
  Discovery,
};

// Stable snake_case name ("too_many_tools"); "none" for None.
std::string_view detail_code(FailureDetail detail);

// The sentence of a failed connection, shown after "Connection failed. ":
// the detail's sentence where it explains `error`, else the error's own.
std::string_view connection_sentence(PluginError error, FailureDetail detail);

// Where one connection attempt's requests leave the detail of their latest
// failure. One attempt writes it at a time, from any thread.
class FailureNote {
 public:
  void note(FailureDetail detail) { detail_.store(detail, std::memory_order_relaxed); }
  FailureDetail detail() const { return detail_.load(std::memory_order_relaxed); }

 private:
  std::atomic<FailureDetail> detail_{FailureDetail::None};
};

}  // namespace vz::plugins
