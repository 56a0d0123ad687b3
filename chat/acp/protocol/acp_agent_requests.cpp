// The requests an agent sends the client: reading and writing text files in
// its workspace and asking for permission. Each gets exactly one answer
// (a permission request handed to the user gets it later); the session
// goes on after every refusal.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/acp/acp_session_state.hpp"
#include "chat/acp/protocol/acp_fs_boundary.hpp"
#include "chat/acp/protocol/acp_permissions.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_in_place.hpp"

namespace vz::chat::acp {

using core::codec::kInPlace;
using core::codec::in_place_members;
namespace {

namespace asio = boost::asio;

// The largest answer to a read, as written on the wire.
constexpr std::size_t kMaxReadAnswerBytes = 16'777'216;

constexpr std::string_view kCouldNotRead = "the file could not be read";
constexpr std::string_view kCouldNotWrite = "the file could not be written";
constexpr std::string_view kTooLarge = "the file is too large";

// Callers get the same result type either way. Without a blocking pool the body runs right here,
// so the file work holds up the calling thread until it is done.
template <typename F>
asio::awaitable<core::BlockingResult<std::invoke_result_t<F&>>> run_file_work(Shared& shared, F body) {
  if (shared.blocking() == nullptr) co_return core::detail::invoke_catching(body);
  // Named first: g++ 12 may destroy temporaries of a co_await twice.
  auto pending = core::run_blocking(*shared.blocking(), std::move(body));
  co_return co_await std::move(pending);
}

// The parameters of the file requests, looked at in place in the request's
// own `params`; other members are ignored.
struct FileParams {
  // These pointers borrow from the request's `params`, which must stay alive and unmoved while
  // they are used. The handlers take `params` by value, so it lives in their coroutine frame
  // across each co_await.
  const core::Json* path = nullptr;
  const core::Json* line = nullptr;
  const core::Json* limit = nullptr;
  const core::Json* content = nullptr;
};

// Every member is defaulted, so a missing one leaves its pointer null; the handlers decide what is
// required and of which type.
constexpr auto kFileParams =
    core::codec::record<FileParams>("FileParams", {.unknown = core::UnknownMembers::Ignore},
                                    core::codec::field("path", &FileParams::path, kInPlace).defaulted(),
                                    core::codec::field("line", &FileParams::line, kInPlace).defaulted(),
                                    core::codec::field("limit", &FileParams::limit, kInPlace).defaulted(),
                                    core::codec::field("content", &FileParams::content, kInPlace).defaulted());

// A non-empty "path" text.
std::optional<std::string> request_path(const FileParams& params) {
  const core::Json* path = params.path;
  // The type test must come before get_ref, which throws when the value is not a string.
  if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
  return path->get<std::string>();
}

// A JSON number holding a non-negative integer; anything else is absent.
std::optional<std::uint64_t> request_count(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
    return std::nullopt;
  }
  // A whole number may arrive written as a float: 3.0 counts as 3, while 2.5 is absent.
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // The upper bound is 2^64, the first double too big for the result; casting it or anything
    // larger would be undefined. NaN fails the comparisons and so ends up absent.
    if (number >= 0 && number < 18446744073709551616.0 && std::trunc(number) == number) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

// The read work sets exactly one of these, so once refusal and failure are ruled out, text can be
// dereferenced.
struct ReadOutcome {
  std::optional<std::string> text;
  std::optional<FsRefusal> refusal;
  std::optional<FsReadFailure> failure;
};

// Sends the result if its serialized form fits the limit, otherwise an error carrying the fallback
// text.
asio::awaitable<void> respond_within_frame(AcpRpcClient& client, RequestId id, core::Json result,
                                           std::string fallback) {
  // The verdict is kept in a flag because co_await is not allowed inside a catch handler.
  bool fits = false;
  try {
    // The serialized message is measured, not the file, because JSON escaping makes text grow:
    // each newline takes two bytes. A message of exactly 16777216 bytes still fits. The id is
    // moved only after this use.
    fits = response_message(id, result).dump().size() < kMaxReadAnswerBytes + 1;
  } catch (const core::Json::exception&) {
    fits = false;
  }
  if (!fits) {
    co_await client.respond_error(std::move(id), kAcpInvalidParams, fallback);
    co_return;
  }
  co_await client.respond(std::move(id), std::move(result));
}

asio::awaitable<void> handle_read_text_file(Shared& shared, RequestId id, core::Json params) {
  const FileParams given = in_place_members(kFileParams, params);
  std::optional<std::string> path = request_path(given);
  if (!path) {
    co_await shared.client().respond_error(std::move(id), kAcpInvalidParams, "path is required");
    co_return;
  }
  // A line or limit that is not a usable count, such as -1 or "5", is treated as not given; the
  // read is not refused for it.
  const std::optional<std::uint64_t> line = request_count(given.line);
  const std::optional<std::uint64_t> limit = request_count(given.limit);
  FsBoundary boundary{shared.workspace_root(), shared.allowed_roots()};
  // The work may run on a pool thread, so it owns its boundary and path and touches neither the
  // session nor `params`.
  auto read_work = [boundary = std::move(boundary), path = std::move(*path)]() {
    ReadOutcome outcome;
    auto resolved = boundary.resolve_for_reading(path);
    if (!resolved) {
      outcome.refusal = resolved.error();
      return outcome;
    }
    auto text = boundary.read_text(*resolved);
    if (text) {
      outcome.text = std::move(*text);
    } else if (text.error() == FsReadFailure::Refused) {
      // A refusal met while reading joins those from resolving the path, so both are answered as
      // invalid parameters with a refusal text.
      outcome.refusal = FsRefusal::Unresolvable;
    } else {
      outcome.failure = text.error();
    }
    return outcome;
  };
  auto reading = run_file_work(shared, std::move(read_work));
  auto done = co_await std::move(reading);
  if (!done) {
    co_await shared.client().respond_error(std::move(id), kAcpInternalError, std::string(kCouldNotRead));
    co_return;
  }
  if (done->refusal) {
    co_await shared.client().respond_error(std::move(id), kAcpInvalidParams,
                                           std::string(fs_refusal_text(*done->refusal)));
    co_return;
  }
  if (done->failure) {
    switch (*done->failure) {
      case FsReadFailure::NotFound:
        co_await shared.client().respond_error(std::move(id), kAcpResourceNotFound, "the file was not found");
        co_return;
      case FsReadFailure::TooLarge:
        co_await shared.client().respond_error(std::move(id), kAcpInvalidParams, std::string(kTooLarge));
        co_return;
      // Refused was already turned into a refusal by the read work; it is listed to keep the
      // switch complete.
      case FsReadFailure::Unreadable:
      case FsReadFailure::Refused:
        break;
    }
    co_await shared.client().respond_error(std::move(id), kAcpInternalError, std::string(kCouldNotRead));
    co_return;
  }
  core::Json result{{"content", slice_lines(*done->text, line, limit)}};
  // The result holds its own text by now, so the whole file is released before the answer is
  // serialized.
  done->text.reset();
  co_await respond_within_frame(shared.client(), std::move(id), std::move(result), std::string(kTooLarge));
}

asio::awaitable<void> handle_write_text_file(Shared& shared, RequestId id, core::Json params) {
  const FileParams given = in_place_members(kFileParams, params);
  std::optional<std::string> path = request_path(given);
  const core::Json* content = given.content;
  if (!path || content == nullptr || !content->is_string()) {
    co_await shared.client().respond_error(std::move(id), kAcpInvalidParams, "path and content are required");
    co_return;
  }
  // The size is counted in bytes, and exactly the maximum is accepted. The check looks at the text
  // in place, before the copy made for the write work.
  if (content->get_ref<const std::string&>().size() > kAcpMaxFileBytes) {
    co_await shared.client().respond_error(std::move(id), kAcpInvalidParams, "content is too large");
    co_return;
  }
  // Read before the work is handed over, so the pool thread uses this copied value and not the
  // session.
  const bool read_only = shared.read_only();
  FsBoundary boundary{shared.workspace_root(), shared.allowed_roots()};
  struct WriteOutcome {
    std::optional<FsRefusal> refusal;
    bool written = false;
  };
  auto write_work = [boundary = std::move(boundary), path = std::move(*path), text = content->get<std::string>(),
                     read_only]() {
    WriteOutcome outcome;
    // Tested before the path is resolved, so a read-only session gives the same refusal whatever
    // the path.
    if (read_only) {
      outcome.refusal = FsRefusal::ReadOnly;
      return outcome;
    }
    auto resolved = boundary.resolve_for_reading(path);
    if (!resolved) {
      outcome.refusal = resolved.error();
      return outcome;
    }
    outcome.written = boundary.write_confined(*resolved, text).has_value();
    return outcome;
  };
  auto writing = run_file_work(shared, std::move(write_work));
  auto done = co_await std::move(writing);
  // Refusals must be looked at first: a refused write also has `written` false and would otherwise
  // be answered as an internal error.
  if (done && done->refusal) {
    co_await shared.client().respond_error(std::move(id), kAcpInvalidParams,
                                           std::string(fs_refusal_text(*done->refusal)));
    co_return;
  }
  if (!done || !done->written) {
    co_await shared.client().respond_error(std::move(id), kAcpInternalError, std::string(kCouldNotWrite));
    co_return;
  }
  // Success is answered with an empty object; a default-constructed Json would be sent as null.
  core::Json written = core::Json::object();
  co_await shared.client().respond(std::move(id), std::move(written));
}

}  // namespace

// The request is owned by this coroutine, but `shared` is only referenced and must outlive it,
// including while file work is pending.
asio::awaitable<void> handle_request(Shared& shared, IncomingRequest request) {
  if (request.method == "fs/read_text_file") {
    co_await handle_read_text_file(shared, std::move(request.id), std::move(request.params));
  } else if (request.method == "fs/write_text_file") {
    co_await handle_write_text_file(shared, std::move(request.id), std::move(request.params));
  } else if (request.method == "session/request_permission") {
    // The request is passed whole, since its answer may come later and needs the id.
    co_await handle_permission(shared, std::move(request));
  } else {
    co_await shared.client().respond_error(std::move(request.id), kAcpMethodNotFound, "method not supported");
  }
}

}  // namespace vz::chat::acp
