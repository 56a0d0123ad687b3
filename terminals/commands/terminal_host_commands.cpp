#include "terminals/commands/terminal_host_commands.hpp"

#include <sys/stat.h>
#include <string_view>

#include "libs/core/blocking_pool.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/pty_host/history_writer.hpp"
#include "libs/pty_host/host_files.hpp"
#include "persistence/terminal_host_preferences.hpp"
#include "terminals/commands/terminal_host_sessions.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/workspace_roots.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

namespace {

constexpr domain::CommandError kUnsupportedSchema{"unsupported_schema",
                                                  "This state was written by a newer Velmora build."};
constexpr domain::CommandError kNotConfirmed{"invalid_request", "Confirm this action first."};
constexpr domain::CommandError kInvalidTerminal{"invalid_request", "The terminal is invalid."};
constexpr domain::CommandError kSessionEnded{"terminal_session_not_found", "That terminal already ended."};
constexpr domain::CommandError kHostUnavailable{"terminal_host_unavailable",
                                                "The terminal host didn't answer. Try again in a moment."};

namespace codec = core::codec;

// Each request is an object of exactly its members or an array of their
// values in member order.
constexpr codec::Policy kRequestPolicy{.positional = codec::Positional::Allowed};

constexpr auto kReadRequest = codec::record<TerminalHostReadRequest>(
    "TerminalHostReadRequest", kRequestPolicy, codec::field("schemaVersion", &TerminalHostReadRequest::schema_version));
constexpr auto kConfirmedRequest = codec::record<TerminalHostConfirmedRequest>(
    "TerminalHostConfirmedRequest", kRequestPolicy,
    codec::field("schemaVersion", &TerminalHostConfirmedRequest::schema_version),
    codec::field("confirmedByBuilder", &TerminalHostConfirmedRequest::confirmed_by_builder));
constexpr auto kKillRequest = codec::record<TerminalHostSessionKillRequest>(
    "TerminalHostSessionKillRequest", kRequestPolicy,
    codec::field("schemaVersion", &TerminalHostSessionKillRequest::schema_version),
    codec::field("sessionId", &TerminalHostSessionKillRequest::session_id),
    codec::field("confirmedByBuilder", &TerminalHostSessionKillRequest::confirmed_by_builder));
constexpr auto kSwitchRequest =
    codec::record<TerminalHostSwitchRequest>("TerminalHostSwitchRequest", kRequestPolicy,
                                             codec::field("schemaVersion", &TerminalHostSwitchRequest::schema_version),
                                             codec::field("enabled", &TerminalHostSwitchRequest::enabled));

constexpr auto kClearedScrollback = codec::record<ClearedHostScrollback>(
    "ClearedHostScrollback", codec::field("schemaVersion", &ClearedHostScrollback::schema_version),
    codec::field("cleared", &ClearedHostScrollback::cleared));

std::string_view mode_name(SupervisorStatus::Mode mode) {
  switch (mode) {
    case SupervisorStatus::Mode::NotStarted:
      return "notStarted";
    case SupervisorStatus::Mode::Host:
      return "host";
    case SupervisorStatus::Mode::InProcess:
      return "inProcess";
    case SupervisorStatus::Mode::Disabled:
      return "disabled";
  }
  return "notStarted";
}

core::Json status_json(const SupervisorStatus& status) {
  core::Json out = core::Json::object();
  out["mode"] = std::string(mode_name(status.mode));
  if (status.mode == SupervisorStatus::Mode::Host) {
    out["pid"] = status.host.pid;
    out["appVersion"] = status.host.app_version;
    out["startedAtUnixMs"] = status.host.started_at_ms;
    out["sessions"] = status.host.sessions;
    out["liveSessions"] = status.host.live_sessions;
    out["persistence"] = status.host.persistence;
    out["mayDieWithApp"] = status.may_die_with_app;
    out["draining"] = status.draining;
  } else if (status.mode == SupervisorStatus::Mode::InProcess) {
    out["reason"] = std::string(to_json_name(status.reason));
  }
  return out;
}

// The host's not_found, or anything else.
domain::CommandFailure host_failure(const pty::ClientError& error) {
  if (error.kind == pty::ClientErrorKind::Host && error.host && error.host->code == pty::ErrorCode::NotFound) {
    return kSessionEnded;
  }
  return kHostUnavailable;
}

asio::awaitable<TerminalHostReply> reply_with_status(const persistence::PersistenceService& persistence,
                                                     HostSupervisor& supervisor, const HostGate& gate) {
  auto viewing = status_view(persistence, supervisor, gate);
  auto view = co_await std::move(viewing);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return to_json(*view);
}

// A session folder made at or after `listed_at` may belong to a session
// the list did not know yet.
bool started_since(const std::filesystem::path& folder, const core::Uuid& id, std::int64_t listed_at) {
  if (auto meta = pty::read_meta(folder); meta && meta->session_id == id) {
    return static_cast<std::int64_t>(meta->started_at) >= listed_at;
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return true;
  const std::int64_t changed_ms =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
  return changed_ms >= listed_at;
}

}  // namespace

const core::codec::Described<ClearedHostScrollback>& describe(std::type_identity<ClearedHostScrollback>) {
  return codec::described<kClearedScrollback>();
}

const core::codec::Described<TerminalHostReadRequest>& describe(std::type_identity<TerminalHostReadRequest>) {
  return codec::described<kReadRequest>();
}

const core::codec::Described<TerminalHostConfirmedRequest>& describe(std::type_identity<TerminalHostConfirmedRequest>) {
  return codec::described<kConfirmedRequest>();
}

const core::codec::Described<TerminalHostSessionKillRequest>& describe(
    std::type_identity<TerminalHostSessionKillRequest>) {
  return codec::described<kKillRequest>();
}

const core::codec::Described<TerminalHostSwitchRequest>& describe(std::type_identity<TerminalHostSwitchRequest>) {
  return codec::described<kSwitchRequest>();
}

core::Json to_json(const TerminalHostStatusView& view) {
  core::Json gate = core::Json::object();
  gate["enabled"] = view.gate.enabled;
  gate["reason"] = std::string(to_json_name(view.gate.reason));
  gate["keepAgentsRunning"] = view.gate.builder_setting ? core::Json(*view.gate.builder_setting) : core::Json(nullptr);
  gate["platformDefault"] = view.gate.platform_default;
  core::Json out = core::Json::object();
  out["schemaVersion"] = 1;
  out["status"] = status_json(view.status);
  out["saveScrollback"] = view.save_scrollback;
  out["gate"] = std::move(gate);
  return out;
}

asio::awaitable<std::expected<TerminalHostStatusView, domain::CommandFailure>> status_view(
    persistence::PersistenceService persistence, HostSupervisor& supervisor, const HostGate& gate) {
  auto loading = persistence::load_terminal_host_preferences(persistence);
  auto preferences = co_await std::move(loading);
  if (!preferences) co_return std::unexpected(domain::CommandFailure(preferences.error()));
  auto asking = supervisor.status();
  SupervisorStatus status = co_await std::move(asking);
  co_return TerminalHostStatusView{
      .status = std::move(status), .save_scrollback = preferences->save_scrollback, .gate = gate.view()};
}

std::uint32_t clear_saved_scrollback(const std::filesystem::path& sessions_folder, const std::set<core::Uuid>& live,
                                     std::int64_t listed_at_unix_ms) {
  std::error_code error;
  std::filesystem::directory_iterator entries(sessions_folder, error);
  if (error) return 0;
  std::uint32_t cleared = 0;
  for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries); it.increment(error)) {
    if (error) break;
    const auto id = core::Uuid::parse(it->path().filename().string());
    if (!id) continue;
    std::error_code kind_error;
    const auto status = std::filesystem::symlink_status(it->path(), kind_error);
    if (kind_error || !std::filesystem::is_directory(status)) continue;
    if (live.contains(*id) || started_since(it->path(), *id, listed_at_unix_ms)) continue;
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
    if (!removed && cleared < UINT32_MAX) ++cleared;
  }
  return cleared;
}

