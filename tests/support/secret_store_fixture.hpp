#pragma once

// Secret stores for tests and benchmarks, each on a bus of its own: a
// private dbus-daemon (no service activation, so nothing starts on it that
// the test did not start) and either a real gnome-keyring-daemon (secrets
// component only, its keyrings in the test's folder, unlocked with a test
// password given on standard input) or the small fake service of
// tests/fixtures/secret_service. The user's own session bus and keyrings are
// never touched. Everything started is ended with the object.
//
// Header-only and without the test framework, so that a benchmark can use
// it too (whatever includes it links vz_pty_host, for the child processes);
// `start` answers why a store could not start (empty when it did), which
// tests turn into a skip.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include "tests/support/child_process.hpp"

namespace vz::testing {

// A store's program with its own environment on a child process, ended
// (SIGTERM, then SIGKILL) and reaped when the object goes.
class StoreProcess {
 public:
  StoreProcess() = default;
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;
  ~StoreProcess() { stop(); }

  // Starts `argv` with `environment` added to ours (NAME=value, replacing
  // ours of that name); `input` is written to its standard input, which is
  // then closed; its output goes to read_line() or nowhere.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& input = "", ChildCommand::Output output = ChildCommand::Output::Discarded) {
    ChildCommand command{.program = argv.at(0), .arguments = {argv.begin() + 1, argv.end()}, .output = output};
    for (const std::string& entry : environment) {
      const std::size_t equals = entry.find('=');
      command.environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    child_ = std::make_unique<ChildProcess>(std::move(command));
    if (!child_->started()) {
      child_.reset();
      return false;
    }
    if (!input.empty()) child_->write(input);
    child_->close_input();
    return true;
  }

  std::optional<std::string> read_line() { return child_ ? child_->read_line() : std::nullopt; }

  void stop() {
    if (!child_) return;
    child_->stop();
    child_->wait();
    child_.reset();
  }

  bool running() const { return child_ && child_->running(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// One method call on the bus at `address`, over a connection of its own;
// the reply (to unref), or null when anything failed. `arguments` is a
// floating tuple or null.
inline GVariant* call_on_bus(const std::string& address, const char* destination, const char* path,
                             const char* interface, const char* method, GVariant* arguments, const char* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  if (bus == nullptr) {
    if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
    return nullptr;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// Whether `name` has an owner on the bus at `address`, asked until `limit`.
inline bool wait_for_bus_name(const std::string& address, const char* name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    GVariant* reply = call_on_bus(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", name), "(b)");
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A private bus in `folder` that starts no services of its own, or only
// those of the service files in `services` when it is given.
class PrivateTestBus {
 public:
  std::string start(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& services = {}) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << folder.string() << "</listen>"
                          << (services ? "<servicedir>" + services->string() + "</servicedir>" : std::string())
                          << "<auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    const bool started = daemon_.start(
        {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"}, {}, "",
        ChildCommand::Output::Piped);
    if (!started) return "dbus-daemon could not be started";
    const std::string line = daemon_.read_line().value_or("");
    if (line.empty()) return "dbus-daemon announced no address";
    address_ = line;
    return {};
  }

  const std::string& address() const { return address_; }

 private:
  StoreProcess daemon_;
  std::string address_;
};

struct KeyringOptions {
  // Unlock (and on first start create) the "login" keyring, which becomes
  // the default collection; without it the store starts with no default.
  bool unlock = true;
  std::string password = "velmora-test-password";
};

// gnome-keyring-daemon on its own bus, with its keyrings under `folder`.
class TestKeyring {
 public:
  std::string start(const std::filesystem::path& folder, KeyringOptions options = {}) {
    if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return "gnome-keyring-daemon is not installed";
    if (auto why = bus_.start(folder); !why.empty()) return why;
    const std::filesystem::path runtime = folder / "runtime";
    std::filesystem::create_directories(folder / "home" / "data");
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    environment_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "HOME=" + (folder / "home").string(),
                    "XDG_DATA_HOME=" + (folder / "home" / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string()};
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (options.unlock) argv.push_back("--unlock");
    if (!daemon_.start(argv, environment_, options.unlock ? options.password : "")) {
      return "gnome-keyring-daemon could not be started";
    }
    if (!wait_for_bus_name(bus_.address(), "org.freedesktop.secrets", std::chrono::seconds(20))) {
      return "gnome-keyring-daemon did not take org.freedesktop.secrets";
    }
    return {};
  }

  const std::string& address() const { return bus_.address(); }
  // DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders of this store.
  const std::vector<std::string>& environment() const { return environment_; }

 private:
  PrivateTestBus bus_;
  StoreProcess daemon_;
  std::vector<std::string> environment_;
};

// The fake service of tests/fixtures/secret_service on its own bus; what it
// was asked goes to `log` one call a line.
class FakeSecretService {
 public:
  std::string start(const std::filesystem::path& folder, const std::filesystem::path& script,
                    const std::vector<std::string>& flags = {}) {
    if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
    if (auto why = bus_.start(folder); !why.empty()) return why;
    log_ = folder / "service.log";
    std::vector<std::string> argv = {"/usr/bin/python3", script.string(), "--log", log_.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (!service_.start(argv, {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()})) return "the fake service did not start";
    if (!wait_for_bus_name(bus_.address(), "org.freedesktop.secrets", std::chrono::seconds(20))) {
      return "the fake service did not take org.freedesktop.secrets (python3-dbus, python3-gi, python3-cryptography?)";
    }
    return {};
  }

  const std::string& address() const { return bus_.address(); }
  const std::filesystem::path& log() const { return log_; }

  // The calls so far, one a line.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until the service logged a line that starts with `prefix`.
  bool wait_for_call(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : calls()) {
        if (line.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool running() const { return service_.running(); }

 private:
  PrivateTestBus bus_;
  StoreProcess service_;
  std::filesystem::path log_;
};

}  // namespace vz::testing
