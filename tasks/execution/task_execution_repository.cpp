#include "tasks/execution/task_execution_repository.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/timestamp.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/execution_files.hpp"
#include "libs/tickets/private_files.hpp"
#include "tasks/execution/document_swap.hpp"

namespace vz::tasks::execution {

namespace {

using tickets::Error;
using tickets::Result;

constexpr std::string_view kDocumentOpening = R"({"schemaVersion":1,"runs":[)";
constexpr std::string_view kDocumentClosing = "]}";

// The stored runs with the text form of each, from which a changed
// document is put together without writing the unchanged runs again. The
// runs are shared with the answers that still hold them.
struct Document {
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  std::vector<std::string> texts;
};

// The runs of `document`, to be changed: copied first while an answer
// still holds them.
Runs& writable(Document& document) {
  if (document.runs.use_count() > 1) {
    document.runs = std::make_shared<Runs>(*document.runs);
  } else {
    // Pairs with the release of the last answer that let them go, whose
    // reads must come before these writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *document.runs;
}

// One changed run: its new value at a position of the document, or at the
// end (the position just past the last run) for an appended one.
struct Change {
  std::size_t at;
  TaskExecution run;
  std::string text = {};  // the run's text form, filled in before storing
};
using Changes = std::vector<Change>;

enum class Operation : bool { Load, Other };

// True when `bytes` are exactly the text of `document`, compared piece by
// piece without joining the pieces.
bool holds(const Document& document, std::string_view bytes) {
  std::size_t size = kDocumentOpening.size() + kDocumentClosing.size();
  for (const std::string& text : document.texts) size += text.size() + 1;
  if (!document.texts.empty()) --size;
  if (bytes.size() != size || !bytes.starts_with(kDocumentOpening) || !bytes.ends_with(kDocumentClosing)) return false;
  std::size_t offset = kDocumentOpening.size();
  for (std::size_t i = 0; i < document.texts.size(); ++i) {
    if (i > 0 && bytes[offset++] != ',') return false;
    if (bytes.compare(offset, document.texts[i].size(), document.texts[i]) != 0) return false;
    offset += document.texts[i].size();
  }
  return true;
}

// The text of `document` with `changes` (in the order of their positions)
// in place, as the pieces that make it up, in order.
std::vector<std::string_view> document_pieces(const Document& document, const Changes& changes) {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * (document.texts.size() + changes.size()) + 2);
  pieces.push_back(kDocumentOpening);
  auto change = changes.begin();
  for (std::size_t i = 0; i <= document.texts.size(); ++i) {
    const bool replaced = change != changes.end() && change->at == i;
    if (i == document.texts.size() && !replaced) break;
    if (i > 0) pieces.push_back(",");
    pieces.push_back(replaced ? std::string_view((change++)->text) : std::string_view(document.texts[i]));
  }
  pieces.push_back(kDocumentClosing);
  return pieces;
}

bool unique_ids_and_receipts(const Runs& runs) {
  std::unordered_set<core::Uuid> ids;
  std::unordered_set<std::string_view> receipts;
  ids.reserve(runs.size());
  receipts.reserve(runs.size());
  for (const TaskExecution& run : runs) {
    if (!ids.insert(run.id).second || !receipts.insert(run.receipt).second) return false;
  }
  return true;
}

namespace codec = core::codec;

// A stored document's version, read before anything else; absent is the
// first version.
struct StoredVersion {
  std::optional<std::uint64_t> schema_version;
};

constexpr auto kStoredVersion =
    codec::record<StoredVersion>("struct TaskExecutions", {.unknown = core::UnknownMembers::Ignore},
                                 codec::field("schemaVersion", &StoredVersion::schema_version).defaulted());

struct DocumentRuns {
  Runs runs;
};

// The runs of a document of this version, each read as a stored text is,
// with `now` for the times an older one lacks.
std::optional<Runs> stored_runs(const core::Json& value, std::string_view now) {
  const auto run = codec::custom<TaskExecution>(
      [now](const core::Json& stored, const std::string& path) { return read_task_execution(stored, path, now); },
      [](const TaskExecution& held) { return to_value(held); });
  const auto document =
      codec::record<DocumentRuns>("struct TaskExecutions", {.unknown = core::UnknownMembers::Ignore},
                                  codec::field("runs", &DocumentRuns::runs, codec::array_of(run)).defaulted());
  auto read = document.read(value);
  if (!read) return std::nullopt;
  return std::move(read->runs);
}

// A document as stored: a newer format is refused before its runs are read,
// since this build may not be able to read them.
Result<Document> decode(std::string_view bytes, std::string_view now) {
  auto value = core::parse_json(bytes, {.max_bytes = tickets::kFileLimit});
  if (!value) return std::unexpected(Error::RecoveryRequired);
  auto version = kStoredVersion.read(*value);
  if (!version) return std::unexpected(Error::RecoveryRequired);
  if (version->schema_version.value_or(kExecutionsSchemaVersion) != kExecutionsSchemaVersion) {
    return std::unexpected(Error::UnsupportedSchema);
  }
  auto runs = stored_runs(*value, now);
  if (!runs) return std::unexpected(Error::RecoveryRequired);
  Document document;
  Runs& read = *document.runs;
  read = std::move(*runs);
  if (!unique_ids_and_receipts(read)) return std::unexpected(Error::RecoveryRequired);
  document.texts.reserve(read.size());
  for (const TaskExecution& run : read) document.texts.push_back(to_text(run));
  return document;
}

void apply(Document& document, Changes& changes) {
  if (changes.empty()) return;
  Runs& runs = writable(document);
  for (Change& change : changes) {
    if (change.at == runs.size()) {
      runs.push_back(std::move(change.run));
      document.texts.push_back(std::move(change.text));
    } else {
      runs[change.at] = std::move(change.run);
      document.texts[change.at] = std::move(change.text);
    }
  }
}

std::optional<std::size_t> position_of(const Runs& runs, const core::Uuid& id) {
  auto found = std::ranges::find(runs, id, &TaskExecution::id);
  if (found == runs.end()) return std::nullopt;
  return static_cast<std::size_t>(found - runs.begin());
}

// The same start request again: the same task, place, Agents, text and
// kind of workspace.
bool same_instructions(const TaskExecution& stored, const TaskExecution& repeated) {
  return stored.task_uuid == repeated.task_uuid && stored.source_workspace == repeated.source_workspace &&
         stored.agent_id == repeated.agent_id && stored.reviewer_id == repeated.reviewer_id &&
         stored.request == repeated.request && stored.new_project == repeated.new_project;
}

// Closes every active run of the document in place; true when there was one.
// What is left of the session of a run's engine is ended first: the earlier
// process died without ending it (its sweeper killed with it), and the run
// must not go on changing its worktree once it reads as interrupted.
bool close_active(Document& document, std::string_view now) {
  if (std::ranges::none_of(*document.runs, [](const TaskExecution& run) { return is_active(run.state); })) {
    return false;
  }
  bool closed = false;
  Runs& runs = writable(document);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    TaskExecution& run = runs[i];
    if (!is_active(run.state)) continue;
    if (run.engine_session) (void)pty::end_recorded_session(*std::exchange(run.engine_session, std::nullopt));
    run.state = TaskRunState::Interrupted;
    run.summary = kInterruptedSummary;
    run.projection_pending = true;
    run.updated_at = now;
    document.texts[i] = to_text(run);
    closed = true;
  }
  return closed;
}

// What an insert looks for among the stored runs, gathered in one pass.
struct InsertScan {
  const TaskExecution* repeat = nullptr;  // the first run of the same receipt
  bool task_active = false;
  bool id_taken = false;
  std::size_t active = 0;
};

InsertScan scan_for_insert(const Runs& runs, const TaskExecution& run) {
  InsertScan scan;
  for (const TaskExecution& stored : runs) {
    if (scan.repeat == nullptr && stored.receipt == run.receipt) scan.repeat = &stored;
    if (is_active(stored.state)) {
      ++scan.active;
      scan.task_active = scan.task_active || stored.task_uuid == run.task_uuid;
    }
    scan.id_taken = scan.id_taken || stored.id == run.id;
  }
  return scan;
}

Result<Changes> insert_step(const Runs& runs, TaskExecution run) {
  const InsertScan scan = scan_for_insert(runs, run);
  if (scan.repeat != nullptr) {
    if (!same_instructions(*scan.repeat, run)) return std::unexpected(Error::IdempotencyConflict);
    // A repetition: writing the unchanged document again would copy it over
    // the previous copy and so lose the one step back.
    return Changes{};
  }
  if (scan.task_active) return std::unexpected(Error::StoreBusy);
  if (scan.active >= kActiveRunLimit || runs.size() >= kStoredRunLimit) return std::unexpected(Error::CapacityExceeded);
  // A second run of one id would make the document unreadable for good.
  if (scan.id_taken) return std::unexpected(Error::IdempotencyConflict);
  return Changes{{runs.size(), std::move(run)}};
}

Result<Changes> save_step(const Runs& runs, TaskExecution run) {
  auto at = position_of(runs, run.id);
  if (!at) return std::unexpected(Error::NotFound);
  const TaskExecution& stored = runs[*at];
  if (stored.revision != run.revision) return std::unexpected(Error::RevisionConflict);
  // A receipt taken from another run would make the document unreadable.
  const bool receipt_taken = std::ranges::any_of(
      runs, [&](const TaskExecution& other) { return other.id != run.id && other.receipt == run.receipt; });
  if (receipt_taken) return std::unexpected(Error::IdempotencyConflict);
  run.revision = stored.revision + 1;
  return Changes{{*at, std::move(run)}};
}

Result<Changes> stop_step(const Runs& runs, const core::Uuid& id, const std::string& receipt, std::string_view now) {
  auto at = position_of(runs, id);
  if (!at) return std::unexpected(Error::NotFound);
  TaskExecution run = runs[*at];
  if (std::ranges::find(run.stop_receipts, receipt) != run.stop_receipts.end()) return Changes{};  // a repetition
  if (run.stop_receipts.size() >= kStopReceiptLimit) return std::unexpected(Error::CapacityExceeded);
  run.stop_receipts.push_back(receipt);
  if (is_active(run.state)) run.state = TaskRunState::CancelRequested;
  ++run.revision;
  run.updated_at = now;
  return Changes{{*at, std::move(run)}};
}

}  // namespace

