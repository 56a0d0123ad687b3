#pragma once

// The one failure of every operation of the remote protocol kit. It never
// leaves the process: the remote link maps it to errors of its own, and the
// kit reports only the kind (and, for a version it does not speak, the
// offending byte), never what it was reading.
//
//   return std::unexpected(RemoteKitError::Malformed);
//   if (result.error() == RemoteKitError::unsupported_version(2)) ...
//
// A plain value; any thread.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace vz::remote::kit {

enum class RemoteKitErrorKind : std::uint8_t {
  Malformed,              // input of the wrong shape or length
  UnsupportedVersion,     // an envelope or header version other than 1
  HeaderTooLarge,         // a canonical envelope header over 2,048 bytes
  PayloadTooLarge,        // a payload over 262,144 bytes, a ciphertext over 262,160
  Crypto,                 // a signature, tag or cipher check failed
  LifetimeRejected,       // a signed command's times break the lifetime rules
  Serialization,          // a value could not be read or written as JSON
  InvalidKey,             // a key, scalar or point is not acceptable
  RandomnessUnavailable,  // the random source failed
};

inline constexpr std::size_t kRemoteKitErrorKindCount = 9;

class RemoteKitError {
 public:
  using Kind = RemoteKitErrorKind;
  static constexpr Kind Malformed = Kind::Malformed;
  static constexpr Kind HeaderTooLarge = Kind::HeaderTooLarge;
  static constexpr Kind PayloadTooLarge = Kind::PayloadTooLarge;
  static constexpr Kind Crypto = Kind::Crypto;
  static constexpr Kind LifetimeRejected = Kind::LifetimeRejected;
  static constexpr Kind Serialization = Kind::Serialization;
  static constexpr Kind InvalidKey = Kind::InvalidKey;
  static constexpr Kind RandomnessUnavailable = Kind::RandomnessUnavailable;

  // Implicit, so that a kind is returned and compared as the error it names.
  constexpr RemoteKitError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static constexpr RemoteKitError unsupported_version(std::uint8_t version) {
    RemoteKitError error(Kind::UnsupportedVersion);
    error.version_ = version;
    return error;
  }

  constexpr Kind kind() const { return kind_; }
  // The version byte that UnsupportedVersion carries; 0 for every other kind.
  constexpr std::uint8_t version() const { return version_; }

  friend constexpr bool operator==(const RemoteKitError&, const RemoteKitError&) = default;

 private:
  Kind kind_;
  std::uint8_t version_ = 0;
};

// Stable snake_case code ("unsupported_version").
std::string_view code(RemoteKitErrorKind kind);
// What went wrong, as a sentence for logs of the remote link.
std::string_view message(RemoteKitErrorKind kind);

// "unsupported_version(2)", for test failures.
void PrintTo(const RemoteKitError& error, std::ostream* out);

}  // namespace vz::remote::kit
