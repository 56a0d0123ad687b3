/*
 * Connects Windows share paths, Linux paths and WSL distributions, and starts shells inside a
 * distribution. wsl_location and share_path translate between the two path forms, while
 * WslAgentReport builds the command lines for agents. WslAgentCatalog keeps the distribution list
 * and one report per distribution behind two locks: the probe lock lets one probe run at a time,
 * and the cache lock guards the stored values. Code that needs both takes the probe lock first.
 * spawn_wsl_shell resolves the placement's distribution through the catalog before it asks the
 * backend to launch.
 */
#include "agents/launch/wsl_placement.hpp"

#include <algorithm>
#include <cstdlib>

#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

constexpr std::size_t kMaxDistributionBytes = 256;
constexpr std::size_t kMaxLinuxPathBytes = 4'096;

// Changes the letters A to Z and leaves other bytes alone, so UTF-8 text stays valid and the
// result does not depend on the locale.
std::string ascii_lower_text(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower_text(a) == ascii_lower_text(b);
}

// Keeps empty pieces, and empty text gives one empty piece, so the result always has a first
// element. The pieces are views into the argument, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// An empty TMPDIR counts as unset.
std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}

}  // namespace

// Hyphens are allowed inside the name but not at its start. Spaces and non-ASCII letters are
// refused too.
bool valid_distribution_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxDistributionBytes || name.front() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<WslLocation> wsl_location(std::string_view path) {
  if (!core::is_valid_utf8(path) || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(path);
  // Both separators are accepted: "//wsl.localhost/Ubuntu/home/me" gives the distribution "Ubuntu"
  // and the Linux path "/home/me".
  std::ranges::replace(text, '/', '\\');
  std::string_view rest = text;
  // The long form of a share path has an eight-character prefix, matched in either case. It must
  // be tested first, because it also starts with the two backslashes of the short form.
  if (ascii_lower_text(rest.substr(0, 8)) == "\\\\?\\unc\\") {
    rest.remove_prefix(8);
  } else if (rest.starts_with("\\\\")) {
    rest.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  const auto pieces = split_on(rest, '\\');
  const std::string server = ascii_lower_text(pieces[0]);
  if (server != "wsl$" && server != "wsl.localhost") return std::nullopt;
  if (pieces.size() < 2 || !valid_distribution_name(pieces[1])) return std::nullopt;
  std::string linux_path;
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    const std::string_view component = pieces[i];
    // Skipping empty pieces makes doubled and trailing separators harmless. A path that names just
    // the distribution leaves nothing here and becomes "/" below.
    if (component.empty()) continue;
    if (component == "." || component == ".." || core::has_control(component)) return std::nullopt;
    linux_path += '/';
    linux_path += component;
  }
  if (linux_path.empty()) linux_path = "/";
  if (linux_path.size() > kMaxLinuxPathBytes) return std::nullopt;
  return WslLocation{std::string(pieces[1]), std::move(linux_path)};
}

// The reverse of wsl_location: "/home/me" in "Ubuntu" becomes "\\wsl$\Ubuntu\home\me". A Linux
// name may contain a backslash, but in a share path it would split the name in two, so such paths
// are refused.
std::optional<std::string> WslAgentReport::share_path(std::string_view linux_path) const {
  if (linux_path.empty() || linux_path.size() > kMaxLinuxPathBytes || !linux_path.starts_with('/') ||
      !core::is_valid_utf8(linux_path) || core::has_control(linux_path) ||
      linux_path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string share = "\\\\wsl$\\" + distribution;
  for (std::string_view component : split_on(linux_path, '/')) {
    if (component.empty()) continue;
    if (component == "." || component == "..") return std::nullopt;
    share += '\\';
    share += component;
  }
  return share;
}

std::optional<std::pair<std::string, std::vector<std::string>>> WslAgentReport::agent_command(
    domain::AgentEngine engine, std::vector<std::string> extra) const {
  auto found = std::ranges::find_if(agents, [engine](const auto& agent) { return agent.first == engine; });
  if (found == agents.end()) return std::nullopt;
  std::vector<std::string> arguments;
  // env takes leading NAME=value arguments as variables and runs the first other argument as the
  // program, so PATH has to come before the agent's own path. With an empty path the entry is left
  // out and the inherited PATH applies.
  if (!path.empty()) arguments.push_back("PATH=" + path);
  arguments.push_back(found->second);
  for (std::string& argument : extra) arguments.push_back(std::move(argument));
  return std::pair{std::string("/usr/bin/env"), std::move(arguments)};
}

// Wraps the agent command in a small shell script that adds the settings file at run time. The
// script unsets the variable, so the agent does not inherit it, and adds --settings after the
// other arguments if the file is readable. Otherwise the agent starts without it. The argument
// after the script text becomes $0, so "$@" starts at the real command. exec replaces the shell
// with the agent.
std::optional<std::pair<std::string, std::vector<std::string>>> WslAgentReport::claude_command_with_settings() const {
  auto command = agent_command(domain::AgentEngine::ClaudeCode);
  if (!command) return std::nullopt;
  std::vector<std::string> arguments = {
      "-c",
      "s=$VELMORA_AGENT_SETTINGS\nunset VELMORA_AGENT_SETTINGS\n"
      "if [ -n \"$s\" ] && [ -r \"$s\" ]; then exec \"$@\" --settings \"$s\"; fi\nexec \"$@\"\n",
      "velmora-agent", command->first};
  for (std::string& argument : command->second) arguments.push_back(std::move(argument));
  return std::pair{std::string("/bin/sh"), std::move(arguments)};
}

boost::asio::awaitable<std::expected<std::shared_ptr<const std::vector<std::string>>, core::PlatformError>>
WslAgentCatalog::distributions() {
  {
    // The inner block releases the lock before the backend is asked, so a slow listing does not
    // hold up readers of the cache. Two callers that both find it empty may each list, and the
    // later result is kept.
    auto locking = cache_lock_.lock();
    core::AsyncMutex::Guard locked = co_await std::move(locking);
    if (distributions_) co_return distributions_;
  }
  auto listing = backend_->distributions();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(*listed));
  auto locking = cache_lock_.lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  distributions_ = shared;
  co_return shared;
}

// Gives the name as the installation spells it, so "ubuntu" returns "Ubuntu" when that is
// installed. A malformed name is refused before the backend is involved, with the same error as
// one that is not installed.
boost::asio::awaitable<std::expected<std::string, core::PlatformError>> WslAgentCatalog::installed_name(
    std::string name) {
  if (!valid_distribution_name(name)) co_return std::unexpected(core::PlatformError::InvalidRequest);
  auto listing = distributions();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  for (const std::string& installed : **listed) {
    if (equal_ignoring_ascii_case(installed, name)) co_return installed;
  }
  co_return std::unexpected(core::PlatformError::InvalidRequest);
}

boost::asio::awaitable<std::expected<std::shared_ptr<const WslAgentReport>, core::PlatformError>>
WslAgentCatalog::report(std::string name) {
  auto resolving = installed_name(std::move(name));
  auto installed = co_await std::move(resolving);
  if (!installed) co_return std::unexpected(installed.error());
  // Made from the installed name in lower case, so different spellings of a distribution share one
  // cache entry.
  const std::string key = ascii_lower_text(*installed);
  // The lambda is a coroutine that reads its captures after it resumes, so the lambda and key must
  // outlive each awaited call. As locals of this coroutine they do.
  auto look = [this, &key]() -> boost::asio::awaitable<std::shared_ptr<const WslAgentReport>> {
    auto locking = cache_lock_.lock();
    core::AsyncMutex::Guard locked = co_await std::move(locking);
    auto found = reports_.find(key);
    co_return found == reports_.end() ? nullptr : found->second;
  };
  if (auto cached = co_await look()) co_return cached;
  auto probing_lock = probe_lock_.lock();
  core::AsyncMutex::Guard probing = co_await std::move(probing_lock);
  // Another caller may have stored the report while this one waited for the probe lock. Without
  // this second look, each waiting caller would probe again.
  if (auto cached = co_await look()) co_return cached;
  // The backend of this platform has no agent probe: an empty report, noted.
  auto probe = backend_->probe_agents();
  auto probed = co_await std::move(probe);
  if (!probed) core::log_warn("wsl.agent_probe_failed", {{"distribution", *installed}});
  auto report = std::make_shared<const WslAgentReport>(WslAgentReport{*installed, {}, {}, std::nullopt});
  auto locking = cache_lock_.lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  reports_[key] = report;
  co_return report;
}

// Taking the probe lock first waits for a running probe to store its report, which is then cleared
// with the rest. The order matches report, so the two cannot deadlock.
boost::asio::awaitable<void> WslAgentCatalog::invalidate() {
  auto probing_lock = probe_lock_.lock();
  core::AsyncMutex::Guard probing = co_await std::move(probing_lock);
  auto locking = cache_lock_.lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  distributions_.reset();
  reports_.clear();
}

// A root on a WSL share decides its own distribution, even when another is passed in. The host
// side then starts in the temporary folder and the Linux path goes along separately. Any other
// root needs the given distribution and is itself the host directory. With neither, there is no
// placement.
std::optional<WslPlacement> WslPlacement::for_root(const std::filesystem::path& root,
                                                   const std::optional<std::string>& distribution) {
  if (auto location = wsl_location(root.native())) {
    return WslPlacement{std::move(location->distribution), temporary_folder(), std::move(location->linux_path)};
  }
  if (distribution) return WslPlacement{*distribution, root, std::nullopt};
  return std::nullopt;
}

WslPlacement WslPlacement::drive(std::string distribution, std::filesystem::path root) {
  return WslPlacement{std::move(distribution), std::move(root), std::nullopt};
}

// The catalog and the backend are held by reference across suspensions, so both must outlive the
// returned awaitable. The placement is taken by value, which lets its parts be moved into the
// launch.
boost::asio::awaitable<platform::SessionResult> spawn_wsl_shell(WslAgentCatalog& catalog, platform::WslBackend& backend,
                                                                WslPlacement placement, std::uint16_t columns,
                                                                std::uint16_t rows) {
  auto resolving = catalog.installed_name(placement.distribution);
  auto installed = co_await std::move(resolving);
  // An unknown distribution or a failed listing ends here, before anything is launched.
  if (!installed) co_return std::unexpected(installed.error());
  platform::WslLaunch launch{.distribution = std::move(*installed),
                             .arguments = {},
                             .working_directory = placement.host_directory.native(),
                             .environment = {},
                             .program = std::nullopt,
                             .distribution_directory = std::move(placement.wsl_directory),
                             .columns = columns,
                             .rows = rows};
  co_return co_await backend.launch(std::move(launch));
}

}  // namespace vz::agents
