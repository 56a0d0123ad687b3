#include "libs/tickets/ticket_store.hpp"

#include <mutex>

#include "libs/core/clock.hpp"
#include "libs/core/timestamp.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/private_files.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {

namespace {

constexpr std::string_view kWorkspaceFile = "workspace.json";
constexpr std::string_view kPreviousFile = "workspace.previous.json";
constexpr std::size_t kConnectionLimit = 100;
constexpr std::size_t kConnectionNameBytes = 160;

struct LoadedWorkspace {
  Workspace workspace;
  std::optional<std::string> bytes;
  bool newer_build = false;
};

// A document of a newer build is checked as if it had schema 1 and keeps its
// own number, so it can be read but never changed.
Result<LoadedWorkspace> decode_workspace(std::string bytes) {
  auto value = schema::decode(bytes, kFileLimit);
  if (!value) return std::unexpected(Error::RecoveryRequired);
  Json kept_version = member(*value, "schemaVersion");
  auto version = non_negative(kept_version);
  bool newer_build = version && *version > 1;
  if (newer_build) (*value)["schemaVersion"] = std::uint64_t{1};
  auto workspace = VZ_TRY(Workspace::from_value(std::move(*value)));
  if (newer_build) workspace.value()["schemaVersion"] = std::move(kept_version);
  return LoadedWorkspace{std::move(workspace), std::move(bytes), newer_build};
}

// The previous copy first, so that a failure leaves the old document in both
// files or the new one in place. Returns the text now in place.
Result<std::string> store_workspace(const std::filesystem::path& folder, const Workspace& workspace,
                                    const std::optional<std::string>& loaded_bytes) {
  auto text = VZ_TRY(encode(workspace.value()));
  if (text.size() > kFileLimit) return std::unexpected(Error::CapacityExceeded);
  if (loaded_bytes) {
    VZ_TRY(disk::write_file(folder, *loaded_bytes, kPreviousFile));
  }
  VZ_TRY(disk::write_file(folder, text, kWorkspaceFile));
  return text;
}

// Checks that a change may be stored.
Result<void> check_change(const Workspace& workspace, bool newer_build) {
  if (newer_build) return std::unexpected(Error::UnsupportedSchema);
  const Json& revision = member(workspace.value(), "revision");
  if (revision.is_number_unsigned() && revision.get<std::uint64_t>() >= kLargestRevision) {
    return std::unexpected(Error::CapacityExceeded);
  }
  if (revision.is_number_integer() && revision.get<std::int64_t>() >= static_cast<std::int64_t>(kLargestRevision)) {
    return std::unexpected(Error::CapacityExceeded);
  }
  if (!workspace.validate_records() || !workspace.validate_graph()) return std::unexpected(Error::InvalidRequest);
  return {};
}

}  // namespace

// The last board decoded for a read or stored by a change, by the bytes of
// the file it came from or went to. Its users hold it by a shared pointer, so
// a board being read survives its replacement; it is never changed once kept.
// Each board kept gets the next number, never given to another.
class TicketStore::BoardCache {
 public:
  using Board = std::shared_ptr<const LoadedWorkspace>;
  struct Kept {
    Board board;
    std::uint64_t number = 0;
  };

  Kept find(std::string_view bytes) const {
    std::lock_guard lock(mutex_);
    return board_.board && board_.board->bytes == bytes ? board_ : Kept{};
  }

  // The board kept for these bytes, else theirs, decoded and kept.
  Result<Kept> find_or_decode(std::string bytes, Board* replaced) {
    Kept kept = find(bytes);
    if (kept.board) return kept;
    auto decoded = VZ_TRY(decode_workspace(std::move(bytes)));
    return keep(std::make_shared<const LoadedWorkspace>(std::move(decoded)), replaced);
  }

  // The folder's board as stored, kept or decoded; the first read of a
  // folder creates the document. The caller holds the writer lock. The
  // board this one replaces goes to `replaced` when given.
  Result<Kept> read_stored(const std::filesystem::path& folder, Board* replaced = nullptr) {
    auto kept = VZ_TRY(read_if_stored(folder, replaced));
    if (kept) return std::move(*kept);
    return create(folder, replaced);
  }

  // The same, but nothing (and no new document) while the folder has none.
  Result<std::optional<Kept>> read_if_stored(const std::filesystem::path& folder, Board* replaced) {
    auto bytes = VZ_TRY(disk::read_file(folder, kWorkspaceFile));
    if (!bytes) return std::nullopt;
    return find_or_decode(std::move(*bytes), replaced);
  }

  // A new document, stored and kept.
  Result<Kept> create(const std::filesystem::path& folder, Board* replaced) {
    Workspace created = Workspace::create();
    auto stored = VZ_TRY(store_workspace(folder, created, std::nullopt));
    return keep(std::make_shared<const LoadedWorkspace>(LoadedWorkspace{std::move(created), std::move(stored), false}),
                replaced);
  }

  // Without `replaced`, the board given up (maybe large) is freed here,
  // outside the lock.
  Kept keep(Board board, Board* replaced = nullptr) {
    std::unique_lock lock(mutex_);
    Kept kept{std::move(board), ++last_number_};
    std::swap(board_, kept);
    Kept now = board_;
    lock.unlock();
    if (replaced) *replaced = std::move(kept.board);
    return now;
  }

 private:
  mutable std::mutex mutex_;
  Kept board_;
  std::uint64_t last_number_ = 0;
};

TicketStore::TicketStore(std::filesystem::path folder, StoreOptions options)
    : folder_(std::move(folder)), options_(options), cache_(std::make_shared<BoardCache>()) {}

