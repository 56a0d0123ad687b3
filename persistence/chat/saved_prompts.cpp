/*
 * Stores each owner's saved prompts as one JSON document in a row of the documents table, keyed by
 * a hash of the user id. A listing reads that row, parses it or reuses the last parse, then
 * filters and sorts a copy. A save or delete opens a transaction, loads the library, compares its
 * revision with the one the caller expects, edits the list and writes the whole document back with
 * the revision raised by one. A row that is newer or unreadable loads as a read-only library with
 * a message, and changes to it are refused. The coroutines at the end pass the database work to
 * PersistenceService.
 */
#include "persistence/chat/saved_prompts.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::prompts {
namespace {

namespace codec = core::codec;

// The version in the row's column, separate from the schemaVersion inside the JSON. load_shared
// looks at this one first.
constexpr std::uint16_t kRowVersion = 1;

constexpr auto kSavedPrompt = codec::record<SavedPrompt>(
    "SavedPrompt", {.positional = codec::Positional::Allowed}, codec::field("id", &SavedPrompt::id),
    codec::field("title", &SavedPrompt::title), codec::field("content", &SavedPrompt::content),
    codec::field("createdAtUnixMs", &SavedPrompt::created_at_unix_ms),
    codec::field("updatedAtUnixMs", &SavedPrompt::updated_at_unix_ms));

constexpr auto kPrompts = codec::array_of(codec::nested(kSavedPrompt));

// What is stored: the three members of the library that outlive a read.
constexpr auto kStoredLibrary = codec::record<PromptLibrary>(
    "PromptLibrary", codec::field("schemaVersion", &PromptLibrary::schema_version),
    codec::field("revision", &PromptLibrary::revision), codec::field("prompts", &PromptLibrary::prompts, kPrompts));

// What the window gets.
constexpr auto kReplyLibrary = codec::record<PromptLibrary>(
    "PromptLibrary", codec::field("schemaVersion", &PromptLibrary::schema_version),
    codec::field("revision", &PromptLibrary::revision), codec::field("prompts", &PromptLibrary::prompts, kPrompts),
    codec::field("readOnly", &PromptLibrary::read_only),
    codec::field("recoveryMessage", &PromptLibrary::recovery_message));

constexpr auto kListPromptsRequest = codec::record<ListPromptsRequest>(
    "ListPromptsRequest", codec::field("schemaVersion", &ListPromptsRequest::schema_version),
    codec::field("query", &ListPromptsRequest::query));
constexpr auto kSavePromptRequest = codec::record<SavePromptRequest>(
    "SavePromptRequest", codec::field("schemaVersion", &SavePromptRequest::schema_version),
    codec::field("expectedRevision", &SavePromptRequest::expected_revision),
    codec::field("id", &SavePromptRequest::id), codec::field("title", &SavePromptRequest::title),
    codec::field("content", &SavePromptRequest::content));
constexpr auto kDeletePromptRequest = codec::record<DeletePromptRequest>(
    "DeletePromptRequest", codec::field("schemaVersion", &DeletePromptRequest::schema_version),
    codec::field("expectedRevision", &DeletePromptRequest::expected_revision),
    codec::field("id", &DeletePromptRequest::id));

// An oversized text arrives empty and fails the parse.
constexpr std::string_view kLoad =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key = ?1";

constexpr domain::StaticSentence kSignIn = "Sign in to open saved prompts.";
// The numbers in this sentence and the next are plain text. The limits applied are
// kMaxTitleScalars and kMaxContentScalars, so a change to either needs its sentence changed too.
constexpr domain::StaticSentence kTitleBounds = "Prompt names must contain 1 to 120 characters.";
constexpr domain::StaticSentence kContentBounds = "Prompts must contain 1 to 50,000 characters.";
constexpr domain::StaticSentence kSearchTooLong = "Prompt search is too long.";
constexpr domain::StaticSentence kReadOnly = "Saved prompts are read-only; the original data is preserved.";
constexpr domain::StaticSentence kChanged = "Saved prompts changed. Reload before saving your draft.";
constexpr domain::StaticSentence kNameTaken = "A saved prompt already has that name.";
constexpr domain::StaticSentence kUnavailable = "That saved prompt is unavailable.";
// Covers two limits: too many prompts in save, and too many bytes of JSON in write.
constexpr domain::StaticSentence kFull = "The saved prompt library is full.";

// Blankness is judged on the trimmed text but length on the text as given. With a max of 120, 120
// letters and a trailing space count as 121 and fail.
bool within_scalars(std::string_view text, std::size_t max) {
  return !core::trim_white_space(text).empty() && core::scalar_count(text) <= max;
}

// The rules a parsed document must meet before it is shown or changed. One bad prompt rejects the
// whole library: if it were skipped instead, the next write would store the list without it and
// lose it for good.
bool usable(const PromptLibrary& library) {
  if (library.schema_version != 1 || library.revision < 1 || library.revision > kMaxStoredRevision ||
      library.prompts.size() > kMaxPrompts) {
    return false;
  }
  std::set<std::string> titles;
  std::set<core::Uuid> ids;
  for (const SavedPrompt& prompt : library.prompts) {
    // Titles are compared lowered, as in save, so "Draft" and "draft" in one document make it
    // unusable.
    if (!check_prompt(prompt.title, prompt.content) || core::trim_white_space(prompt.title) != prompt.title ||
        !titles.insert(core::to_lower_full(prompt.title)).second || !ids.insert(prompt.id).second) {
      return false;
    }
  }
  return true;
}

// Opens the change: the library at `expected_revision`, or why not.
DbResult<PromptLibrary> load_for_change(Connection& writer, std::string_view key, std::uint64_t expected_revision) {
  PromptLibrary library = VZ_TRY(load(writer, key));
  // Tested before the revision so that a damaged or newer document is reported as read-only, not
  // as changed. The library in hand lacks the stored prompts, and writing it would replace them.
  if (library.read_only) return std::unexpected(AppError::invalid_request(kReadOnly));
  // If two windows both read revision 4 and one saves, the stored revision becomes 5 and the
  // other's change, still expecting 4, stops here instead of overwriting the first.
  if (library.revision != expected_revision) return std::unexpected(AppError::invalid_request(kChanged));
  return library;
}

// Counted before trimming: 201 spaces are too long.
DbResult<void> check_query(std::string_view query) {
  if (core::scalar_count(query) > kMaxQueryScalars) {
    return std::unexpected(AppError::invalid_request(kSearchTooLong));
  }
  return {};
}

}  // namespace

