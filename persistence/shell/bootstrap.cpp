/*
 * Gathers what the first screen needs into one state and turns it into JSON. Preferences, agents
 * and workspace rows are read in one transaction while the writer is held. Held notices and the
 * workspace summaries are added after it is released. An error in the locked part ends the load,
 * so no partial state is returned.
 */
#include "persistence/shell/bootstrap.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

// Each list is built as an array first, so an empty one is written as `[]` and its member is still
// there.
core::Json BootstrapState::to_json() const {
  core::Json json = core::Json::object();
  json["schemaVersion"] = kSchemaVersion;
  json["preferences"] = domain::to_json(preferences);
  core::Json agent_list = core::Json::array();
  for (const AgentSummary& agent : agents) agent_list.push_back(domain::to_json(agent));
  json["agents"] = std::move(agent_list);
  core::Json workspace_list = core::Json::array();
  for (const WorkspaceSummary& workspace : workspaces) workspace_list.push_back(domain::to_json(workspace));
  json["workspaces"] = std::move(workspace_list);
  core::Json notice_list = core::Json::array();
  for (const RecoveryNotice& notice : recovery_notices) notice_list.push_back(persistence::to_json(notice));
  json["recoveryNotices"] = std::move(notice_list);
  json["persistenceReadOnly"] = persistence_read_only;
  return json;
}

namespace {

// Carries the workspace rows out of the lock beside the unfinished state, whose `workspaces` is
// still empty.
struct LockedPart {
  BootstrapState state;
  std::vector<ListedWorkspace> rows;
};

// Everything that needs the writer, in one transaction.
DbResult<LockedPart> load_under_writer(Connection& writer, const BootstrapSources& sources) {
  auto transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Deferred));

  auto shell = VZ_TRY(sources.shell_preferences(writer));
  LockedPart part;
  part.state.preferences = std::move(shell.value);
  part.state.recovery_notices = std::move(shell.notices);
  part.state.persistence_read_only = shell.read_only;
  // Whatever state the preferences load answered, the companions apply.
  merge_shell_preference_companions(writer, part.state.preferences);

  auto agents = VZ_TRY(sources.agents(writer));
  part.state.agents = std::move(agents);

  auto rows = VZ_TRY(sources.workspace_rows(writer));
  part.rows = std::move(rows);

  VZ_TRY(transaction.commit());
  return part;
}

}  // namespace

// The inner lambda sets how long the writer is held: its guard is released on return, before the
// steps below. If it fails, the held notices have not been taken yet and stay for a later load.
DbResult<BootstrapState> load_bootstrap(const Database& database, const BootstrapSources& sources) {
  LockedPart part = VZ_TRY([&]() -> DbResult<LockedPart> {
    auto writer = VZ_TRY(database.lock());
    return load_under_writer(*writer, sources);
  }());
  // Notices of rows set aside where no window was asking are told now, once.
  for (const RecoveryNotice& held : database.held_notices().take()) {
    auto& notices = part.state.recovery_notices;
    // A held notice equal to one the preferences load just reported is not added again.
    if (std::find(notices.begin(), notices.end(), held) == notices.end()) notices.push_back(held);
  }
  // Folder checks after the writer is released: a slow or unreachable
  // folder must not hold up other writes.
  part.state.workspaces = into_summaries(std::move(part.rows));
  // The move is needed because a member of a local is not moved implicitly on return.
  return std::move(part.state);
}

// The call inside the lambda passes a `Database`, so it picks the blocking overload with its
// default sources.
boost::asio::awaitable<DbResult<BootstrapState>> load_bootstrap(PersistenceService service) {
  auto body = [](const Database& database) { return load_bootstrap(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