const core::Clock& TicketStore::clock() const { return disk::clock_or_system(options_.clock); }

std::int64_t TicketStore::now_unix_ms() const { return clock().now_unix_ms(); }

std::string TicketStore::now_text() const { return core::format_timestamp(now_unix_ms()); }

Result<Json> TicketStore::transaction(const Operation& operation) const {
  auto lock =
      VZ_TRY(disk::take_lock(folder_, disk::kWriterLock, {options_.lock_timeout, options_.lock_retry}, clock()));
  auto bytes = VZ_TRY(disk::read_file(folder_, kWorkspaceFile));

  // A kept board of the same bytes is copied, which costs less than decoding
  // them; a board decoded here is not kept, since the change replaces it.
  // The board a change stores is kept instead, by the text it stored.
  Result<LoadedWorkspace> loaded = std::unexpected(Error::RecoveryRequired);
  if (!bytes) {
    loaded = LoadedWorkspace{Workspace::create(), std::nullopt, false};
  } else if (auto kept = cache_->find(*bytes).board) {
    loaded = LoadedWorkspace{kept->workspace, std::move(bytes), kept->newer_build};
  } else {
    loaded = decode_workspace(std::move(*bytes));
  }
  if (!loaded) return std::unexpected(loaded.error());
  Workspace& workspace = loaded->workspace;
  const Loaded info{loaded->newer_build};

  auto change = VZ_TRY(operation(workspace, info));
  if (change.changed) {
    VZ_TRY(check_change(workspace, info.newer_build));
  }
  if (!change.changed && loaded->bytes) return std::move(change.result);

  // A new document written for the first time keeps the revision it was made with.
  std::uint64_t revision = workspace.revision().value_or(0);
  workspace.value()["revision"] = revision + (change.changed ? 1 : 0);
  auto stored = VZ_TRY(store_workspace(folder_, workspace, loaded->bytes));
  cache_->keep(
      std::make_shared<const LoadedWorkspace>(LoadedWorkspace{std::move(workspace), std::move(stored), false}));
  return std::move(change.result);
}

Result<Json> TicketStore::read_transaction(const Reading& reading) const {
  auto lock =
      VZ_TRY(disk::take_lock(folder_, disk::kWriterLock, {options_.lock_timeout, options_.lock_retry}, clock()));
  auto kept = VZ_TRY(cache_->read_stored(folder_));
  return reading(kept.board->workspace, Loaded{kept.board->newer_build});
}

Result<Json> TicketStore::snapshot() const {
  return read_transaction([](const Workspace& workspace, const Loaded&) -> Result<Json> { return workspace.value(); });
}

Result<SharedDocument> TicketStore::shared_snapshot() const {
  auto read = VZ_TRY(shared_read(true));
  return std::move(*read);
}

Result<std::optional<SharedDocument>> TicketStore::stored_snapshot() const { return shared_read(false); }

Result<std::optional<SharedDocument>> TicketStore::shared_read(bool create) const {
  // Nor does it make the lock file of a folder that has no board.
  std::error_code failed;
  if (!create && !std::filesystem::exists(board_file(folder_), failed) && !failed) return std::nullopt;
  auto lock =
      VZ_TRY(disk::take_lock(folder_, disk::kWriterLock, {options_.lock_timeout, options_.lock_retry}, clock()));
  BoardCache::Board replaced;
  auto kept = VZ_TRY(cache_->read_if_stored(folder_, &replaced));
  if (!kept && !create) return std::nullopt;
  if (!kept) kept = VZ_TRY(cache_->create(folder_, &replaced));
  const Json& document = kept->board->workspace.value();
  std::string_view text = kept->board->bytes ? std::string_view(*kept->board->bytes) : std::string_view();
  return SharedDocument{std::shared_ptr<const Json>(std::move(kept->board), &document), text, kept->number,
                        std::move(replaced)};
}

Result<Json> TicketStore::create_connection(std::string_view name, bool read_only) const {
  std::string trimmed_name(trimmed(name));
  if (trimmed_name.empty() || trimmed_name.size() > kConnectionNameBytes) {
    return std::unexpected(Error::InvalidRequest);
  }
  return transaction([&](Workspace& workspace, const Loaded&) -> Result<Change> {
    if (workspace.records("connections").size() >= kConnectionLimit) return std::unexpected(Error::CapacityExceeded);
    Json record = Json::object();
    record["id"] = workspace::uuid();
    record["name"] = trimmed_name;
    record["readOnly"] = read_only;
    record["createdAt"] = now_text();
    record["revokedAt"] = nullptr;
    workspace.put("connections", record);
    return Change{std::move(record), true};
  });
}

Result<void> TicketStore::revoke_connection(std::string_view id) const {
  VZ_TRY(transaction([&](Workspace& workspace, const Loaded&) -> Result<Change> {
    auto connection = VZ_TRY(workspace.find("connections", id));
    connection["revokedAt"] = now_text();
    workspace.put("connections", std::move(connection));
    return Change{nullptr, true};
  }));
  return {};
}

std::filesystem::path TicketStore::board_file(const std::filesystem::path& folder) { return folder / kWorkspaceFile; }

Result<std::optional<std::string>> TicketStore::read(const std::filesystem::path& folder, std::string_view name) {
  return disk::read_file(folder, name);
}

Result<void> TicketStore::write(const std::filesystem::path& folder, std::string_view bytes, std::string_view name) {
  return disk::write_file(folder, bytes, name);
}

}  // namespace vz::tickets
