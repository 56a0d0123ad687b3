/*
 * Finds the Discord client's Unix socket, performs the handshake and publishes activities over
 * length-prefixed JSON frames. Connecting turns environment variables into folders and folders
 * into socket paths, takes the first one owned by this user that accepts, and hands the socket to
 * a `DiscordConnection` as its byte stream. That connection sends one frame and then reads until a
 * frame decides the outcome, so the handshake must come before any publish. Encoding, decoding and
 * judging a frame are plain functions without I/O, which the coroutines call between reads and
 * writes. Failures travel as `PresenceConnectError` values.
 */
#include "platform/notifications/discord_ipc.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/uuid.hpp"

namespace vz::platform {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a refused
// connect or a broken stream is handled by an ordinary `if`.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The order is the search order: a folder from an earlier variable is tried first.
constexpr const char* kFolderVariables[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
constexpr std::size_t kMinApplicationIdBytes = 17;
constexpr std::size_t kMaxApplicationIdBytes = 20;

std::unexpected<PresenceConnectError> failed(PresenceConnectError error) { return std::unexpected(error); }

// Equal as paths: "/tmp/" and "/tmp" name one folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Iterating a path that ends in a slash gives an empty last part, which is dropped here. "/a//"
  // and "/a" both become "/", "a". Nothing else is normalized: "/a/." keeps its "." and counts as
  // a different folder.
  auto components = [](const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
      if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
  };
  return components(a) == components(b);
}

// Adapts an Asio Unix socket to `DiscordStream`. It owns the socket, so destroying the stream
// closes it.
class SocketStream final : public DiscordStream {
 public:
  explicit SocketStream(stream_protocol::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<unsigned char> buffer) override {
    auto [error, read] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
    // Asio reports the end of the stream as an error, while the interface reports it as 0 bytes;
    // `read_exactly` turns that 0 into Unavailable.
    if (error == asio::error::eof) co_return 0;
    if (error) co_return std::unexpected(std::error_code(error.value(), std::system_category()));
    co_return read;
  }

  asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
      std::span<const unsigned char> bytes) override {
    // May accept fewer bytes than given; `write_all` loops over the rest.
    auto [error, written] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    if (error) co_return std::unexpected(std::error_code(error.value(), std::system_category()));
    co_return written;
  }

 private:
  stream_protocol::socket socket_;
};

// Whether the process at the other end runs as this process's user.
bool peer_is_this_user(stream_protocol::socket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // When the owner cannot be read, the peer counts as a stranger, so the socket is skipped rather
  // than used.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// The first socket of this user that accepts a connection, or none.
asio::awaitable<std::optional<stream_protocol::socket>> first_accepting(std::vector<std::string> paths) {
  auto executor = co_await asio::this_coro::executor;
  for (const std::string& path : paths) {
    // A fresh socket for each path: one that failed to connect or belongs to a stranger is closed
    // at the end of its round and not reused.
    stream_protocol::socket socket(executor);
    boost::system::error_code opened;
    // `async_connect` would open a closed socket by itself. Opening it here first leaves the
    // creation to `open_cloexec`, so the descriptor is not passed on to child programs.
    core::open_cloexec(socket, stream_protocol(), opened);
    if (opened) continue;
    // The endpoint's constructor throws on a path too long for a socket address.
    // `discord_socket_paths` has already dropped such paths, so a caller that brings its own must
    // keep to the same limit.
    auto [error] = co_await socket.async_connect(stream_protocol::endpoint(path), kAsTuple);
    if (error) continue;
    if (!peer_is_this_user(socket)) continue;  // closed as it goes out of scope
    co_return std::move(socket);
  }
  co_return std::nullopt;
}

}  // namespace

std::string_view name(PresenceConnectError error) {
  switch (error) {
    case PresenceConnectError::Unavailable:
      return "unavailable";
    case PresenceConnectError::Rejected:
      return "rejected";
    case PresenceConnectError::Protocol:
      return "protocol";
  }
  // Reached just for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its name.
  return "unavailable";
}

