#pragma once

// The owner tag of a terminal held by the terminal host: a short JSON text
// stored with the session that names the pane owning it and the provider
// account its agent runs under. A later run of the program reads it back to
// recognise its own sessions.
//
//   {"version":1,"owner":{"kind":"workspaceLaunch",...},"account":null}
//
// Written compact, members in that order; at most 4,096 bytes. Read in any
// member order, or as the array [version, owner] / [version, owner, account];
// a tag of another version, with another member, or longer than 4,096 bytes
// is not ours.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "domain/shell/terminal_owner.hpp"
#include "libs/core/uuid.hpp"

namespace vz::terminals {

inline constexpr std::size_t kMaxHostOwnerTagBytes = 4096;
inline constexpr std::uint8_t kHostOwnerTagVersion = 1;

struct HostOwnerTag {
  domain::TerminalOwner owner;
  std::optional<core::Uuid> account;

  bool operator==(const HostOwnerTag&) const = default;
};

// The written tag, or nullopt when it would be longer than 4,096 bytes.
std::optional<std::string> host_owner_tag(const domain::TerminalOwner& owner, std::optional<core::Uuid> account);

// The owner and account of a tag; nullopt for anything that is not a tag of
// this version.
std::optional<HostOwnerTag> parse_host_owner_tag(std::string_view text);

}  // namespace vz::terminals
