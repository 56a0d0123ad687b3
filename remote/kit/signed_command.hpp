#pragma once

// A phone's signed command: the object {cmd_id, link_id, command,
// issued_at, expires_at, attestation?, sig} that an envelope carries. The
// signature covers the canonical JSON of exactly the first five members as
// received (unknown members inside `command` included); any other top-level
// member is ignored. Lifetimes are capped per command type, and a command
// may be issued at most 60 seconds ahead of the computer's clock.
// Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/remote_kit_error.hpp"
#include "remote/kit/wire/commands.hpp"

namespace vz::remote::kit {

inline constexpr std::int64_t kMaxIssueLead = 60;

// The longest span from issued_at to expires_at, by command type.
std::int64_t lifetime_cap(const wire::RemoteCommand& command);

struct SignedCommand {
  std::string cmd_id;
  std::string link_id;
  wire::RemoteCommand command;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> attestation = std::nullopt;
  std::string sig;

  std::expected<void, RemoteKitError> check_lifetime(std::int64_t now) const;
  static std::expected<std::string, RemoteKitError> signing_input_for(const std::string& cmd_id,
                                                                      const std::string& link_id,
                                                                      const wire::RemoteCommand& command,
                                                                      std::int64_t issued_at, std::int64_t expires_at);
};

class ReceivedCommand {
 public:
  // One JSON object, a repeated member keeping its last value.
  static std::expected<ReceivedCommand, RemoteKitError> from_plaintext(core::ByteView plaintext);
  explicit ReceivedCommand(core::Json raw) : raw_(std::move(raw)) {}

  const core::Json& raw() const { return raw_; }
  // Crypto when a signed member is missing.
  std::expected<std::string, RemoteKitError> signing_input() const;
  std::expected<void, RemoteKitError> verify_signature(const DevicePublicKeys& phone) const;
  std::expected<SignedCommand, RemoteKitError> decode() const;

 private:
  core::Json raw_;
};

}  // namespace vz::remote::kit