VZ_DESCRIBE(kSavedPrompt)
VZ_DESCRIBE(kReplyLibrary)
VZ_DESCRIBE(kListPromptsRequest)
VZ_DESCRIBE(kSavePromptRequest)
VZ_DESCRIBE(kDeletePromptRequest)

PromptLibrary PromptLibrary::newer() {
  PromptLibrary library;
  // This flag is what load_for_change refuses on, so the stored row stays as it was found.
  library.read_only = true;
  library.recovery_message = std::string(kNewerMessage);
  return library;
}

PromptLibrary PromptLibrary::damaged() {
  PromptLibrary library;
  library.read_only = true;
  library.recovery_message = std::string(kDamagedMessage);
  return library;
}

// The id is hashed exactly as given; trimming only serves to refuse a blank one. "ann" and " ann"
// therefore own different documents. The size limit is in bytes, not characters.
DbResult<std::string> owner_key(std::string_view user_id) {
  if (user_id.size() > kMaxOwnerBytes || core::trim_white_space(user_id).empty()) {
    return std::unexpected(AppError::invalid_request(kSignIn));
  }
  return std::string(kKeyPrefix) + core::sha256_hex(user_id);
}

// Applied to new input and, through usable, to every stored prompt as it is parsed. Tightening a
// limit would therefore make existing libraries that exceed it load as damaged.
DbResult<void> check_prompt(std::string_view title, std::string_view content) {
  if (!within_scalars(title, kMaxTitleScalars)) return std::unexpected(AppError::invalid_request(kTitleBounds));
  if (!within_scalars(content, kMaxContentScalars)) return std::unexpected(AppError::invalid_request(kContentBounds));
  return {};
}

