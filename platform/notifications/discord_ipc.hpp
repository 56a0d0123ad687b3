#pragma once

// The Discord desktop client's local IPC, as the presence service uses it:
// finding and opening the client's socket, the frames, the handshake and the
// one command this program sends, `SET_ACTIVITY`.
//
// Rules of the conversation, in the order they apply:
//  1. The application id is 17 to 20 ASCII digits; any other is Rejected
//     before a socket is touched.
//  2. Sockets are tried folder by folder (`discord_candidate_folders`), and
//     within a folder from "discord-ipc-0" to "discord-ipc-9". A socket that
//     accepts but belongs to another user (SO_PEERCRED) is closed and
//     counted as one that did not accept: the activity carries our process
//     id and, at the detailed level, workspace and Agent names, and a socket
//     in a shared folder such as /tmp may be anybody's.
//  3. On the first socket that accepts, the handshake is sent and the READY
//     event awaited; whatever that gives is the answer, no further socket is
//     tried.
//  4. A frame is a u32 opcode and a u32 payload length, both little-endian,
//     then that many bytes of JSON. Payloads are at most 65,536 bytes both
//     ways; a longer announced length fails before anything is allocated.
//  5. Objects go out compact with their keys in ascending byte order.
//  6. A receive reads at most 8 frames: a ping is answered with a pong that
//     carries the same JSON; a close is Rejected; an "ERROR" event for the
//     awaited reply is Rejected; unrelated frames are skipped.
//  7. Nothing here has a time limit; the caller bounds each connect and
//     publish. After any failure the connection is not used again.
//
// All operations run as coroutines on the task runtime; one connection is
// used by one task at a time. Dropping a connection closes its socket;
// nothing is sent to clear the activity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"

namespace vz::platform {

enum class PresenceConnectError : std::uint8_t {
  Unavailable,  // no socket accepted, or the stream failed or ended mid-frame
  Rejected,     // a malformed application id, an error reply or a close
  Protocol,     // an oversized frame, bad JSON, an unexpected opcode, no reply in 8 frames
};

std::string_view name(PresenceConnectError error);

template <typename T>
using PresenceResult = std::expected<T, PresenceConnectError>;

inline constexpr std::size_t kMaxPresencePayloadBytes = 65536;
inline constexpr std::size_t kMaxPresenceFramesPerReceive = 8;
inline constexpr std::size_t kMaxUnixSocketPathBytes = 107;
inline constexpr std::size_t kFrameHeaderBytes = 8;

enum class DiscordOpcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// An open connection to the Discord client.
class PresenceConnection {
 public:
  virtual ~PresenceConnection() = default;
  // Sends one `SET_ACTIVITY` with `activity` as it is and waits for the reply
  // that carries its nonce.
  virtual boost::asio::awaitable<PresenceResult<void>> publish(core::Json activity) = 0;
};

// Opens connections to the Discord client.
class PresenceBackend {
 public:
  virtual ~PresenceBackend() = default;
  virtual boost::asio::awaitable<PresenceResult<std::unique_ptr<PresenceConnection>>> connect(
      std::string application_id) = 0;
};

// The duplex byte stream a connection owns; tests may put a pipe of their
// own in its place.
class DiscordStream {
 public:
  virtual ~DiscordStream() = default;
  // Bytes read (0: the stream ended) or the error.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<unsigned char> buffer) = 0;
  // Bytes accepted or the error.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
      std::span<const unsigned char> bytes) = 0;
};

// -- The sans-I/O parts --------------------------------------------------------------

// 17 to 20 ASCII digits.
bool valid_application_id(std::string_view id);

// The folders to search, in order: XDG_RUNTIME_DIR, TMPDIR, TMP and TEMP
// where set, not empty and absolute, then "/tmp"; an entry equal (as a path,
// component by component) to the one just before it is dropped.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::filesystem::path> discord_candidate_folders(const EnvironmentLookup& environment);

// "discord-ipc-0" to "-9" of each folder, in order, without the paths that
// hold a NUL byte or are longer than a Unix socket address takes.
std::vector<std::string> discord_socket_paths(const std::vector<std::filesystem::path>& folders);

// `value` compact, object keys in ascending byte order; Protocol when it
// cannot be written or is longer than the payload limit.
PresenceResult<std::string> presence_payload(const core::Json& value);

// The eight header bytes of a frame.
std::array<unsigned char, kFrameHeaderBytes> encode_frame_header(std::uint32_t opcode, std::uint32_t length);
struct FrameHeader {
  std::uint32_t opcode = 0;
  std::uint32_t length = 0;
};
FrameHeader decode_frame_header(std::span<const unsigned char, kFrameHeaderBytes> bytes);

// What one received frame means for a receive that awaits `nonce` (none:
// the handshake's READY).
enum class FrameVerdict : std::uint8_t { Matched, Rejected, Ignored };
FrameVerdict evaluate_frame(const core::Json& payload, const std::optional<std::string>& nonce);

// -- The connection -----------------------------------------------------------------

class DiscordConnection final : public PresenceConnection {
 public:
  // `pid` is what `SET_ACTIVITY` announces.
  DiscordConnection(std::unique_ptr<DiscordStream> stream, std::int32_t pid);

  boost::asio::awaitable<PresenceResult<void>> send(std::uint32_t opcode, core::Json payload);
  // Reads frames until the decisive reply: READY without a nonce, else the
  // reply carrying it.
  boost::asio::awaitable<PresenceResult<void>> receive(std::optional<std::string> expected_nonce);
  boost::asio::awaitable<PresenceResult<void>> publish(core::Json activity) override;

 private:
  boost::asio::awaitable<PresenceResult<void>> write_all(std::span<const unsigned char> bytes);
  boost::asio::awaitable<PresenceResult<void>> read_exactly(std::span<unsigned char> buffer);

  std::unique_ptr<DiscordStream> stream_;
  std::int32_t pid_;
};

// The production backend: the process's environment and Unix sockets.
class NativePresenceBackend final : public PresenceBackend {
 public:
  boost::asio::awaitable<PresenceResult<std::unique_ptr<PresenceConnection>>> connect(
      std::string application_id) override;
};

// The connect of `NativePresenceBackend` over the folders given: the first
// socket of this user that accepts gets the handshake.
boost::asio::awaitable<PresenceResult<std::unique_ptr<PresenceConnection>>> connect_discord(
    std::string application_id, std::vector<std::filesystem::path> folders);

}  // namespace vz::platform