struct TaskExecutionRepository::Shared {
  using Step = std::function<Result<Changes>(const Runs& runs, std::string_view now)>;

  std::filesystem::path folder;
  TaskExecutionRepositoryOptions options;

  std::mutex mutex;
  // Everything below is guarded by `mutex`.
  std::optional<tickets::TicketExecutionFile> owner;
  // Whether the runs that an earlier process left active have been closed.
  bool reconciled = false;
  // The document that `executions.json` held when last written or read in
  // its written form.
  std::optional<Document> kept;

  // Previous copies replaced by the latest changes, still open so that
  // giving their space back stays off the path of the answer; guarded by
  // their own mutex, so that closing them never waits for an operation.
  std::mutex retired_mutex;
  std::vector<core::UniqueFd> retired;

  const core::Clock& clock() const { return tickets::disk::clock_or_system(options.clock); }

  // Leaves the previous copy it replaced to `close_retired`.
  Result<StoredRuns> operate(Operation operation, const Step& step);
  void close_retired();

 private:
  Result<void> confirm_ownership() const;
  Result<void> store(const Document& document, const Changes& changes);
  Result<Document*> current(std::optional<Document>& fresh, bool& written_form, std::string_view now);
};

Result<void> TaskExecutionRepository::Shared::confirm_ownership() const {
  auto held = tickets::execution::identity_of(*owner);
  auto at_path = tickets::execution::identity_at(owner->lock_path());
  if (!held || !at_path || held->device != at_path->device || held->inode != at_path->inode || at_path->links != 1) {
    return std::unexpected(Error::PersistenceUnavailable);
  }
  return {};
}

