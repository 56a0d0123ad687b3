#pragma once

// A stand-in for the Discord desktop client's local IPC socket: a Unix
// socket listening at a path the test picks (in a private folder it names as
// XDG_RUNTIME_DIR), served on a thread of its own with plain blocking calls.
// Each frame it reads goes to the test's script, which answers with raw bytes
// and may close the connection after them. Connections are served one after
// another until the fake goes away.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vz::testing {

struct DiscordFrame {
  std::uint32_t opcode = 0;
  nlohmann::ordered_json payload;
  std::string text;
};

struct DiscordAnswer {
  std::string bytes;   // written as they are
  bool close = false;  // then the connection is closed
};

inline std::string discord_frame(std::uint32_t opcode, std::string_view text) {
  std::string bytes(8, '\0');
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((opcode >> (8 * i)) & 0xff);
    bytes[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  bytes += text;
  return bytes;
}

inline std::string discord_ready() { return discord_frame(1, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY"})"); }

// The client's reply to the command `request`: its nonce and `evt` (null
// for success).
inline std::string discord_reply(const nlohmann::ordered_json& request, std::string_view evt = "") {
  nlohmann::ordered_json reply{{"cmd", "SET_ACTIVITY"}, {"data", nlohmann::ordered_json::object()}};
  reply["evt"] = evt.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::string(evt));
  reply["nonce"] = request.value("nonce", "");
  return discord_frame(1, reply.dump());
}

// The usual client: READY after the handshake, success for every command.
inline DiscordAnswer discord_accepting(const DiscordFrame& frame) {
  if (frame.opcode == 0) return {discord_ready()};
  return {discord_reply(frame.payload)};
}

class FakeDiscord {
 public:
  using Script = std::function<DiscordAnswer(const DiscordFrame& frame)>;

  // Listens at `path`. With `listen_as` set, the listen() call is made by a
  // thread that runs as that user alone, so the kernel records that user as
  // the socket's peer (what SO_PEERCRED tells the client); -1 from `fd()`
  // when that account could not be taken.
  explicit FakeDiscord(std::filesystem::path path, Script script = discord_accepting,
                       std::optional<uid_t> listen_as = std::nullopt)
      : path_(std::move(path)), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      close_listener();
      return;
    }
    bool listening = false;
    if (listen_as) {
      std::thread([&] {
        // The thread ends with these credentials; nothing gives them back.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, *listen_as, *listen_as, *listen_as) != 0 ||
            ::syscall(SYS_setresuid, *listen_as, *listen_as, *listen_as) != 0) {
          return;
        }
        listening = ::listen(listener_, 8) == 0;
      }).join();
    } else {
      listening = ::listen(listener_, 8) == 0;
    }
    if (!listening) {
      close_listener();
      return;
    }
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeDiscord() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    close_listener();
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
  }

  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  int fd() const { return listener_; }
  std::size_t connections() const { return connections_.load(); }
  std::vector<DiscordFrame> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void close_listener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  // Waits for `fd` or the stop pipe; false on stop.
  bool wait_for(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  bool read_exactly(int fd, char* out, std::size_t size) {
    while (size > 0) {
      if (!wait_for(fd)) return false;
      const ssize_t got = ::read(fd, out, size);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void serve() {
    while (wait_for(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      converse(connection);
      ::close(connection);
    }
  }

  void converse(int connection) {
    for (;;) {
      unsigned char head[8];
      if (!read_exactly(connection, reinterpret_cast<char*>(head), sizeof head)) return;
      DiscordFrame frame;
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) {
        frame.opcode |= static_cast<std::uint32_t>(head[i]) << (8 * i);
        length |= static_cast<std::uint32_t>(head[4 + i]) << (8 * i);
      }
      frame.text.resize(length);
      if (!read_exactly(connection, frame.text.data(), length)) return;
      frame.payload = nlohmann::ordered_json::parse(frame.text, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(frame);
      }
      const DiscordAnswer answer = script_(frame);
      std::size_t sent = 0;
      while (sent < answer.bytes.size()) {
        const ssize_t put = ::send(connection, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) return;
        sent += static_cast<std::size_t>(put);
      }
      if (answer.close) return;
    }
  }

  std::filesystem::path path_;
  Script script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<DiscordFrame> received_;
  std::thread thread_;
};

}  // namespace vz::testing
