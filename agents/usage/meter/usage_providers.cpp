/*
 * Turns what the Claude and Codex programs report about plan usage into domain readings. Claude's
 * status line is parsed directly from JSON; Codex is read from the tail of a rollout file when a
 * hook fires, or asked over RPC in a pull. Input that is missing or malformed gives an empty
 * result or a pull failure, and a bad field is dropped without losing its neighbours. A pull guard
 * keeps one claim per account in a shared set, and the last functions resolve program homes,
 * account keys and Claude's configured status line.
 */
#include "agents/usage/meter/usage_providers.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "agents/process/provider_directory.hpp"
#include "agents/provider_accounts/codex_rpc.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "domain/usage/codex_usage.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents::meter {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxSettingsBytes = 1'048'576;
constexpr std::size_t kMaxStatusCommandBytes = 8'192;
constexpr double kMaxSessionCostUsd = 1'000'000'000.0;
// From this size on, a double can no longer tell each whole number from the next.
constexpr double kTokenLimit = 9'007'199'254'740'992.0;  // 2^53

std::optional<double> number(const core::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Finite values are clamped, so 104.2 reads as 100 and -3 as 0. The finite test comes first
// because clamp would let NaN through.
std::optional<double> percent(const core::Json* value) {
  auto read = number(value);
  if (!read || !std::isfinite(*read)) return std::nullopt;
  return std::clamp(*read, 0.0, 100.0);
}

// Either field alone is enough for a context; with neither, there is none.
std::optional<domain::UsageContext> status_context(const core::Json& line) {
  const core::Json* window = core::find_member(line, "context_window");
  if (window == nullptr || !window->is_object()) return std::nullopt;
  domain::UsageContext context;
  context.used_percent = percent(core::find_member(*window, "used_percentage"));
  if (auto size = number(core::find_member(*window, "context_window_size"));
      size && std::isfinite(*size) && *size >= 0) {
    const double whole = std::trunc(*size);
    // A fraction is cut first, so 200000.7 becomes 200000 and 0.4 becomes 0, which counts as no
    // size. The upper bound also keeps the cast to an integer defined.
    if (whole != 0 && whole < kTokenLimit) context.window_tokens = static_cast<std::uint64_t>(whole);
  }
  if (!context.used_percent && !context.window_tokens) return std::nullopt;
  return context;
}

// Ties a member of rate_limits to its window kind and length: 5 × 60 = 300 minutes, 7 × 24 × 60 =
// 10080. Table order is the order of the windows in a reading.
struct StatusWindow {
  std::string_view key;
  domain::UsageWindowKind kind;
  std::uint32_t minutes;
};
constexpr StatusWindow kStatusWindows[] = {
    {"five_hour", domain::UsageWindowKind::FiveHour, 300},
    {"seven_day", domain::UsageWindowKind::Weekly, 10'080},
};

domain::LimitEvidence status_limits(const core::Json& line, bool has_context_percent) {
  const core::Json* limits = core::find_member(line, "rate_limits");
  if (limits == nullptr || !limits->is_object()) {
    // Without a rate_limits object, a context percentage decides the answer: a line with
    // used_percentage 12 gives NoPlanLimits, while one with only a window size gives Unknown.
    if (has_context_percent) return {domain::LimitEvidence::NoPlanLimits{}};
    return {domain::LimitEvidence::Unknown{}};
  }
  domain::UsageLimits read;
  for (const StatusWindow& row : kStatusWindows) {
    const core::Json* window = core::find_member(*limits, row.key);
    if (window == nullptr || !window->is_object()) continue;
    domain::UsageWindow kept;
    kept.kind = row.kind;
    kept.window_minutes = row.minutes;
    kept.used_percent = percent(core::find_member(*window, "used_percentage"));
    kept.resets_at = domain::epoch_ms(core::find_member(*window, "resets_at"));
    // A window needs a percentage or a reset time; its kind and length come from the table and
    // prove nothing about the input.
    if (!kept.used_percent && !kept.resets_at) continue;
    // The percentage is already clamped, so a reported 104 arrives here as 100 and counts as
    // exhausted. A window with only a reset time does not.
    kept.exhausted = kept.used_percent && *kept.used_percent >= 100.0;
    read.windows.push_back(kept);
  }
  // A rate_limits object that yields no window is Unknown, even when the line had a context
  // percentage.
  if (read.windows.empty()) return {domain::LimitEvidence::Unknown{}};
  return {std::move(read)};
}

std::optional<domain::UsageSession> status_session(const core::Json& line) {
  domain::UsageSession session;
  session.cost_is_estimate = true;
  if (const core::Json* cost = core::find_member(line, "cost"); cost != nullptr && cost->is_object()) {
    auto total = number(core::find_member(*cost, "total_cost_usd"));
    // A cost outside the range is dropped, but the model name below can still make a session. The
    // estimate flag set above does not count as content.
    if (total && std::isfinite(*total) && *total >= 0 && *total <= kMaxSessionCostUsd) session.cost_usd = total;
  }
  if (const core::Json* model = core::find_member(line, "model"); model != nullptr && model->is_object()) {
    session.model = domain::bounded_text(core::find_member(*model, "display_name"), 128);
  }
  if (!session.cost_usd && !session.model) return std::nullopt;
  return session;
}

const std::string* text_member(const core::Json& object, std::string_view name) {
  const core::Json* value = core::find_member(object, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool rollout_name(const fs::path& relative, const core::Uuid& session) {
  const std::string name = relative.filename().native();
  if (!core::is_valid_utf8(name)) return false;
  const std::string lowered = lower(name);
  const std::string suffix = "-" + session.to_string() + ".jsonl";
  // The length test stops prefix and suffix from sharing the dash. With a 36-character UUID the
  // suffix is 43 long, so a name needs at least 51 characters: "rollout-" followed directly by the
  // UUID and ".jsonl" has 50 and fails.
  return lowered.starts_with("rollout-") && lowered.size() >= suffix.size() + 8 && lowered.ends_with(suffix);
}

// Compares whole path components, so /a/bc is not inside /a/b, which a plain string prefix test
// would accept. Both paths must already be canonical, as ".." is not resolved here.
bool inside(const fs::path& folder, const fs::path& path) {
  auto it = path.begin();
  for (const auto& part : folder) {
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  // Something must remain after the folder's own parts; the folder itself is not inside.
  return it != path.end();
}

// Opens `relative` beneath the folder without following any symbolic link
// or leaving the folder, so a swap after the checks above gains nothing.
core::UniqueFd open_beneath(const fs::path& folder, const fs::path& relative) {
  core::UniqueFd directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return {};
  open_how how{};
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; read_tail then turns away
  // whatever is not a regular file.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, directory.get(), relative.c_str(), &how, sizeof how);
  // A failed call returns -1, which the caller sees as no file. There is no fallback, so a kernel
  // without openat2 gives no reading.
  return core::UniqueFd(static_cast<int>(fd));
}

// Reads at most the last kCodexRolloutTailBytes bytes and reports the full file size through size,
// so the caller can tell whether the start was cut off.
std::optional<std::string> read_tail(int fd, std::size_t& size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  size = static_cast<std::size_t>(info.st_size);
  const std::size_t wanted = std::min(size, domain::kCodexRolloutTailBytes);
  std::string bytes(wanted, '\0');
  std::size_t have = 0;
  const off_t start = static_cast<off_t>(size - wanted);
  while (have < wanted) {
    const ssize_t got = ::pread(fd, bytes.data() + have, wanted - have, start + static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop with what was read so far. A file that shrank after
    // fstat thus gives a shorter tail, not a failure.
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

// Resolving links gives one folder the same key whichever path leads to it. When it cannot be
// resolved, for instance because it does not exist yet, the path is used as given.
domain::UsageAccountKey canonical_external(domain::AgentEngine agent, const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return domain::UsageAccountKey::external(agent, (error ? path : canonical).native());
}

}  // namespace

// The defaults for a provider without a given source: no reading from a status line or hook, and
// PullNothing, not PullFailure, from a pull.
std::optional<domain::ProviderReading> UsageProvider::status_line(std::string_view) const { return std::nullopt; }

boost::asio::awaitable<std::optional<domain::ProviderReading>> UsageProvider::hook(std::optional<fs::path>,
                                                                                   core::Json) const {
  co_return std::nullopt;
}

boost::asio::awaitable<PullOutcome> UsageProvider::pull(domain::UsageAccountKey) const { co_return PullNothing{}; }

UsageProviderRegistry& UsageProviderRegistry::with(std::shared_ptr<const UsageProvider> provider) {
  // Read before the pointer is moved away, so the provider must not be null. Registering the same
  // agent again replaces the earlier provider.
  const domain::AgentEngine agent = provider->agent();
  providers_.insert_or_assign(agent, std::move(provider));
  return *this;
}

// The registry keeps ownership; the returned pointer is good only while that provider stays
// registered.
const UsageProvider* UsageProviderRegistry::find(domain::AgentEngine agent) const {
  auto found = providers_.find(agent);
  return found == providers_.end() ? nullptr : found->second.get();
}

std::optional<domain::ProviderReading> ClaudeUsageProvider::status_line(std::string_view text) const {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  domain::ProviderReading reading;
  reading.context = status_context(*parsed);
  // Needs the context parsed above. Any JSON object gives a reading, even if its limits are
  // Unknown and the rest is empty.
  reading.limits = status_limits(*parsed, reading.context && reading.context->used_percent);
  reading.session = status_session(*parsed);
  return reading;
}

// Blocks on file access, so the hook runs it on the blocking pool. The path comes from the hook
// body and is accepted only if it is absolute, resolves to inside the sessions folder and is named
// after the given session.
std::optional<domain::ProviderReading> read_rollout_tail(const fs::path& sessions_folder,
                                                         std::string_view transcript_path, std::string_view session_id) {
  auto session = core::Uuid::parse(session_id);
  if (!session || transcript_path.empty() || transcript_path.front() != '/') return std::nullopt;
  std::error_code error;
  const fs::path folder = fs::canonical(sessions_folder, error);
  if (error) return std::nullopt;
  const fs::path transcript = fs::canonical(fs::path(transcript_path), error);
  if (error || !inside(folder, transcript)) return std::nullopt;
  // Both sides are canonical, so this path holds no links or "..", as open_beneath demands.
  const fs::path relative = transcript.lexically_relative(folder);
  if (!rollout_name(relative, *session)) return std::nullopt;
  core::UniqueFd file = open_beneath(folder, relative);
  if (!file) return std::nullopt;
  std::size_t size = 0;
  auto tail = read_tail(file.get(), size);
  if (!tail) return std::nullopt;
  // The flag says the tail may start in the middle of a line. A file of exactly the limit is
  // whole, so it is not set.
  return domain::parse_codex_rollout_tail(*tail, size > domain::kCodexRolloutTailBytes);
}

boost::asio::awaitable<std::optional<domain::ProviderReading>> CodexUsageProvider::hook(
    std::optional<fs::path> sessions_folder, core::Json body) const {
  const std::string* event = text_member(body, "hook_event_name");
  if (event == nullptr || (*event != "SessionStart" && *event != "Stop") || !sessions_folder) co_return std::nullopt;
  const std::string* transcript = text_member(body, "transcript_path");
  const std::string* session = text_member(body, "session_id");
  if (transcript == nullptr || session == nullptr) co_return std::nullopt;
  // The job takes its own copies, since the text pointers refer into body, which belongs to this
  // coroutine.
  auto reading = core::run_blocking(*blocking_, [folder = *sessions_folder, path = *transcript, id = *session] {
    return read_rollout_tail(folder, path, id);
  });
  auto read = co_await std::move(reading);
  // Tells whether the job itself ran through; the value inside can still be an empty reading.
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

// Opens a short-lived Rpc on the account's home, asks once for the rate limits and closes it. A
// managed account's home comes from the account store; an external one must be this provider's own
// Codex home.
boost::asio::awaitable<PullOutcome> CodexUsageProvider::pull(domain::UsageAccountKey account) const {
  if (!pull_.accounts || account.agent() != domain::AgentEngine::Codex) co_return PullFailure{};
  const provider_accounts::CodexRpcContext context{
      .backend = pull_.backend ? pull_.backend() : nullptr, .clock = pull_.clock, .ends = pull_.ends};
  std::expected<provider_accounts::Rpc, provider_accounts::AccountError> opened = provider_accounts::Rpc{};
  if (const auto* managed = std::get_if<domain::UsageAccountKey::Managed>(&account.value)) {
    auto finding = pull_.accounts->on_store<CodexHome>(
        [id = managed->id](provider_accounts::RegistryStore& store) { return store.connected_home(id); });
    auto home = co_await std::move(finding);
    if (!home) co_return PullFailure{};
    auto opening = provider_accounts::Rpc::open(context, *home);
    opened = co_await std::move(opening);
  } else {
    // The key is worked out anew from the configured home, so an external account for another
    // folder is refused.
    if (account != codex::external_key(codex_home_)) co_return PullFailure{};
    // Codex makes its home when it first runs.
    std::error_code error;
    // Looks at the path without following a link, so a dangling link is not reported as PullNoHome
    // and goes on to the steps below.
    if (fs::symlink_status(codex_home_, error).type() == fs::file_type::not_found) co_return PullNoHome{};
    auto folder = ProviderWorkingDirectory::try_from_backend_path(codex_home_);
    if (!folder) co_return PullFailure{};
    auto opening = provider_accounts::Rpc::open_in(context, std::move(*folder));
    opened = co_await std::move(opening);
  }
  if (!opened) co_return PullFailure{};
  auto asking = opened->request("account/rateLimits/read", core::Json::object());
  auto answer = co_await std::move(asking);
  *opened = provider_accounts::Rpc{};  // ends the app-server
  // Checked only after the Rpc has been replaced, so a failed request ends the app-server too.
  if (!answer) co_return PullFailure{};
  // An object without a usable window says the account has no plan limits.
  const std::int64_t now = pull_.clock ? pull_.clock->now_unix_ms() : 0;
  auto evidence = domain::parse_codex_app_server_limits(*answer, now);
  if (!evidence) co_return PullNothing{};
  co_return std::move(*evidence);
}

std::unique_ptr<UsagePullGuard> UsagePullGuard::try_claim(std::shared_ptr<InFlight> in_flight,
                                                          const domain::UsageAccountKey& account) {
  // The account's JSON text is its identity in the set, and the guard keeps the same text to erase
  // it later.
  std::string key = domain::to_json(account).dump();
  {
    std::lock_guard lock(in_flight->mutex);
    // A failed insert means another guard holds this account; null tells the caller not to start a
    // second pull.
    if (!in_flight->accounts.insert(key).second) return nullptr;
  }
  return std::unique_ptr<UsagePullGuard>(new UsagePullGuard(std::move(in_flight), std::move(key)));
}

// Frees the account for the next claim, so the guard must live as long as the pull it covers.
UsagePullGuard::~UsagePullGuard() {
  std::lock_guard lock(in_flight_->mutex);
  in_flight_->accounts.erase(account_);
}

fs::path user_program_home(const std::optional<std::string>& setting, const fs::path& home, std::string_view fallback) {
  // An empty setting counts as unset. Any other value is used as it stands, not joined to home.
  if (setting && !setting->empty()) return *setting;
  return home / fallback;
}

domain::UsageAccountKey codex::external_key(const fs::path& path) {
  return canonical_external(domain::AgentEngine::Codex, path);
}

domain::UsageAccountKey claude::external_key(const fs::path& path) {
  return canonical_external(domain::AgentEngine::ClaudeCode, path);
}

std::optional<core::Json> claude::read_status_line_key(const fs::path& path) {
  // read_bounded refuses anything but a regular file; a link to one is
  // followed here, as a settings file may well be one.
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  if (error || !fs::is_regular_file(target, error)) return std::nullopt;
  auto text = core::read_bounded(target, kMaxSettingsBytes);
  if (!text) return std::nullopt;
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json* line = core::find_member(*parsed, "statusLine");
  // An explicit null counts as no status line, so a project file with one does not hide the user's
  // setting.
  if (line == nullptr || line->is_null()) return std::nullopt;
  return *line;
}

// Project settings win over the user's: any non-null statusLine there gives ProjectDefined,
// whatever its shape. Only the user's own entry is checked and returned as a command.
std::optional<claude::BuilderStatusLine> claude::resolve_builder_status_line(const fs::path& claude_home,
                                                                             const std::optional<fs::path>& project) {
  if (project) {
    for (const char* name : {"settings.local.json", "settings.json"}) {
      if (read_status_line_key(*project / ".claude" / name)) return ProjectDefined{};
    }
  }
  auto line = read_status_line_key(claude_home / "settings.json");
  if (!line || !line->is_object()) return std::nullopt;
  const std::string* type = text_member(*line, "type");
  const std::string* command = text_member(*line, "command");
  if (type == nullptr || *type != "command" || command == nullptr) return std::nullopt;
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::string_view trimmed = *command;
  // For text that is all blanks the search gives npos, and min turns that into the full size,
  // leaving an empty view.
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(kSpace), trimmed.size()));
  // In "ls \n" the last non-blank is at 1, so 4 - 2 = 2 characters go. On an empty view npos + 1
  // wraps to 0 and nothing is removed.
  trimmed.remove_suffix(trimmed.size() - std::min(trimmed.find_last_not_of(kSpace) + 1, trimmed.size()));
  // The size limit applies after trimming. An embedded NUL is refused because a C string would end
  // there.
  if (trimmed.empty() || trimmed.size() > kMaxStatusCommandBytes || trimmed.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  StatusLineCommand found;
  found.command = std::string(trimmed);
  found.padding = status_line_padding(*line);
  return found;
}

std::optional<std::uint16_t> claude::status_line_padding(const core::Json& line) {
  const core::Json* padding = core::find_member(line, "padding");
  // The unsigned test rejects -1 and 2.0, and the bound keeps the cast to 16 bits from wrapping:
  // 65536 would become 0.
  if (padding == nullptr || !padding->is_number_unsigned() || padding->get<std::uint64_t>() > 65'535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(padding->get<std::uint64_t>());
}

}  // namespace vz::agents::meter