bool valid_application_id(std::string_view id) {
  // Compares with '0' and '9' directly, so the locale plays no part and a negative `char` is
  // simply no digit.
  return id.size() >= kMinApplicationIdBytes && id.size() <= kMaxApplicationIdBytes &&
         std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::filesystem::path> discord_candidate_folders(const EnvironmentLookup& environment) {
  std::vector<std::filesystem::path> folders;
  // Compares with the last folder added, not with all of them, and keeps the first spelling.
  // "/tmp", "/var/tmp", "/tmp" therefore stays three entries, and its sockets in /tmp may be tried
  // twice.
  auto add = [&folders](std::filesystem::path folder) {
    if (!folders.empty() && same_folder(folders.back(), folder)) return;
    folders.push_back(std::move(folder));
  };
  for (const char* variable : kFolderVariables) {
    const std::optional<std::string> value = environment(variable);
    // The emptiness check must come before `front()`, which is undefined on an empty string. A
    // relative folder is skipped because it would depend on the current directory.
    if (value && !value->empty() && value->front() == '/') add(*value);
  }
  // Goes through `add` too, so a last variable that already names /tmp does not double it. The
  // result thus has at least one folder.
  add("/tmp");
  return folders;
}

std::vector<std::string> discord_socket_paths(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    for (int n = 0; n <= 9; ++n) {
      std::string path = (folder / ("discord-ipc-" + std::to_string(n))).string();
      // The kernel's address holds 108 bytes including the closing NUL, which leaves 107 for the
      // path. A NUL inside the path would end the name early and point to another file.
      if (path.find('\0') != std::string::npos || path.size() > kMaxUnixSocketPathBytes) continue;
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

PresenceResult<std::string> presence_payload(const core::Json& value) {
  std::string text;
  try {
    // Whatever the writer throws becomes Protocol here, so `send` can report it like any other
    // failure.
    text = core::write_sorted_json(value);
  } catch (const std::exception&) {
    return failed(PresenceConnectError::Protocol);
  }
  // The limit applies to the written text, quotes and braces included. It also ensures that the
  // size fits the 32-bit length field in `send`.
  if (text.size() > kMaxPresencePayloadBytes) return failed(PresenceConnectError::Protocol);
  return text;
}

// Writes both numbers lowest byte first, independent of the machine's byte order. A length of 300
// (0x12C) becomes 44, 1, 0, 0 in bytes 4 to 7.
std::array<unsigned char, kFrameHeaderBytes> encode_frame_header(std::uint32_t opcode, std::uint32_t length) {
  std::array<unsigned char, kFrameHeaderBytes> bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(opcode >> (8 * i));
    bytes[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  return bytes;
}

FrameHeader decode_frame_header(std::span<const unsigned char, kFrameHeaderBytes> bytes) {
  FrameHeader header;
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast must come before the shift: an `unsigned char` would be promoted to a signed `int`,
    // and a byte of 0x80 or more shifted by 24 does not fit there. The `|=` relies on the fields
    // starting at 0.
    header.opcode |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    header.length |= static_cast<std::uint32_t>(bytes[4 + i]) << (8 * i);
  }
  return header;
}

// Without a nonce the frame is judged by its event, with one by the nonce it carries. A payload
// that is not an object has neither and is Ignored.
FrameVerdict evaluate_frame(const core::Json& payload, const std::optional<std::string>& nonce) {
  const bool object = payload.is_object();
  // Gives null for a missing member and for one that is not a string, so `"evt":null` in a normal
  // reply counts as no event. The pointer leads into `payload` and is valid as long as that is.
  auto string_member = [&](const char* name) -> const std::string* {
    if (!object) return nullptr;
    auto found = payload.find(name);
    return found != payload.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* evt = string_member("evt");
  bool matched = false;
  if (nonce) {
    const std::string* carried = string_member("nonce");
    matched = carried != nullptr && *carried == *nonce;
  } else {
    matched = evt != nullptr && *evt == "READY";
  }
  // Must be asked before `matched` is returned, since an error reply carries the awaited nonce as
  // well and would pass as success. While a nonce is awaited, an error without it belongs to
  // something else and is not a rejection.
  if (evt != nullptr && *evt == "ERROR" && (!nonce || matched)) return FrameVerdict::Rejected;
  return matched ? FrameVerdict::Matched : FrameVerdict::Ignored;
}

DiscordConnection::DiscordConnection(std::unique_ptr<DiscordStream> stream, std::int32_t pid)
    : stream_(std::move(stream)), pid_(pid) {}

// Repeats partial writes until all bytes are out. The span does not own its bytes, so the caller
// must keep the buffer alive until this has finished; `send` does so in its own coroutine frame.
asio::awaitable<PresenceResult<void>> DiscordConnection::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    auto writing = stream_->write_some(bytes);
    auto written = co_await std::move(writing);
    // Zero bytes accepted is treated as a failure, because retrying without progress could loop
    // forever.
    if (!written || *written == 0) co_return failed(PresenceConnectError::Unavailable);
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  co_return PresenceResult<void>{};
}

// Fills the whole buffer or fails; a frame may arrive in pieces of any size. An empty buffer
// succeeds without touching the stream, which is what a payload of length 0 needs.
asio::awaitable<PresenceResult<void>> DiscordConnection::read_exactly(std::span<unsigned char> buffer) {
  while (!buffer.empty()) {
    auto reading = stream_->read_some(buffer);
    auto read = co_await std::move(reading);
    // An end of the stream inside a frame is an I/O failure ("early eof").
    if (!read || *read == 0) co_return failed(PresenceConnectError::Unavailable);
    buffer = buffer.subspan(std::min(*read, buffer.size()));
  }
  co_return PresenceResult<void>{};
}

asio::awaitable<PresenceResult<void>> DiscordConnection::send(std::uint32_t opcode, core::Json payload) {
  // The payload is written out and measured before anything is sent, so one that is too long
  // leaves the stream untouched.
  auto text = presence_payload(payload);
  if (!text) co_return std::unexpected(text.error());
  std::vector<unsigned char> frame(kFrameHeaderBytes + text->size());
  const auto header = encode_frame_header(opcode, static_cast<std::uint32_t>(text->size()));
  std::ranges::copy(header, frame.begin());
  std::memcpy(frame.data() + kFrameHeaderBytes, text->data(), text->size());
  auto writing = write_all(frame);
  co_return co_await std::move(writing);
}

// Each round reads one whole frame. Failing in the middle leaves the stream at an unknown place
// between frames, which is why the connection cannot be used afterwards.
asio::awaitable<PresenceResult<void>> DiscordConnection::receive(std::optional<std::string> expected_nonce) {
  for (std::size_t frames = 0; frames < kMaxPresenceFramesPerReceive; ++frames) {
    std::array<unsigned char, kFrameHeaderBytes> head{};
    auto heading = read_exactly(head);
    if (auto read = co_await std::move(heading); !read) co_return read;
    const FrameHeader header = decode_frame_header(head);
    // The length comes from the other side and may be up to 4 GiB, so it is checked before it
    // sizes the string below.
    if (header.length > kMaxPresencePayloadBytes) co_return failed(PresenceConnectError::Protocol);
    std::string text(header.length, '\0');
    auto reading = read_exactly(std::span(reinterpret_cast<unsigned char*>(text.data()), text.size()));
    if (auto read = co_await std::move(reading); !read) co_return read;
    // Parsed before the opcode is looked at, so a ping or close with broken JSON is Protocol too,
    // not a pong or Rejected.
    auto payload = core::parse_json(text, {.max_bytes = kMaxPresencePayloadBytes});
    if (!payload) co_return failed(PresenceConnectError::Protocol);
    // The enumeration has a fixed underlying type, so casting an unknown number is well defined
    // and ends in `default`. Handshake and Pong end there as well, since they are not expected
    // from the client.
    switch (static_cast<DiscordOpcode>(header.opcode)) {
      case DiscordOpcode::Ping: {
        auto answering = send(static_cast<std::uint32_t>(DiscordOpcode::Pong), *payload);
        if (auto sent = co_await std::move(answering); !sent) co_return sent;
        // Continues the loop over frames, so an answered ping uses up one of the eight.
        continue;
      }
      case DiscordOpcode::Frame:
        break;
      case DiscordOpcode::Close:
        co_return failed(PresenceConnectError::Rejected);
      default:
        co_return failed(PresenceConnectError::Protocol);
    }
    switch (evaluate_frame(*payload, expected_nonce)) {
      case FrameVerdict::Matched:
        co_return PresenceResult<void>{};
      case FrameVerdict::Rejected:
        co_return failed(PresenceConnectError::Rejected);
      case FrameVerdict::Ignored:
        break;
    }
  }
  co_return failed(PresenceConnectError::Protocol);
}

asio::awaitable<PresenceResult<void>> DiscordConnection::publish(core::Json activity) {
  // A new nonce for each call keeps a late reply to an earlier command from being taken for the
  // answer to this one.
  const std::string nonce = core::Uuid::v4().to_string();
  core::Json command = core::Json::object();
  command["cmd"] = "SET_ACTIVITY";
  command["args"] = core::Json::object();
  command["args"]["pid"] = pid_;
  command["args"]["activity"] = std::move(activity);
  command["nonce"] = nonce;
  auto sending = send(static_cast<std::uint32_t>(DiscordOpcode::Frame), command);
  if (auto sent = co_await std::move(sending); !sent) co_return sent;
  auto receiving = receive(nonce);
  co_return co_await std::move(receiving);
}

asio::awaitable<PresenceResult<std::unique_ptr<PresenceConnection>>> connect_discord(
    std::string application_id, std::vector<std::filesystem::path> folders) {
  if (!valid_application_id(application_id)) co_return failed(PresenceConnectError::Rejected);
  auto finding = first_accepting(discord_socket_paths(folders));
  auto socket = co_await std::move(finding);
  if (!socket) co_return failed(PresenceConnectError::Unavailable);
  // Held as the concrete type until the end, because `send` and `receive` are not part of
  // `PresenceConnection`. Each early return below destroys it and so closes the socket.
  auto connection =
      std::make_unique<DiscordConnection>(std::make_unique<SocketStream>(std::move(*socket)), ::getpid());
  core::Json handshake = core::Json::object();
  handshake["v"] = 1;
  handshake["client_id"] = application_id;
  auto greeting = connection->send(static_cast<std::uint32_t>(DiscordOpcode::Handshake), handshake);
  if (auto sent = co_await std::move(greeting); !sent) co_return std::unexpected(sent.error());
  // No nonce: the handshake is answered by the READY event, not by a reply that carries an id.
  auto awaiting = connection->receive(std::nullopt);
  if (auto ready = co_await std::move(awaiting); !ready) co_return std::unexpected(ready.error());
  co_return std::unique_ptr<PresenceConnection>(std::move(connection));
}

asio::awaitable<PresenceResult<std::unique_ptr<PresenceConnection>>> NativePresenceBackend::connect(
    std::string application_id) {
  auto folders = discord_candidate_folders([](const char* variable) -> std::optional<std::string> {
    const char* value = std::getenv(variable);
    if (value == nullptr) return std::nullopt;
    // Copied at once, because the memory `getenv` points to may change when the environment does.
    return std::string(value);
  });
  auto connecting = connect_discord(std::move(application_id), std::move(folders));
  co_return co_await std::move(connecting);
}

}  // namespace vz::platform