namespace {

// The last library parsed, by its exact stored text. A search typed into
// the library lists the same document again for every key, and at the
// document's cap its parse is most of a listing's cost; comparing the text
// read is a small part of it. A hit is the parse's own answer for that
// text, so one cache serves every database and owner.
class ParsedLibraryCache {
 public:
  // The caller shares ownership of the result, so it stays valid after keep replaces the entry.
  std::shared_ptr<const PromptLibrary> find(std::string_view text) const {
    std::lock_guard lock(mutex_);
    if (!library_ || text != text_) return nullptr;
    return library_;
  }
  // Text and library change under one lock, so find can't pair one document's text with another's
  // prompts.
  void keep(std::string_view text, std::shared_ptr<const PromptLibrary> library) {
    std::lock_guard lock(mutex_);
    text_.assign(text);
    library_ = std::move(library);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;                              // guarded by mutex_
  std::shared_ptr<const PromptLibrary> library_;  // guarded by mutex_
};

ParsedLibraryCache& parsed_libraries() {
  static ParsedLibraryCache cache;
  return cache;
}

// Null when the text is not a usable library.
std::shared_ptr<const PromptLibrary> parse_library(std::string_view text) {
  // A hit skips both the parse and usable, which is sound because only libraries that passed them
  // are kept. Failed texts are not kept, so a damaged document is parsed again on each load.
  if (auto kept = parsed_libraries().find(text)) return kept;
  auto parsed = core::parse_json(text, {.max_bytes = kMaxDocumentBytes, .max_depth = 8});
  if (!parsed) return nullptr;
  auto library = kStoredLibrary.read(*parsed, "$");
  if (!library || !usable(*library)) return nullptr;
  auto shared = std::make_shared<const PromptLibrary>(std::move(*library));
  parsed_libraries().keep(text, shared);
  return shared;
}

using SharedLibrary = std::shared_ptr<const PromptLibrary>;

// The stored library as `load` answers it, shared with the cache when the
// stored text is the one parsed last.
DbResult<SharedLibrary> load_shared(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kLoad));
  VZ_TRY(query.bind(1, key));
  // The query casts to BLOB so that length counts bytes. Counting characters would let multi-byte
  // text over the cap through.
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kMaxDocumentBytes)));
  if (!VZ_TRY(query.step())) return std::make_shared<const PromptLibrary>(PromptLibrary::empty());
  const std::int64_t row_version = VZ_TRY(query.column_int64(0));
  // Decided before the text is read, so a newer document is never judged by this version's rules.
  if (row_version >= 2) return std::make_shared<const PromptLibrary>(PromptLibrary::newer());
  // Versions of 2 and up have already returned, so this catches zero and negative ones.
  if (row_version != kRowVersion) return std::make_shared<const PromptLibrary>(PromptLibrary::damaged());
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  auto library = parse_library(text.value_or(""));
  if (!library) return std::make_shared<const PromptLibrary>(PromptLibrary::damaged());
  return library;
}

}  // namespace

// Returns a copy, which save and remove can edit without touching the library the cache shares.
DbResult<PromptLibrary> load(Connection& connection, std::string_view key) {
  SharedLibrary library = VZ_TRY(load_shared(connection, key));
  return *library;
}

// save and remove call this inside their transaction and after load_for_change; read_only is not
// looked at here. The caller's library is updated only once the row is written, so a failure
// leaves its revision as it was.
DbResult<void> write(Connection& writer, std::string_view key, PromptLibrary& library) {
  // One below the maximum can still be written, giving a stored revision equal to it, which usable
  // accepts.
  if (library.revision >= kMaxStoredRevision) return std::unexpected(AppError::persisted_data_invalid());
  PromptLibrary stored = library;
  stored.schema_version = 1;
  stored.revision += 1;
  const std::string text = kStoredLibrary.write(stored).dump();
  // Measured on the exact text to be stored, with the same inclusive cap the load query uses, so
  // what is written here can be read back.
  if (text.size() > kMaxDocumentBytes) return std::unexpected(AppError::invalid_request(kFull));
  VZ_TRY(upsert_document(writer, key, kRowVersion, text));
  library.revision = stored.revision;
  library.schema_version = 1;
  library.read_only = false;
  library.recovery_message.reset();
  return {};
}

PromptLibrary filter_prompts(const PromptLibrary& stored, std::string_view query) {
  // " Foo " searches for "foo"; a blank query leaves an empty needle and lists everything.
  const std::string needle = core::to_lower_full(core::trim_white_space(query));
  // Only the prompts that match are copied.
  PromptLibrary library{.prompts = {},
                        .revision = stored.revision,
                        .schema_version = stored.schema_version,
                        .read_only = stored.read_only,
                        .recovery_message = stored.recovery_message};
  for (const SavedPrompt& prompt : stored.prompts) {
    if (needle.empty() || core::lowered_contains(prompt.title, needle) ||
        core::lowered_contains(prompt.content, needle)) {
      library.prompts.push_back(prompt);
    }
  }
  // Latest update first, with the id settling ties so the order is the same on each listing. Times
  // 100, 200, 200 with ids a, c, b come out as b, c, a.
  std::stable_sort(library.prompts.begin(), library.prompts.end(), [](const SavedPrompt& a, const SavedPrompt& b) {
    if (a.updated_at_unix_ms != b.updated_at_unix_ms) return a.updated_at_unix_ms > b.updated_at_unix_ms;
    return a.id < b.id;
  });
  return library;
}

