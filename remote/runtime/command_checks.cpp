/*
 * Decides whether an opened phone command may go on, and words the answer when it may not.
 * validate_command returns the decoded command or the first Refusal, which Refusal::name turns
 * into a word for the log and Refusal::result into an answer for the phone. Nothing here writes to
 * the link or the record; remembering a command is left to the caller.
 */
#include "remote/runtime/command_checks.hpp"

#include <algorithm>
#include <limits>

#include "libs/core/uuid.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {
namespace {

// Overflow needs operands of opposite sign, so the sign of b tells the side: 1 minus the smallest
// int64 is too large and gives the maximum.
std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

// Checks 3 to 11: the header against the link, the computer and the
// signed command.
bool header_matches(const kit::Header& header, const kit::SignedCommand& command, const Link& link,
                    std::string_view device_id) {
  if (header.v != 1 || header.from != kit::EnvelopeSender::Phone || header.mac_id != device_id) return false;
  if (header.link_id != link.grant.link_id || command.link_id != header.link_id) return false;
  if (header.cmd_id != command.cmd_id || header.expires_at != command.expires_at) return false;
  if (header.type != command.command.wire_type()) return false;
  const std::optional<core::Uuid> id = core::Uuid::parse(command.cmd_id);
  return id && !id->is_nil();
}

}  // namespace

std::string_view Refusal::name() const {
  switch (kind) {
    case Expired:
      return "Expired";
    case Unverified:
      return "Unverified";
    case NotAllowed:
      return "NotAllowed";
    case Unsupported:
      return "Unsupported";
  }
  // Reached only by a kind outside the enum.
  return "Unverified";
}

kit::wire::RemoteCommandResult Refusal::result(std::string cmd_id) const {
  using kit::wire::RemoteCommandOutcome;
  // Refused stands for three of the kinds; only Expired replaces it.
  kit::wire::RemoteCommandResult answer{.cmd_id = std::move(cmd_id), .outcome = RemoteCommandOutcome::Refused};
  switch (kind) {
    case Expired:
      answer.outcome = RemoteCommandOutcome::Expired;
      answer.message = "The action expired before this computer could run it.";
      break;
    case Unverified:
      answer.message = std::string(message(RemoteError::Unverified));
      break;
    case NotAllowed:
      answer.message = std::string(message(RemoteError::NotPermitted));
      break;
    case Unsupported:
      answer.message = "Velmora Zenth on this computer can't do that yet. Update it and try again.";
      break;
  }
  return answer;
}

std::expected<kit::SignedCommand, Refusal> validate_command(const kit::Header& header,
                                                            const kit::ReceivedCommand& received, const Link& link,
                                                            std::string_view device_id, std::int64_t now) {
  // The signature is checked on the command as received, so nothing unsigned gets as far as being
  // decoded.
  if (!received.verify_signature(link.grant.phone_keys)) return std::unexpected(Refusal::Unverified);
  std::expected<kit::SignedCommand, kit::RemoteKitError> command = received.decode();
  if (!command) return std::unexpected(Refusal::Unsupported);
  if (!header_matches(header, *command, link, device_id)) return std::unexpected(Refusal::Unverified);
  if (!command->check_lifetime(now)) {
    // With expires_at 1000, a failed lifetime check is Expired from 1001 on; at 1000 or before it
    // is Unverified.
    return std::unexpected(command->expires_at < now ? Refusal::Expired : Refusal::Unverified);
  }
  const auto& scopes = link.grant.scopes;
  const kit::RemoteScope required = command->command.required_scope();
  if (std::find(scopes.begin(), scopes.end(), required) == scopes.end()) {
    return std::unexpected(Refusal::lacking(required));
  }
  // A rekey is exempt, or a link whose epoch has run out could not open the next one. With
  // opened_at 1000, other commands are refused from 605,800 on.
  const bool rekey = std::holds_alternative<kit::wire::Rekey>(command->command.value);
  if (!rekey && saturating_difference(now, link.counter.opened_at) >= kEpochLifetime) {
    return std::unexpected(Refusal::Unverified);
  }
  return std::move(*command);
}

std::string completion_key(std::string_view link_id, std::string_view cmd_id) {
  std::string key;
  key.reserve(link_id.size() + 1 + cmd_id.size());
  key.append(link_id).append(":").append(cmd_id);
  return key;
}

}  // namespace vz::remote
