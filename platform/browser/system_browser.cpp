/*
 * Hands a web address to the user's desktop, first over D-Bus and then by starting a helper
 * program. open_system_browser validates the address and runs a blocking PortalExchange on the
 * pool while the coroutine waits. Opened and Cancelled end the attempt there; any other outcome
 * goes on to open_with_opener. That path filters this process's environment, looks the program up
 * on the filtered PATH, starts it through the reaper and judges its exit status.
 */
#include "platform/browser/system_browser.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/log.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/stop_state.hpp"

extern char** environ;

namespace vz::platform {
namespace {

constexpr std::size_t kMaxBrowserAddressBytes = 16'384;
// Covers the reply and the Response signal together: one timer is started just before the call and
// is not restarted between them.
constexpr auto kPortalLimit = std::chrono::seconds(5);
constexpr auto kOpenerLimit = std::chrono::seconds(3);

// Names are compared whole, so a variable missing here, such as LD_LIBRARY_PATH, does not reach
// the child. The array size must follow the list: too small does not compile, too large adds empty
// names.
constexpr std::array<std::string_view, 33> kBrowserEnvironment = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR",
    "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
    "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_SESSION_ID", "XDG_SESSION_DESKTOP", "XDG_CURRENT_DESKTOP",
    "DBUS_SESSION_BUS_ADDRESS", "DESKTOP_SESSION", "GDMSESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
    "KDE_SESSION_VERSION", "DE",
    "XDG_DATA_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
    "BROWSER"};

// True when the entry begins with all of the bundle's components, so the bundle itself counts as
// inside. With bundle /tmp/.mount_x1, the entry /tmp/.mount_x10/bin differs at the third component
// and is outside, which a plain text prefix test would get wrong.
bool inside_bundle(const std::filesystem::path& entry, const std::filesystem::path& bundle) {
  auto at = entry.begin();
  for (const auto& part : bundle) {
    if (part.empty()) continue;  // a trailing slash of the bundle
    if (at == entry.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// The opener as exec takes it: a name without a slash is looked up on the
// child's PATH.
std::optional<std::string> browser_opener_path(std::string_view opener,
                                               const std::vector<std::pair<std::string, std::string>>& environment) {
  if (opener.empty()) return std::nullopt;
  // A path is returned as given; only bare names go through the search below.
  if (opener.find('/') != std::string_view::npos) return std::string(opener);
  std::string_view rest;
  for (const auto& [name, value] : environment) {
    if (name == "PATH") rest = value;
  }
  // Takes one folder per round, first match wins. Empty parts, as in "/usr/bin::/bin", are
  // skipped, so they do not stand for the current directory as they do in a shell.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate(folder);
      candidate.append("/").append(opener);
      std::error_code ec;
      // Directories can pass the X_OK test too, hence the regular file check. The error_code
      // overload keeps an unreadable folder from throwing; it just does not match.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c". Entries
    // without a name or without the sign are left out.
    if (equals == std::string_view::npos || equals == 0) continue;
    entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return entries;
}

// Rejected, Unavailable and TimedOut all lead to the opener and differ only in the logged reason.
enum class PortalOutcome : std::uint8_t { Opened, Cancelled, Rejected, Unavailable, TimedOut };

// One OpenURI exchange on a main context of this thread's own, so that the
// reply and the Response signal arrive here whatever the GUI thread does.
class PortalExchange {
 public:
  // GDBus delivers replies and signals to the context that is the thread's default when the call
  // or subscription is made, so the push must come before run. The object must be destroyed on the
  // thread that created it, because the destructor pops that context.
  PortalExchange() : context_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
  }
  // Callbacks hold the address of this object, so it must not be copied or moved.
  PortalExchange(const PortalExchange&) = delete;
  PortalExchange& operator=(const PortalExchange&) = delete;
  ~PortalExchange() {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (call_pending_) {
      // The call's callback holds this object: let it run before we go.
      g_cancellable_cancel(cancel_);
      while (call_pending_) g_main_context_iteration(context_, TRUE);
    }
    // A timer that already fired is detached but still referenced by us; destroying it twice is
    // harmless, and the unref drops our own reference.
    if (timeout_ != nullptr) {
      g_source_destroy(timeout_);
      g_source_unref(timeout_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancel_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Blocks until one callback sets outcome_. Use once per object: outcome_ is not reset, and a
  // second timer would overwrite the pointer to the first.
  PortalOutcome run(const std::string& address) {
    GError* error = nullptr;
    // The process's shared session connection, opened on first use.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      g_clear_error(&error);
      return PortalOutcome::Unavailable;
    }
    const char* unique = g_dbus_connection_get_unique_name(bus_);
    if (unique == nullptr) return PortalOutcome::Unavailable;
    // The portal puts this token into the path of its request object. Object path elements allow
    // only letters, digits and underscores, so the hyphens of the UUID are replaced.
    std::string token = "vz" + core::Uuid::v4().to_string();
    for (char& c : token) {
      if (c == '-') c = '_';
    }
    // The path carries the caller's unique name without its colon and with underscores for dots:
    // ":1.42" becomes "1_42".
    std::string sender(unique[0] == ':' ? unique + 1 : unique);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    // Subscribed before the call, so that a quick answer is not missed.
    watch("/org/freedesktop/portal/desktop/request/" + sender + "/" + token);

    timeout_ = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kPortalLimit).count()));
    g_source_set_callback(timeout_, &PortalExchange::on_timeout, this, nullptr);
    // Attached to this exchange's own context, so the loop below dispatches it and wakes even if
    // the portal stays silent.
    g_source_attach(timeout_, context_);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // From here until on_reply runs, GIO holds a pointer to this object; the flag makes the
    // destructor wait for that callback.
    call_pending_ = true;
    // The variant takes over the builder's contents and the call takes over the floating variant,
    // so neither is released here.
    g_dbus_connection_call(bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.OpenURI", "OpenURI",
                           g_variant_new("(ssa{sv})", "", address.c_str(), &options), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<int>(std::chrono::milliseconds(kPortalLimit).count()),
                           cancel_, &PortalExchange::on_reply, this);
    while (!outcome_) g_main_context_iteration(context_, TRUE);
    return *outcome_;
  }

 private:
  // Keeps one subscription at a time and remembers its path, so that on_reply can tell whether the
  // portal chose another one.
  void watch(const std::string& path) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    watched_ = path;
    subscription_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.portal.Desktop",
                                                       "org.freedesktop.portal.Request", "Response", path.c_str(),
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PortalExchange::on_response,
                                                       this, nullptr);
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<PortalExchange*>(data);
    // Cleared before any return, because the destructor loops until it is false.
    self->call_pending_ = false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // An error sent back over the bus counts as Rejected, one raised locally, such as a
      // cancelled call or a lost connection, as Unavailable.
      const bool remote = g_dbus_error_is_remote_error(error);
      g_clear_error(&error);
      if (!self->outcome_) self->outcome_ = remote ? PortalOutcome::Rejected : PortalOutcome::Unavailable;
      return;
    }
    const gchar* handle = nullptr;
    // The "&o" format borrows the string from the reply, so the reply is released only after watch
    // has copied the path.
    g_variant_get(reply, "(&o)", &handle);
    // An older portal names its request object itself.
    if (handle != nullptr && self->watched_ != handle && !self->outcome_) self->watch(handle);
    g_variant_unref(reply);
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalExchange*>(data);
    if (self->outcome_) return;
    // Stays 2 when the signal body has an unexpected type, which ends as Rejected.
    guint32 response = 2;
    GVariant* results = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      // The "@a{sv}" format hands over a reference to the results, which must be released even
      // though they are not read.
      g_variant_get(parameters, "(u@a{sv})", &response, &results);
      if (results != nullptr) g_variant_unref(results);
    }
    self->outcome_ = response == 0   ? PortalOutcome::Opened
                     : response == 1 ? PortalOutcome::Cancelled
                                     : PortalOutcome::Rejected;
  }

  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<PortalExchange*>(data);
    if (!self->outcome_) self->outcome_ = PortalOutcome::TimedOut;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancel_;
  // A reference of our own to the shared connection; dropping it does not close the connection for
  // its other users.
  GDBusConnection* bus_ = nullptr;
  GSource* timeout_ = nullptr;
  guint subscription_ = 0;
  std::string watched_;
  bool call_pending_ = false;
  // Empty while undecided. Each callback checks it before writing, so the first result stands.
  std::optional<PortalOutcome> outcome_;
};

