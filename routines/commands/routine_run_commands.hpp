#pragma once

// The window's commands on one routine of one Agent: `run_routine_now`
// starts it at once in a fresh routine chat, exactly once per `requestId`
// (a repeated request answers from its receipt), and `delete_routine`
// removes it after the builder confirmed the native dialog. Both read their
// one `request` strictly, check its schema version and the form of the
// revision and the ids before anything is read, and act inside effects of
// the signed-in session: run now in one, delete in two around the dialog,
// which is open with no effect and no lock held. The dialog goes through the
// program's one deletion confirmation gate, so a second deletion dialog is
// refused at once. Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "routines/commands/routine_commands.hpp"
#include "routines/routine_service.hpp"

namespace vz::agent_commands {
struct AgentDeletionConfirmation;
}

namespace vz::routines {

struct RunRoutineNowRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid routine_id;
  std::string expected_revision;
  core::Uuid request_id;
};
struct DeleteRoutineRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid routine_id;
  std::string expected_revision;
};

const core::codec::Described<RunRoutineNowRequest>& describe(std::type_identity<RunRoutineNowRequest>);
const core::codec::Described<DeleteRoutineRequest>& describe(std::type_identity<DeleteRoutineRequest>);

// The views as their writers made the text, or the failure.
using RunRoutineNowReply = std::expected<core::codec::WrittenAs<RunRoutineNowView>, domain::CommandFailure>;
using DeleteRoutineReply = std::expected<core::codec::WrittenAs<DeleteRoutineView>, domain::CommandFailure>;

boost::asio::awaitable<RunRoutineNowReply> run_routine_now_body(std::shared_ptr<account::SignedInSession> session,
                                                                std::shared_ptr<RoutineService> routines,
                                                                RunRoutineNowRequest request);
boost::asio::awaitable<DeleteRoutineReply> delete_routine_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<RoutineService> routines,
    std::shared_ptr<agent_commands::AgentDeletionConfirmation> confirmation, DeleteRoutineRequest request);

}  // namespace vz::routines
