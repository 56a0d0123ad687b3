#pragma once

// The signed-in session as the command bodies that act for it take it: the
// sign-in that issues their leases and the account's resources whose effect
// gate each effect holds (entitled_command.hpp). One per process, shared by
// every feature's commands.

#include <memory>

#include "account/session/entitled_command.hpp"

namespace vz::account {

class AuthenticatedResources;

struct SignedInSession {
  std::shared_ptr<const SessionLeases> sign_in;
  std::shared_ptr<AuthenticatedResources> resources;

  // A command's lease on the session (EntitledCommand::issue).
  EntitledCommand entitle() const { return EntitledCommand::issue(sign_in); }
};

}  // namespace vz::account
