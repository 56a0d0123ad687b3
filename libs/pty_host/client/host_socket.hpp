#pragma once

// The terminal host's Unix socket: where it lives for a data folder
// (`Endpoint`), how a client connects, and how the host binds, guards and
// finally removes its listening socket. Both ends refuse a peer that runs
// as another user (SO_PEERCRED), so the socket stays private to one user
// even where its folder could be reached by others.
//
// Both programs compute the endpoint from the data folder's path text as
// given; it is never made canonical.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"

namespace vz::core {
template <typename T>
class Watch;
}

namespace vz::pty {

inline constexpr std::string_view kSocketFileName = "h1.sock";
// A socket path of 104 bytes or more is not used.
inline constexpr std::size_t kLongestSocketPath = 103;
inline constexpr std::size_t kMaxAbstractNameBytes = 107;
inline constexpr std::string_view kDefaultTempDir = "/tmp";

// A host's socket address: a file system path, or (first byte NUL) a name
// in Linux's abstract namespace.
class Endpoint {
 public:
  explicit Endpoint(std::string path) : path_(std::move(path)) {}

  // "<data folder>/h1.sock", or when that is too long "h1-<16 hex digits of
  // the folder path's SHA-256>.sock" in the per-user fallback folder under
  // TMPDIR (when absolute), else under /tmp. Touches no file.
  static Endpoint for_data_dir(const std::filesystem::path& data_dir);
  // The same with the temporary folder given instead of read from TMPDIR.
  static Endpoint for_data_dir(const std::filesystem::path& data_dir, std::optional<std::string_view> temp_dir);

  const std::string& path() const { return path_; }
  bool is_abstract() const { return !path_.empty() && path_.front() == '\0'; }

  bool operator==(const Endpoint&) const = default;

 private:
  std::string path_;
};

// `temp_dir` when given and absolute, else /tmp, joined with "vzen-" and the
// effective user id.
std::filesystem::path fallback_dir(std::optional<std::string_view> temp_dir);

// One connected socket. One task may read and another write at the same
// time (each direction has its own descriptor); other use is one at a
// time. The destructor closes both descriptors; destroy it before the
// io_context of its executor.
class HostStream final : public ByteSource, public ByteSink {
 public:
  struct Impl;
  explicit HostStream(std::unique_ptr<Impl> impl);
  ~HostStream() override;
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<std::expected<void, std::error_code>> write_all(core::ByteView bytes) override;
  // Writes every byte of the pieces, in order, gathered into as few writes
  // as the system allows (no copy into one buffer first).
  boost::asio::awaitable<std::expected<void, std::error_code>> write_gathered(std::span<const core::ByteView> pieces);

  // Ends the connection in both directions; pending reads and writes end.
  void shutdown() override;
  int native_handle() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Fails with PeerOtherUser ("peer is another user", permission denied) when
// the peer's user id is not this process's effective user id; a failure to
// read the credentials is returned as it is.
HostIoResult<> require_same_user(const HostStream& stream);

// Connects to a host (the peer must be this user). Call from a coroutine;
// the stream belongs to the calling coroutine's executor.
boost::asio::awaitable<HostIoResult<std::unique_ptr<HostStream>>> connect(Endpoint endpoint);

struct ShutdownNotice {};
using Accepted = std::variant<std::unique_ptr<HostStream>, ShutdownNotice, HostIoError>;

// The host's listening socket with the identity of the socket file it
// created. Destroying it closes the socket and leaves the file.
class Listener {
 public:
  // Makes the parent folder private, replaces a stale socket file of this
  // user (one that no longer answers), refuses a live host or a foreign
  // file, binds, sets the file to 0600 and records its device and inode.
  static HostIoResult<Listener> bind(const Endpoint& endpoint);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  const Endpoint& endpoint() const;

  // The next connection of this user (others are closed at once and the
  // wait goes on), an accept error, or ShutdownNotice once `shutdown`
  // holds true. Used by one accept task; the first call ties the socket to
  // the calling coroutine's executor, whose io_context must then outlive
  // the listener.
  boost::asio::awaitable<Accepted> accept_until_shutdown(core::Watch<bool>& shutdown);

  // Removes the socket file only while it is still the socket this
  // listener created (same owner, device and inode). Never fails.
  void cleanup();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::pty