// The old document becomes the previous copy as the new one takes its
// place; without an old one there is no previous copy to keep.
Result<void> TaskExecutionRepository::Shared::store(const Document& document, const Changes& changes) {
  core::UniqueFd replaced;
  auto stored =
      swap_in(folder, document_pieces(document, changes), kExecutionsFile, kPreviousExecutionsFile, &replaced);
  if (replaced) {
    std::lock_guard lock(retired_mutex);
    retired.push_back(std::move(replaced));
  }
  return stored;
}

void TaskExecutionRepository::Shared::close_retired() {
  std::vector<core::UniqueFd> closing;
  {
    std::lock_guard lock(retired_mutex);
    closing.swap(retired);
  }
}

// The document that `executions.json` holds: the kept one while the file
// holds exactly its text, else the file decoded as `fresh`, with
// `written_form` telling whether the file holds it in the form written.
Result<Document*> TaskExecutionRepository::Shared::current(std::optional<Document>& fresh, bool& written_form,
                                                           std::string_view now) {
  if (kept && holds_exactly(folder, kExecutionsFile, document_pieces(*kept, {}))) return &*kept;
  kept.reset();
  const std::optional<std::string> bytes = VZ_TRY(tickets::execution::read(folder, kExecutionsFile));
  fresh.emplace(bytes ? VZ_TRY(decode(*bytes, now)) : Document{});
  written_form = bytes && holds(*fresh, *bytes);
  return &*fresh;
}