asio::awaitable<TerminalHostReply> terminal_host_status(std::shared_ptr<persistence::PersistenceService> persistence,
                                                        std::shared_ptr<HostSupervisor> supervisor,
                                                        std::shared_ptr<HostGate> gate,
                                                        TerminalHostReadRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(kUnsupportedSchema);
  co_return co_await reply_with_status(*persistence, *supervisor, *gate);
}

asio::awaitable<std::expected<HostSessionList, domain::CommandFailure>> terminal_host_sessions_list(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<WorkspaceRoots> roots, std::shared_ptr<TerminalHostFolder> folder,
    std::shared_ptr<core::BlockingPool> blocking, TerminalHostReadRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(kUnsupportedSchema);
  auto listing = supervisor->list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(host_failure(listed.error()));
  auto viewing = terminal_host_session_views(HostSessionSources{.persistence = *persistence,
                                                                .workspace_roots = roots.get(),
                                                                .host_folder = folder->path,
                                                                .blocking = *blocking},
                                             std::move(*listed));
  co_return co_await std::move(viewing);
}

asio::awaitable<std::expected<void, domain::CommandFailure>> terminal_host_session_kill(
    std::shared_ptr<HostSupervisor> supervisor, TerminalHostSessionKillRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(kUnsupportedSchema);
  if (!request.confirmed_by_builder) co_return std::unexpected(kNotConfirmed);
  if (request.session_id.is_nil()) co_return std::unexpected(kInvalidTerminal);
  auto killing = supervisor->kill(request.session_id);
  auto killed = co_await std::move(killing);
  if (!killed) co_return std::unexpected(host_failure(killed.error()));
  co_return std::expected<void, domain::CommandFailure>{};
}

