// libFuzzer target for the signed-command reader (cmake --preset fuzz;
// scripts/fuzz runs it). Besides not crashing: a command that decodes has
// a signing input, and rebuilding that input from the decoded values gives
// an object the decoder reads as the same command type.

#include <cstddef>
#include <cstdint>

#include "remote/kit/signed_command.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto received = vz::remote::kit::ReceivedCommand::from_plaintext(vz::core::ByteView(data, size));
  if (!received) return 0;
  (void)received->signing_input();
  (void)received->verify_signature({});
  auto command = received->decode();
  if (!command) return 0;
  fuzz_check(received->signing_input().has_value());
  (void)command->check_lifetime(1'700'000'000);
  auto rebuilt = vz::remote::kit::SignedCommand::signing_input_for(command->cmd_id, command->link_id, command->command,
                                                                   command->issued_at, command->expires_at);
  fuzz_check(rebuilt.has_value());
  auto again = vz::remote::kit::ReceivedCommand::from_plaintext(vz::core::as_bytes(*rebuilt));
  fuzz_check(again.has_value());
  auto redecoded = vz::remote::kit::wire::RemoteCommand::from_json(again->raw()["command"]);
  fuzz_check(redecoded.has_value() && redecoded->wire_type() == command->command.wire_type());
  return 0;
}