std::string_view portal_reason(PortalOutcome outcome) {
  switch (outcome) {
    case PortalOutcome::Rejected:
      return "rejected";
    case PortalOutcome::TimedOut:
      return "timed_out";
    // In practice Unavailable: the caller returns on Opened and Cancelled before it asks for a
    // reason.
    default:
      return "unavailable";
  }
}

// The volatile writes keep the compiler from dropping the zeroing as dead stores. They come before
// clear, which resets the length that bounds the loop.
void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
  text.clear();
}

class NativeSystemBrowser final : public SystemBrowser {
 public:
  NativeSystemBrowser(pty::ReaperHandle reaper, core::BlockingPool& pool, const core::Clock& clock,
                      NativeSystemBrowserOptions options)
      : reaper_(std::move(reaper)), pool_(pool), clock_(clock), options_(std::move(options)) {}

  boost::asio::awaitable<SystemBrowserResult> open_system_browser(std::string address) override {
    if (!validate_system_browser_url(address)) co_return std::unexpected(SystemBrowserFailure{});
    if (options_.use_portal) {
      // The lambda takes its own copy, since it runs on a pool thread and the address is still
      // needed for the fallback. The exchange is built and destroyed inside it, which keeps the
      // context push and pop on one thread.
      auto asking = core::run_blocking(pool_, [address] {
        PortalExchange exchange;
        return exchange.run(address);
      });
      auto asked = co_await std::move(asking);
      // No result from the pool counts as Unavailable, so the opener still gets its turn.
      const PortalOutcome outcome = asked ? *asked : PortalOutcome::Unavailable;
      if (outcome == PortalOutcome::Opened) co_return SystemBrowserResult();
      // Cancelling is the user's answer, so falling back would open a page the user has just
      // declined.
      if (outcome == PortalOutcome::Cancelled) {
        core::log_info("system_browser.portal_cancelled");
        co_return std::unexpected(SystemBrowserFailure{});
      }
      core::log_warn("system_browser.portal_unavailable",
                     {{"reason", portal_reason(outcome)}, {"fallback", "xdg-open"}});
    }
    auto opening = open_with_opener(std::move(address));
    co_return co_await std::move(opening);
  }