asio::awaitable<TerminalHostReply> terminal_host_restart(std::shared_ptr<persistence::PersistenceService> persistence,
                                                         std::shared_ptr<HostSupervisor> supervisor,
                                                         std::shared_ptr<HostGate> gate,
                                                         TerminalHostConfirmedRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(kUnsupportedSchema);
  if (!request.confirmed_by_builder) co_return std::unexpected(kNotConfirmed);
  co_await supervisor->restart();
  co_return co_await reply_with_status(*persistence, *supervisor, *gate);
}

asio::awaitable<TerminalHostReply> terminal_host_set_persistence(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<HostGate> gate, TerminalHostSwitchRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(kUnsupportedSchema);
  auto saving = persistence::save_terminal_host_preference(
      *persistence, persistence::TerminalHostPreference::SaveScrollback, request.enabled);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(domain::CommandFailure(saved.error()));
  auto telling = supervisor->set_persistence(request.enabled);
  if (auto told = co_await std::move(telling); !told) co_return std::unexpected(host_failure(told.error()));
  co_return co_await reply_with_status(*persistence, *supervisor, *gate);
}

asio::awaitable<TerminalHostReply> terminal_host_set_keep_agents_running(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<HostGate> gate, std::shared_ptr<TerminalHostPath> host_path, TerminalHostSwitchRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(kUnsupportedSchema);
  auto saving = persistence::save_terminal_host_preference(
      *persistence, persistence::TerminalHostPreference::KeepAgentsRunning, request.enabled);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(domain::CommandFailure(saved.error()));
  gate->set_builder_setting(request.enabled);
  if (request.enabled && host_path->open) host_path->open();
  (void)co_await supervisor->drain_if_idle();
  co_return co_await reply_with_status(*persistence, *supervisor, *gate);
}

asio::awaitable<std::expected<ClearedHostScrollback, domain::CommandFailure>> terminal_host_clear_scrollback(
    std::shared_ptr<HostSupervisor> supervisor, std::shared_ptr<TerminalHostFolder> folder,
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<core::BlockingPool> blocking,
    TerminalHostConfirmedRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(kUnsupportedSchema);
  if (!request.confirmed_by_builder) co_return std::unexpected(kNotConfirmed);
  const std::int64_t listed_at = clock->now_unix_ms();
  auto listing = supervisor->list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(host_failure(listed.error()));
  std::set<core::Uuid> live;
  for (const auto& session : *listed) {
    if (session.alive) live.insert(session.session_id);
  }
  auto clearing =
      core::run_blocking(*blocking, [sessions = pty::HostPaths(folder->path).sessions(), live = std::move(live),
                                     listed_at] { return clear_saved_scrollback(sessions, live, listed_at); });
  auto cleared = co_await std::move(clearing);
  co_return ClearedHostScrollback{.cleared = cleared ? *cleared : 0u};
}

}  // namespace vz::terminals
