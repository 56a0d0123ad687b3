#pragma once

// The window's routine commands: `list_routines`, `create_routine`,
// `update_routine` and `set_routine_enabled`. Each reads its one `request`
// strictly, checks its schema version and (the editing ones) the form of
// the revision and the ids, then runs as one effect of the signed-in
// session, so sign-out waits for it, and answers the routine collection
// view or the routine error mapping's failure. Listing takes no lock; the
// editing commands go through the routine service's edit flow. Bodies run
// as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/routine/routine.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"
#include "routines/routine_collection.hpp"

namespace vz::account {
struct SignedInSession;
}

namespace vz::routines {

class RoutineService;

struct ListRoutinesRequest {
  std::uint16_t supported_schema_version = 1;
};
struct CreateRoutineRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  std::string expected_revision;
  domain::RoutineDraft draft;
};
struct UpdateRoutineRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid routine_id;
  std::string expected_revision;
  domain::RoutineUpdate update;
};
struct SetRoutineEnabledRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid routine_id;
  bool enabled = false;
  std::string expected_revision;
};

const core::codec::Described<ListRoutinesRequest>& describe(std::type_identity<ListRoutinesRequest>);
const core::codec::Described<CreateRoutineRequest>& describe(std::type_identity<CreateRoutineRequest>);
const core::codec::Described<UpdateRoutineRequest>& describe(std::type_identity<UpdateRoutineRequest>);
const core::codec::Described<SetRoutineEnabledRequest>& describe(std::type_identity<SetRoutineEnabledRequest>);

// The collection view (routine_collection.hpp) as its writer made the text,
// or the failure.
using RoutineReply = std::expected<core::codec::WrittenAs<RoutineCollectionView>, domain::CommandFailure>;

boost::asio::awaitable<RoutineReply> list_routines_body(std::shared_ptr<account::SignedInSession> session,
                                                        std::shared_ptr<RoutineService> routines,
                                                        ListRoutinesRequest request);
boost::asio::awaitable<RoutineReply> create_routine_body(std::shared_ptr<account::SignedInSession> session,
                                                         std::shared_ptr<RoutineService> routines,
                                                         CreateRoutineRequest request);
boost::asio::awaitable<RoutineReply> update_routine_body(std::shared_ptr<account::SignedInSession> session,
                                                         std::shared_ptr<RoutineService> routines,
                                                         UpdateRoutineRequest request);
boost::asio::awaitable<RoutineReply> set_routine_enabled_body(std::shared_ptr<account::SignedInSession> session,
                                                              std::shared_ptr<RoutineService> routines,
                                                              SetRoutineEnabledRequest request);

}  // namespace vz::routines