 private:
  boost::asio::awaitable<SystemBrowserResult> open_with_opener(std::string address) {
    auto started = start_opener(address);
    // The coroutine frame would otherwise keep this copy throughout the wait below.
    wipe(address);
    if (!started) {
      core::log_warn("system_browser.handler_unavailable");
      co_return std::unexpected(SystemBrowserFailure{});
    }
    auto waiting = started->exit->wait_timeout(clock_, kOpenerLimit);
    // Still running after the wait: the desktop has the address.
    if (!co_await std::move(waiting)) co_return SystemBrowserResult();
    const std::optional<pty::TerminalExitStatus> status = started->exit->get();
    // Success needs a known status, no signal and code 0; an opener killed by a signal fails
    // whatever its code says.
    if (status && !status->signal && status->code == 0) co_return SystemBrowserResult();
    core::log_warn("system_browser.handler_unavailable");
    co_return std::unexpected(SystemBrowserFailure{});
  }

  std::optional<pty::WatchedChild> start_opener(const std::string& address) const {
    auto cleaned = system_browser_environment(process_environment());
    // Looked up before the entries are moved out of `cleaned` below, and on the PATH the child
    // will get, not on this process's own.
    auto program = browser_opener_path(options_.opener, cleaned);
    if (!program) return std::nullopt;
    // Open until this function returns, so it is valid while the child is started. O_CLOEXEC keeps
    // the extra descriptor out of the child, which uses it only as its three standard streams.
    core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto stop = pty::StopState::create();
    if (!null || !stop) return std::nullopt;
    std::vector<pty::EnvironmentEntry> environment;
    for (auto& [name, value] : cleaned) environment.emplace_back(std::move(name), std::move(value));
    // The address travels as one argument and no shell reads it, so characters such as "&" or ";"
    // in a query need no quoting.
    auto started = reaper_.start_piped_child(pty::PipedChildStart{
        .command = {.program = std::move(*program),
                    .arguments = {address},
                    .working_directory = "/",
                    .environment = std::move(environment)},
        .stdio = {.input = null.get(), .output = null.get(), .error = null.get()},
        .stop = std::move(stop),
        .on_exit = pty::SessionSweep::Keep,
        .at_shutdown = pty::AtShutdown::Release,
    });
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  pty::ReaperHandle reaper_;
  core::BlockingPool& pool_;
  const core::Clock& clock_;
  NativeSystemBrowserOptions options_;
};

}  // namespace

