#include "terminals/commands/terminal_host_commands.hpp"

#include <sys/stat.h>
#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/host_files.hpp"
#include "persistence/terminals/terminal_host_preferences.hpp"
#include "terminals/commands/terminal_host_sessions.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/workspace_roots.hpp"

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

// The status as the page reads it: one record per mode, told apart by
// "mode".
struct NotStartedMode {};
struct HostMode {
  std::int32_t pid = 0;
  std::string app_version;
  std::uint64_t started_at_unix_ms = 0;
  std::uint32_t sessions = 0;
  std::uint32_t live_sessions = 0;
  bool persistence = true;
  bool may_die_with_app = false;
  bool draining = false;
};
struct InProcessMode {
  UnavailableReason reason = UnavailableReason::Missing;
};
struct DisabledMode {};
using ModeView = std::variant<NotStartedMode, HostMode, InProcessMode, DisabledMode>;

constexpr std::pair<UnavailableReason, std::string_view> kUnavailableReasonNames[] = {
    {UnavailableReason::Missing, "missing"},
    {UnavailableReason::SpawnFailed, "spawnFailed"},
    {UnavailableReason::ConnectFailed, "connectFailed"},
    {UnavailableReason::Storage, "storage"},
    {UnavailableReason::Disabled, "disabled"},
};
constexpr std::pair<GateReason, std::string_view> kGateReasonNames[] = {
    {GateReason::PlatformDefault, "platformDefault"},
    {GateReason::BuilderSetting, "builderSetting"},
    {GateReason::TurnedOffRemotely, "turnedOffRemotely"},
};

constexpr auto kNotStartedMode = codec::record<NotStartedMode>("HostNotStarted");
constexpr auto kHostMode = codec::record<HostMode>(
    "HostRunning", codec::field("pid", &HostMode::pid), codec::field("appVersion", &HostMode::app_version),
    codec::field("startedAtUnixMs", &HostMode::started_at_unix_ms), codec::field("sessions", &HostMode::sessions),
    codec::field("liveSessions", &HostMode::live_sessions), codec::field("persistence", &HostMode::persistence),
    codec::field("mayDieWithApp", &HostMode::may_die_with_app), codec::field("draining", &HostMode::draining));
constexpr auto kInProcessMode = codec::record<InProcessMode>(
    "HostInProcess", codec::field("reason", &InProcessMode::reason, codec::enumeration(kUnavailableReasonNames)));
constexpr auto kDisabledMode = codec::record<DisabledMode>("HostDisabled");
constexpr std::array<std::string_view, 4> kModeNames{"notStarted", "host", "inProcess", "disabled"};
constexpr auto kModeView = codec::internal<ModeView>("HostStatus", "mode", kModeNames, kNotStartedMode, kHostMode,
                                                     kInProcessMode, kDisabledMode);

ModeView mode_view(const SupervisorStatus& status) {
  switch (status.mode) {
    case SupervisorStatus::Mode::NotStarted:
      return NotStartedMode{};
    case SupervisorStatus::Mode::Host:
      return HostMode{.pid = status.host.pid,
                      .app_version = status.host.app_version,
                      .started_at_unix_ms = status.host.started_at_ms,
                      .sessions = status.host.sessions,
                      .live_sessions = status.host.live_sessions,
                      .persistence = status.host.persistence,
                      .may_die_with_app = status.may_die_with_app,
                      .draining = status.draining};
    case SupervisorStatus::Mode::InProcess:
      return InProcessMode{.reason = status.reason};
    case SupervisorStatus::Mode::Disabled:
      return DisabledMode{};
  }
  return NotStartedMode{};
}

SupervisorStatus supervisor_status(const ModeView& view) {
  SupervisorStatus out;
  if (const auto* host = std::get_if<HostMode>(&view)) {
    out.mode = SupervisorStatus::Mode::Host;
    out.host.pid = host->pid;
    out.host.app_version = host->app_version;
    out.host.started_at_ms = host->started_at_unix_ms;
    out.host.sessions = host->sessions;
    out.host.live_sessions = host->live_sessions;
    out.host.persistence = host->persistence;
    out.may_die_with_app = host->may_die_with_app;
    out.draining = host->draining;
  } else if (const auto* in_process = std::get_if<InProcessMode>(&view)) {
    out.mode = SupervisorStatus::Mode::InProcess;
    out.reason = in_process->reason;
  } else if (std::holds_alternative<DisabledMode>(view)) {
    out.mode = SupervisorStatus::Mode::Disabled;
  }
  return out;
}

// The supervisor's status through its page form.
struct SupervisorStatusCodec {
  using value_type = SupervisorStatus;
  std::expected<SupervisorStatus, core::JsonError> read(const core::Json& value, const std::string& path) const {
    auto view = VZ_TRY(kModeView.read(value, path));
    return supervisor_status(view);
  }
  core::Json write(const SupervisorStatus& status) const { return kModeView.write(mode_view(status)); }
  void typescript(codec::TypeScript& ts) const { kModeView.typescript(ts); }
};

constexpr auto kGateView =
    codec::record<GateView>("HostGateView", codec::field("enabled", &GateView::enabled),
                            codec::field("reason", &GateView::reason, codec::enumeration(kGateReasonNames)),
                            codec::field("keepAgentsRunning", &GateView::builder_setting),
                            codec::field("platformDefault", &GateView::platform_default));

constexpr auto kStatusView = codec::record<TerminalHostStatusView>(
    "TerminalHostStatusView", codec::field("schemaVersion", &TerminalHostStatusView::schema_version),
    codec::field("status", &TerminalHostStatusView::status, SupervisorStatusCodec{}),
    codec::field("saveScrollback", &TerminalHostStatusView::save_scrollback),
    codec::field("gate", &TerminalHostStatusView::gate, codec::nested(kGateView)));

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
  co_return co_await std::move(viewing);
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

VZ_DESCRIBE(kClearedScrollback)

VZ_DESCRIBE(kReadRequest)

VZ_DESCRIBE(kConfirmedRequest)

VZ_DESCRIBE(kKillRequest)

VZ_DESCRIBE(kSwitchRequest)

VZ_DESCRIBE(kStatusView)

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
