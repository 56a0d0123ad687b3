#pragma once

// What the drafting service (agent_drafting_service.hpp) reaches besides
// the hosted client and the bearer tokens: whether the hosted session is
// signed in, and where an accepted draft's Agent is stored. Each port is a
// shared object that any task of the runtime may call.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::account {
class AuthService;
}

namespace vz::agent_commands {

// Whether the hosted service's session is signed in now.
class DraftSignInWatch {
 public:
  virtual ~DraftSignInWatch() = default;
  virtual boost::asio::awaitable<bool> signed_in() = 0;
};

// The sign-in service's snapshot: signed in only in the signed-in phase.
class AuthServiceSignInWatch final : public DraftSignInWatch {
 public:
  explicit AuthServiceSignInWatch(std::shared_ptr<account::AuthService> auth) : auth_(std::move(auth)) {}
  boost::asio::awaitable<bool> signed_in() override;

 private:
  std::shared_ptr<account::AuthService> auth_;
};

// What an acceptance stores: the complete new profile, with the key of the
// acceptance and the hosted row the draft came from.
struct AgentProfilePersistIntent {
  domain::AgentProfile profile;
  std::string idempotency_key;
  std::optional<std::string> hosted_row_id;
};

// The store failed; it carries no detail.
struct ProfileSinkFailure {};

class AgentProfileSink {
 public:
  virtual ~AgentProfileSink() = default;
  // Stores the intent's profile once: storing the same profile again
  // answers its id; another profile under that id fails.
  virtual boost::asio::awaitable<std::expected<core::Uuid, ProfileSinkFailure>> persist(
      AgentProfilePersistIntent intent) = 0;
};

// Over the Agent store.
class PersistenceAgentProfileSink final : public AgentProfileSink {
 public:
  explicit PersistenceAgentProfileSink(persistence::PersistenceService persistence)
      : persistence_(std::move(persistence)) {}
  boost::asio::awaitable<std::expected<core::Uuid, ProfileSinkFailure>> persist(
      AgentProfilePersistIntent intent) override;

 private:
  persistence::PersistenceService persistence_;
};

}  // namespace vz::agent_commands