Result<StoredRuns> TaskExecutionRepository::Shared::operate(Operation operation, const Step& step) {
  std::lock_guard lock(mutex);
  if (operation == Operation::Load && !owner) {
    owner.emplace(VZ_TRY(tickets::TicketExecutionFile::open(
        folder, {.clock = options.clock, .lock_timeout = options.lock_timeout, .lock_retry = options.lock_retry})));
  }
  if (!owner) return std::unexpected(Error::PersistenceUnavailable);
  // Taking the writer lock makes the folder private first.
  auto writer = VZ_TRY(tickets::disk::take_lock(folder, tickets::disk::kWriterLock,
                                                {options.lock_timeout, options.lock_retry}, clock()));
  VZ_TRY(confirm_ownership());
  const std::string now = core::format_timestamp(clock().now_unix_ms());
  std::optional<Document> fresh;
  bool written_form = false;
  Document* document = VZ_TRY(current(fresh, written_form, now));

  // The runs an earlier process left active are closed by the first
  // operation of this process that reads the document, before its own step
  // counts them.
  const bool closing = !reconciled && close_active(*document, now);
  auto step_changes = step(*document->runs, now);
  if (!step_changes) {
    if (closing) kept.reset();  // closed in memory only
    return std::unexpected(step_changes.error());
  }
  Changes changes = std::move(*step_changes);
  if (closing || !changes.empty()) {
    for (Change& change : changes) change.text = to_text(change.run);
    if (auto stored = store(*document, changes); !stored) {
      kept.reset();  // the file may or may not hold the new document now
      return std::unexpected(stored.error());
    }
    apply(*document, changes);
  }
  reconciled = true;
  if (fresh && (written_form || closing || !changes.empty())) {
    kept = std::move(fresh);
    document = &*kept;
  }
  return StoredRuns(document->runs);
}

namespace {

using Shared = TaskExecutionRepository::Shared;

// Runs `body` on the pool; once the answer is back with the caller, the
// previous copies it replaced are closed on the pool.
boost::asio::awaitable<Result<StoredRuns>> on_pool(core::BlockingPool& pool, std::shared_ptr<Shared> shared,
                                                   std::function<Result<StoredRuns>()> body) {
  auto operation = core::run_blocking(pool, std::move(body));
  auto finished = co_await std::move(operation);
  boost::asio::post(pool.executor(), [shared = std::move(shared)] { shared->close_retired(); });
  if (!finished) co_return std::unexpected(Error::PersistenceUnavailable);
  co_return std::move(*finished);
}

Result<StoredRuns> closing_retired(Shared& shared, Result<StoredRuns> answer) {
  shared.close_retired();
  return answer;
}

Result<StoredRuns> load_on(Shared& shared) {
  return shared.operate(Operation::Load, [](const Runs&, std::string_view) { return Result<Changes>(); });
}

Result<StoredRuns> insert_on(Shared& shared, TaskExecution run) {
  return shared.operate(Operation::Other,
                        [&run](const Runs& runs, std::string_view) { return insert_step(runs, std::move(run)); });
}

Result<StoredRuns> save_on(Shared& shared, TaskExecution run) {
  return shared.operate(Operation::Other,
                        [&run](const Runs& runs, std::string_view) { return save_step(runs, std::move(run)); });
}

Result<StoredRuns> stop_on(Shared& shared, const core::Uuid& id, const std::string& receipt) {
  return shared.operate(Operation::Other,
                        [&](const Runs& runs, std::string_view now) { return stop_step(runs, id, receipt, now); });
}

}  // namespace

TaskExecutionRepository::TaskExecutionRepository(std::filesystem::path folder, core::BlockingPool& pool,
                                                 TaskExecutionRepositoryOptions options)
    : shared_(std::make_shared<Shared>()), pool_(&pool) {
  shared_->folder = std::move(folder);
  shared_->options = options;
}

const std::filesystem::path& TaskExecutionRepository::folder() const { return shared_->folder; }

Result<StoredRuns> TaskExecutionRepository::load_blocking() const {
  return closing_retired(*shared_, load_on(*shared_));
}

Result<StoredRuns> TaskExecutionRepository::insert_blocking(TaskExecution run) const {
  return closing_retired(*shared_, insert_on(*shared_, std::move(run)));
}

Result<StoredRuns> TaskExecutionRepository::save_blocking(TaskExecution run) const {
  return closing_retired(*shared_, save_on(*shared_, std::move(run)));
}

Result<StoredRuns> TaskExecutionRepository::request_stop_blocking(const core::Uuid& id,
                                                                  const std::string& receipt) const {
  return closing_retired(*shared_, stop_on(*shared_, id, receipt));
}

boost::asio::awaitable<Result<StoredRuns>> TaskExecutionRepository::load() const {
  return on_pool(*pool_, shared_, [shared = shared_] { return load_on(*shared); });
}

boost::asio::awaitable<Result<StoredRuns>> TaskExecutionRepository::insert(TaskExecution run) const {
  return on_pool(*pool_, shared_, [shared = shared_, run = std::move(run)] { return insert_on(*shared, run); });
}

boost::asio::awaitable<Result<StoredRuns>> TaskExecutionRepository::save(TaskExecution run) const {
  return on_pool(*pool_, shared_, [shared = shared_, run = std::move(run)] { return save_on(*shared, run); });
}

boost::asio::awaitable<Result<StoredRuns>> TaskExecutionRepository::request_stop(core::Uuid id,
                                                                                 std::string receipt) const {
  return on_pool(*pool_, shared_,
                 [shared = shared_, id, receipt = std::move(receipt)] { return stop_on(*shared, id, receipt); });
}

}  // namespace vz::tasks::execution
