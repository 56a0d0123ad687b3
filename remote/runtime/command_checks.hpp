#pragma once

// The checks a phone's opened command passes before anything of it is
// remembered or run, in this order; the first that fails decides:
//
//    1  the signature verifies with the link's phone signing key   Unverified
//    2  the command decodes (a type this computer knows)           Unsupported
//    3  header `v` is 1                                            Unverified
//    4  header `from` is the phone                                 Unverified
//    5  header `mac_id` is this computer's device id               Unverified
//    6  header `link_id` is the link's                             Unverified
//    7  the command's `link_id` is the header's                    Unverified
//    8  header `cmd_id` is present and the command's               Unverified
//    9  header `expires_at` is present and the command's           Unverified
//   10  header `type` is the command's type                        Unverified
//   11  `cmd_id` is a UUID other than the nil one                  Unverified
//   12  the lifetime is acceptable now      Expired once it passed, else Unverified
//   13  the link's grant holds the command's scope                 NotAllowed
//       (with the scope it needed)
//   14  a `rekey`, or the link's epoch is younger than 7 days      Unverified
//
// A refusal is answered with its fixed sentence (`Refusal::result`), and
// its name is what the refusal's log event shows. Pure functions; any
// thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "remote/kit/envelope.hpp"
#include "remote/kit/signed_command.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/storage/remote_record.hpp"

namespace vz::remote {

// How long a link's epoch is accepted for anything but a rekey.
inline constexpr std::int64_t kEpochLifetime = 604'800;
// How long a refused command is remembered.
inline constexpr std::int64_t kRefusalMemory = 120;

struct Refusal {
  enum Kind : std::uint8_t { Expired, Unverified, NotAllowed, Unsupported };

  constexpr Refusal(Kind value) : kind(value) {}  // NOLINT(google-explicit-constructor)
  // NotAllowed, with the scope the command needed and the link lacks.
  static constexpr Refusal lacking(kit::RemoteScope scope) {
    Refusal refusal(NotAllowed);
    refusal.needed = scope;
    return refusal;
  }

  // "Expired", "Unverified", "NotAllowed", "Unsupported".
  std::string_view name() const;
  // The answer to the refused command `cmd_id`: its outcome and sentence,
  // no thread.
  kit::wire::RemoteCommandResult result(std::string cmd_id) const;

  friend bool operator==(Refusal, Refusal) = default;

  Kind kind;
  std::optional<kit::RemoteScope> needed = std::nullopt;
};

std::expected<kit::SignedCommand, Refusal> validate_command(const kit::Header& header,
                                                            const kit::ReceivedCommand& received, const Link& link,
                                                            std::string_view device_id, std::int64_t now);

// "<link id>:<command id>": the key of the record's replay memory and of
// its stored answers.
std::string completion_key(std::string_view link_id, std::string_view cmd_id);

}  // namespace vz::remote