// Without an id the request adds a prompt; with one it edits that prompt. The result is the whole
// library at its new revision, which the next change must quote.
DbResult<PromptLibrary> save(Connection& writer, std::string_view key, const SavePromptRequest& request) {
  // Trimmed before it is stored because usable rejects a title with outer white space, which would
  // make the whole library load as damaged.
  const std::string_view title = core::trim_white_space(request.title);
  VZ_TRY(check_prompt(title, request.content));
  // Immediate takes the write lock before the load, so no other writer can move the revision
  // between the comparison and the write.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  PromptLibrary library = VZ_TRY(load_for_change(writer, key, request.expected_revision));
  const std::string lowered = core::to_lower_full(title);
  for (const SavedPrompt& prompt : library.prompts) {
    // An edited prompt is not compared with itself, so renaming "draft" to "Draft" works.
    if ((!request.id || prompt.id != *request.id) && core::to_lower_full(prompt.title) == lowered) {
      return std::unexpected(AppError::invalid_request(kNameTaken));
    }
  }
  // A clock set before 1970 is recorded as 0, not as a negative time.
  const std::int64_t now = std::max<std::int64_t>(now_unix_ms(writer), 0);
  if (request.id) {
    auto found = std::ranges::find(library.prompts, *request.id, &SavedPrompt::id);
    if (found == library.prompts.end()) return std::unexpected(AppError::invalid_request(kUnavailable));
    found->title = std::string(title);
    found->content = request.content;
    found->updated_at_unix_ms = now;
  } else {
    // Only adding is limited; prompts in a full library can still be edited.
    if (library.prompts.size() >= kMaxPrompts) return std::unexpected(AppError::invalid_request(kFull));
    library.prompts.push_back({.id = core::Uuid::v4(),
                               .title = std::string(title),
                               .content = request.content,
                               .created_at_unix_ms = now,
                               .updated_at_unix_ms = now});
  }
  VZ_TRY(write(writer, key, library));
  VZ_TRY(transaction.commit());
  return library;
}

DbResult<PromptLibrary> remove(Connection& writer, std::string_view key, const core::Uuid& id,
                               std::uint64_t expected_revision) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  PromptLibrary library = VZ_TRY(load_for_change(writer, key, expected_revision));
  auto found = std::ranges::find(library.prompts, id, &SavedPrompt::id);
  if (found == library.prompts.end()) return std::unexpected(AppError::invalid_request(kUnavailable));
  // Removing the last prompt leaves a stored empty list, not a missing row, so the revision keeps
  // rising and older expected revisions still fail.
  library.prompts.erase(found);
  VZ_TRY(write(writer, key, library));
  VZ_TRY(transaction.commit());
  return library;
}

// Arguments are taken by value because the coroutine suspends, and references to the caller's
// objects could dangle by the time it resumes.
boost::asio::awaitable<DbResult<PromptLibrary>> list_prompts(PersistenceService service, std::string user_id,
                                                             ListPromptsRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(AppError::unsupported_schema());
  auto key = owner_key(user_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (auto checked = check_query(request.query); !checked) co_return std::unexpected(std::move(checked.error()));
  // The reader goes back before the filtering starts.
  auto loading = service.run([key = std::move(*key)](const Database& database) -> DbResult<SharedLibrary> {
    auto reader = VZ_TRY(database.read_lock());
    return load_shared(*reader, key);
  });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The library may be shared with the cache and other listings, so it is only read here; the
  // reply is a separate copy.
  co_return filter_prompts(**loaded, request.query);
}

boost::asio::awaitable<DbResult<PromptLibrary>> save_prompt(PersistenceService service, std::string user_id,
                                                            SavePromptRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(AppError::unsupported_schema());
  auto key = owner_key(user_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // save checks this again, but doing it here turns bad input away before any work is queued for
  // the writer.
  if (auto checked = check_prompt(core::trim_white_space(request.title), request.content); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto saving = service.write([key = std::move(*key), request = std::move(request)](Connection& writer) {
    return save(writer, key, request);
  });
  co_return co_await std::move(saving);
}

// Takes the finished document key, not a user id, so the key must be one owner_key produced for
// this owner.
boost::asio::awaitable<DbResult<PromptLibrary>> delete_prompt(PersistenceService service, std::string key,
                                                              core::Uuid id, std::uint64_t expected_revision) {
  auto deleting = service.write([key = std::move(key), id, expected_revision](Connection& writer) {
    return remove(writer, key, id, expected_revision);
  });
  co_return co_await std::move(deleting);
}

}  // namespace vz::persistence::prompts
