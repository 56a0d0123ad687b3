#pragma once

// A real OpenSSH server for tests: /usr/sbin/sshd on 127.0.0.1 with its own
// configuration, a temporary host key and a temporary user key, started by
// the test and stopped with it. It never touches the system's sshd or the
// user's ~/.ssh: the client side is the real /usr/bin/ssh behind a small
// wrapper that adds "-F <test config>" (known hosts and key of this server
// only; the workspace names the user key). Runs unprivileged, or as root with the privilege-separation folder
// that sshd needs (created when missing).
//
// Header-only, so that test programs that do not start one link nothing of
// it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::testing {

namespace fs = std::filesystem;

inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string current_user() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_name : "";
}

inline bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct SshServerOptions {
  // Extra sshd_config lines.
  std::vector<std::string> config = {};
  // Extra NAME=value pairs for the sessions (HOME is always the test's).
  std::vector<std::string> session_environment = {};
  // Whether the client already knows this server's host key.
  bool known_host = true;
  // Whether the client offers the user key without being told (as a key in
  // ~/.ssh would be); otherwise only a workspace's identity file is used.
  bool default_key = false;
  // A passphrase for the user key (empty: none).
  std::string key_passphrase = {};
};

class SshTestServer {
 public:
  explicit SshTestServer(SshServerOptions options = {}) : options_(std::move(options)) {}
  ~SshTestServer() { stop(); }

  // Empty when the server runs; else why not (the test then skips).
  std::string start() {
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh-keygen")) return "OpenSSH server is not installed";
    if (::geteuid() == 0 && !fs::exists("/run/sshd")) {
      std::error_code ignored;
      fs::create_directories("/run/sshd", ignored);
      fs::permissions("/run/sshd",
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      ignored);
    }
    const fs::path& root = dir_.path();
    fs::create_directories(home());
    if (!run_quietly("ssh-keygen -q -t ed25519 -N '' -f " + (root / "host_key").string()) ||
        !run_quietly("ssh-keygen -q -t ed25519 -N '" + options_.key_passphrase + "' -f " + user_key().string())) {
      return "ssh-keygen failed";
    }
    fs::copy_file(root / "user_key.pub", root / "authorized_keys");
    port_ = free_loopback_port();

    std::ofstream config(root / "sshd_config");
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (root / "host_key").string()
           << "\nAuthorizedKeysFile " << (root / "authorized_keys").string()
           << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "PubkeyAuthentication yes\nPidFile none\nPermitRootLogin prohibit-password\nLogLevel INFO\n"
              "AllowUsers "
           << current_user() << "\nSetEnv HOME=" << home().string();
    for (const std::string& pair : options_.session_environment) config << " " << pair;
    config << "\n";
    for (const std::string& line : options_.config) config << line << "\n";
    config.close();

    std::ofstream client(root / "ssh_config");
    client << "UserKnownHostsFile " << (root / "known_hosts").string()
           << "\nGlobalKnownHostsFile /dev/null\nUpdateHostKeys no\n";
    if (options_.default_key) client << "IdentityFile " << user_key().string() << "\n";
    client.close();
    std::ofstream known(root / "known_hosts");
    if (options_.known_host) {
      std::ifstream host_key(root / "host_key.pub");
      std::string key_line;
      std::getline(host_key, key_line);
      known << "[127.0.0.1]:" << port_ << " " << key_line << "\n";
    }
    known.close();
    dir_.write("ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + (root / "ssh_config").string() + "' \"$@\"\n");
    fs::permissions(root / "ssh", fs::perms::owner_all);
    return launch();
  }

  void stop() {
    if (!sshd_) return;
    sshd_->stop();
    sshd_->wait();
    sshd_.reset();
  }

  std::uint16_t port() const { return port_; }
  // The real ssh client with this server's known hosts and user key.
  fs::path client() const { return dir_.path() / "ssh"; }
  fs::path user_key() const { return dir_.path() / "user_key"; }
  // The remote user's HOME for sessions of this server.
  fs::path home() const { return dir_.path() / "home"; }
  const TempDir& dir() const { return dir_; }

 private:
  std::string launch() {
    // Its log (on standard error) comes through its output.
    const std::string config = (dir_.path() / "sshd_config").string();
    sshd_ = std::make_unique<ChildProcess>(
        ChildCommand{.program = "/bin/sh", .arguments = {"-c", "exec /usr/sbin/sshd -D -e -f \"$0\" 2>&1", config}});
    if (!sshd_->started()) return "sshd could not be started";
    // Ready once it says it listens (a bounded wait for start-up, not a pause).
    std::string seen;
    for (;;) {
      pollfd poll_fd{sshd_->output_descriptor(), POLLIN, 0};
      if (::poll(&poll_fd, 1, 30'000) <= 0) return "sshd did not start: " + seen;
      const std::optional<std::string> line = sshd_->read_line();
      if (!line) return "sshd ended: " + seen;
      seen += *line + "\n";
      if (line->find("Server listening on 127.0.0.1") != std::string::npos) return {};
    }
  }

  SshServerOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> sshd_;
};

}  // namespace vz::testing
