#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/tickets/ticket_json.hpp"

namespace vz::core {
class Clock;
}

// The ticket storage folder and the tool call pipeline that the desktop
// program's ticket commands and the `velmora-tickets` tool server share.
//
// Every operation is one transaction: take the folder's writer lock
// (`writer.lock`, retried every 10 ms for at most 2 s, else `store_busy`),
// read `workspace.json`, run on the document in memory, check the result and
// store it only when it changed (the old bytes first go to
// `workspace.previous.json`). The file is read again by every operation, so
// the desktop program and any number of tool processes can work on one folder.
//
// Decoding and checking a large board costs far more than reading it, so a
// store keeps the last board it decoded and checked for a read, or stored
// for a change, keyed by the exact bytes of the file: when the file holds
// the very same bytes again, that board is used instead of decoding them
// anew. Changes work on a copy, so a failed change never reaches it.
//
// All operations block the calling thread (file lock, file input and output):
// the desktop program runs them on its blocking pool. A `TicketStore` is a
// small value; copies share the kept board and may be used from several
// threads at once. The kept board goes away with the last copy.
namespace vz::tickets {

class Workspace;

// The caller of a tool call: the desktop's own user, or a tool connection.
class TicketActor {
 public:
  // The desktop user: client "builder", author "You", never read-only.
  static TicketActor local() { return TicketActor(std::nullopt); }
  // A tool connection by its id; it must name an unrevoked connection record.
  static TicketActor connection(std::string id) { return TicketActor(std::move(id)); }

  bool is_local() const { return !connection_.has_value(); }
  // The connection id; empty for the local user.
  std::string_view connection_id() const { return connection_ ? std::string_view(*connection_) : std::string_view(); }

 private:
  explicit TicketActor(std::optional<std::string> connection) : connection_(std::move(connection)) {}
  std::optional<std::string> connection_;
};

struct StoreOptions {
  // Time stamps and lock deadlines; the system clock when null. Must outlive
  // every store that uses it.
  const core::Clock* clock = nullptr;
  std::chrono::milliseconds lock_timeout{2000};
  std::chrono::milliseconds lock_retry{10};
};

// The whole workspace document as a store keeps it, shared and never
// changed, with the number of its keeping: a number is given to one board
// only, and a read answers the same board (and number) again exactly while
// the file still holds the bytes it came from or went to, whichever process
// wrote them.
struct SharedDocument {
  std::shared_ptr<const Json> document;
  // The text the document was read from or stored as, which lives as long as
  // `document` does.
  std::string_view text;
  std::uint64_t number = 0;
  // The board this read took the place of in the store's keeping, if any:
  // freeing a large board takes a while, so the caller lets go of it once
  // it has answered.
  std::shared_ptr<const void> replaced;
};

class TicketStore {
 public:
  explicit TicketStore(std::filesystem::path folder, StoreOptions options = {});

  const std::filesystem::path& folder() const { return folder_; }

  // Runs one catalog tool for `caller`. The arguments are checked against
  // the tool's input schema before the folder is touched (`unknown_tool`,
  // `invalid_request`). Write tools need `idempotencyKey`: a repeat of the
  // identical request by the same client returns the first result and
  // changes nothing; the same key with another request is
  // `idempotency_conflict`.
  Result<Json> call(std::string_view tool, const Json& arguments, const TicketActor& caller) const;

  // True when the caller may not change the document: a read-only
  // connection, or a document written by a newer build.
  Result<bool> is_read_only(const TicketActor& caller) const;

  // The whole workspace document.
  Result<Json> snapshot() const;
  // The same, shared rather than copied; see SharedDocument. A caller may
  // keep what it makes of the document by its number.
  Result<SharedDocument> shared_snapshot() const;
  // The same, or nothing while the folder holds no board yet: unlike the
  // others, this read creates none.
  Result<std::optional<SharedDocument>> stored_snapshot() const;

  // A new usable connection record (name trimmed, 1 to 160 bytes; at most
  // 100 records ever, revoked ones included).
  Result<Json> create_connection(std::string_view name, bool read_only) const;
  // Marks a connection revoked (again, when it already was).
  Result<void> revoke_connection(std::string_view id) const;

  // Takes another application's board (a workspace document of this
  // format) when the folder's board has no tasks: its tasks, comments,
  // history, projects and labels replace the empty ones here, task numbers
  // continue after both boards' and this folder's identity, connections
  // and receipts stay; its connections are not carried. False, with
  // nothing changed, when tasks are here already. The board must read as a
  // stored document does (`recovery_required`); a newer build's board is
  // `unsupported_schema`.
  Result<bool> import_board(Json board) const;

  // Puts `workspace.previous.json` back in place: the current file is set
  // aside as "workspace.recovered-<uuid>.json", task numbers never go back,
  // every revision moves past any a client has seen, every receipt is
  // invalidated and every connection revoked. Returns the restored document.
  Result<Json> restore_previous() const;
  // Deletes all but the four newest recovered copies besides `just_written`.
  // Reports nothing.
  static void prune_recovered_copies(const std::filesystem::path& folder, std::string_view just_written);

  // The board's file in `folder`.
  static std::filesystem::path board_file(const std::filesystem::path& folder);
  // One file of the folder: its bytes, or nothing when it does not exist.
  static Result<std::optional<std::string>> read(const std::filesystem::path& folder, std::string_view name);
  // Replaces one file of the folder atomically.
  static Result<void> write(const std::filesystem::path& folder, std::string_view bytes, std::string_view name);

 private:
  // What a transaction learnt while loading: whether a newer build wrote
  // the document.
  struct Loaded {
    bool newer_build = false;
  };
  struct Change {
    Json result;
    bool changed = false;
  };
  using Operation = std::function<Result<Change>(Workspace&, const Loaded&)>;
  using Reading = std::function<Result<Json>(const Workspace&, const Loaded&)>;
  class BoardCache;

  // A change: runs on a copy of the board and stores it when it changed.
  Result<Json> transaction(const Operation& operation) const;
  // A read: runs on the board as it was decoded, which the store may keep.
  Result<Json> read_transaction(const Reading& reading) const;
  Result<std::optional<SharedDocument>> shared_read(bool create) const;
  const core::Clock& clock() const;
  std::int64_t now_unix_ms() const;
  std::string now_text() const;

  std::filesystem::path folder_;
  StoreOptions options_;
  std::shared_ptr<BoardCache> cache_;
};

// Keeps the newest receipts: always the one just added (the last), then
// newer to older while they are at most 7 days older than `now`, at most
// 1,000 and at most 4 MiB of stored text. Oldest first, as given.
Result<Json> retain_receipts(const Json& receipts, std::string_view now);

}  // namespace vz::tickets
