#pragma once

// The updater that asks the release feed whether a newer release exists:
// the `UpdaterShell` contract, the feed's reader and the HTTPS updater over
// the platform's client.
//
// The feed is a JSON object: `version` (or `name`), optional `notes` and
// `pub_date`, and either `platforms` keyed by target string, each entry
// with `url` and `signature`, or `url` and `signature` at the top. A feed
// without an entry for this build's target is no release; an entry without
// `signature` is its own failure, so that an unsigned release is told apart
// from a broken feed. A feed version not greater than the running one is
// no update.
//
// `check` may be called from any task; the HTTPS updater runs its exchange
// on the transport's blocking pool. `install` hands a verified installer to
// the installer of this build's kind (update_installer.hpp); it blocks, so
// it is called on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/network/http_transport.hpp"
#include "updates/update_installer.hpp"

namespace vz::updates {

// What the updater read from the feed, and how a download of it is to be
// made: the request headers, the proxy choice and the time-out it carries.
struct UpdateRecord {
  std::string version = {};
  std::string download_url = {};
  std::string signature = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  platform::HttpProxies proxies = platform::HttpProxies::FromEnvironment;
  std::optional<std::chrono::seconds> timeout = std::nullopt;
};

struct UpdaterCheck {
  std::string target;      // "linux-x86_64-appimage"
  std::string feed_url;    // the one endpoint
  std::string user_agent;  // "VelmoraZenth/<version>"
  std::string current_version;
  // Where the feed's host is reached (tests send it to this machine).
  std::vector<std::string> connect_to = {};
};

enum class UpdaterFailureKind : std::uint8_t {
  NoRelease,         // the feed holds no usable release for this target
  SignatureMissing,  // the entry names no signature
  Failed,            // anything else; the text says what
};

struct UpdaterFailure {
  UpdaterFailureKind kind = UpdaterFailureKind::Failed;
  std::string text;  // fixed wording, never an address
};

// An update, none (no newer release), or why the check failed.
using UpdaterOutcome = std::expected<std::optional<UpdateRecord>, UpdaterFailure>;

class UpdaterShell {
 public:
  virtual ~UpdaterShell() = default;
  virtual boost::asio::awaitable<UpdaterOutcome> check(UpdaterCheck request) = 0;
  // Replaces the installed application with `bytes`, the checked installer
  // of `update`.
  virtual InstallResult install(const UpdateRecord& update, std::string_view bytes) = 0;
};

inline constexpr std::size_t kMaxFeedBytes = 1 << 20;

// The feed's body as the updater reads it (sans I/O).
UpdaterOutcome read_release_feed(std::string_view body, std::string_view target, std::string_view current_version);

// The updater over `transport` (no redirects, as the platform's client),
// installing through `installer` (none: every install fails).
std::shared_ptr<UpdaterShell> make_http_updater_shell(std::shared_ptr<platform::HttpTransport> transport,
                                                      std::shared_ptr<UpdateInstaller> installer);

}  // namespace vz::updates