bool validate_system_browser_url(std::string_view address) {
  if (address.empty() || address.size() > kMaxBrowserAddressBytes) return false;
  // A program argument ends at the first NUL, so the opener would see a shorter address than the
  // one checked.
  if (address.find('\0') != std::string_view::npos) return false;
  // The absolute-URI grammar has no fragment, so an address ending in "#part" is refused here.
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return false;
  const boost::urls::scheme scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return false;
  return !parsed->has_userinfo();
}

// With bundle /tmp/.mount_x1, "/tmp/.mount_x1/usr/bin:/usr/bin::/bin" becomes "/usr/bin:/bin".
// Kept entries stay in order and unchanged. `bundle` must not be empty: it has no components to
// differ from, so each entry would count as inside.
std::optional<std::string> without_bundle_entries(std::string_view value, std::string_view bundle) {
  const std::filesystem::path root(bundle);
  std::string kept;
  while (true) {
    const std::size_t colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    if (!entry.empty() && !inside_bundle(std::filesystem::path(entry), root)) {
      if (!kept.empty()) kept.push_back(':');
      kept.append(entry);
    }
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<std::pair<std::string, std::string>> system_browser_environment(
    const std::vector<std::pair<std::string, std::string>>& own) {
  std::optional<std::string> appdir;
  // A pass of its own, because APPDIR may stand after the lists it affects. Only an absolute value
  // counts, which also keeps an empty bundle away from without_bundle_entries.
  for (const auto& [name, value] : own) {
    if (name == "APPDIR" && !value.empty() && value.front() == '/') appdir = value;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : own) {
    if (std::find(kBrowserEnvironment.begin(), kBrowserEnvironment.end(), name) == kBrowserEnvironment.end()) continue;
    if (appdir && (name == "PATH" || name == "XDG_DATA_DIRS" || name == "XDG_CONFIG_DIRS")) {
      // A list with nothing left is dropped instead of being passed on empty. Without PATH, an
      // opener given by bare name is not found.
      if (auto cleaned = without_bundle_entries(value, *appdir)) kept.emplace_back(name, std::move(*cleaned));
      continue;
    }
    kept.emplace_back(name, value);
  }
  return kept;
}

std::shared_ptr<SystemBrowser> make_native_system_browser(const pty::ReaperHandle& reaper, core::BlockingPool& pool,
                                                          const core::Clock& clock,
                                                          NativeSystemBrowserOptions options) {
  return std::make_shared<NativeSystemBrowser>(reaper, pool, clock, std::move(options));
}

}  // namespace vz::platform
