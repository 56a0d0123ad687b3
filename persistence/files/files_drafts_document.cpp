// The Files drafts document itself (files_drafts.hpp): its form, its
// bounds, its load and its compare-and-swap save.

#include <set>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/files/files_drafts.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::files_drafts {
namespace {

namespace codec = core::codec;

// The version in the table's schema_version column, apart from the schemaVersion inside the JSON.
// The prune's SQL spells out the same 1, so the two must change together.
constexpr std::uint16_t kRowVersion = 1;

// These names are the stored form. Renaming one would make drafts already saved read as
// unreadable.
constexpr auto kDraftEntry =
    codec::record<FilesDraftEntry>("FilesDraftEntry", codec::field("path", &FilesDraftEntry::path),
                                   codec::field("draftText", &FilesDraftEntry::draft_text),
                                   codec::field("baselineRevision", &FilesDraftEntry::baseline_revision));

constexpr auto kDraftDocument = codec::record<FilesDraftDocument>(
    "FilesDraftDocument", codec::field("schemaVersion", &FilesDraftDocument::schema_version),
    codec::field("revision", &FilesDraftDocument::revision),
    codec::field("files", &FilesDraftDocument::files, codec::array_of(codec::nested(kDraftEntry))),
    codec::field("selectedPath", &FilesDraftDocument::selected_path),
    codec::field("readOnly", &FilesDraftDocument::read_only),
    codec::field("recoveryMessage", &FilesDraftDocument::recovery_message));

// An oversized text arrives empty and fails the parse.
constexpr std::string_view kLoad =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";

constexpr domain::StaticSentence kOwnerInvalid = "The Files recovery owner is invalid.";
constexpr domain::StaticSentence kBeyondLimits = "Files drafts exceed their safe limits.";
constexpr domain::StaticSentence kReadOnly = "Files recovery data is read-only and preserved.";
constexpr domain::StaticSentence kChangedElsewhere =
    "Files drafts changed in another editor. Your current draft is retained.";

// The limit counts bytes, not characters. A name of three dots passes, while "a/b", "." and ".."
// do not.
bool valid_component(std::string_view name) {
  return !name.empty() && name.size() <= kMaxComponentBytes && name != "." && name != ".." &&
         name.find_first_of("/:\\") == std::string_view::npos && core::is_valid_utf8(name) && !core::has_control(name);
}

// Separators are not counted: four components of 1,024 bytes make exactly 4,096 and pass, and one
// more component fails.
bool valid_path(const std::vector<std::string>& path) {
  if (path.empty() || path.size() > kMaxPathComponents) return false;
  std::size_t bytes = 0;
  for (const std::string& name : path) {
    if (!valid_component(name)) return false;
    bytes += name.size();
  }
  return bytes <= kMaxPathBytes;
}

bool valid_entry(const FilesDraftEntry& entry) {
  if (!valid_path(entry.path)) return false;
  if (entry.draft_text && entry.draft_text->size() > kMaxDraftTextBytes) return false;
  if (entry.baseline_revision && !core::is_lower_hex(*entry.baseline_revision, 64)) return false;
  // A draft text needs the revision it started from, but a baseline without a text is accepted,
  // and so is an entry with neither.
  return !entry.draft_text || entry.baseline_revision;
}

// Revision 0 is refused because it stands for nothing stored, and save writes 1 at the least. A
// stored document that claims to be read-only or carries a message is refused too, as those
// members are set just for the unreadable answer.
std::optional<FilesDraftDocument> usable(const FilesDraftDocument& document) {
  if (document.schema_version != 1 || document.revision < 1 || document.revision > kMaxRevision || document.read_only ||
      document.recovery_message || !validate(document.files, document.selected_path)) {
    return std::nullopt;
  }
  return document;
}

std::string compact(const FilesDraftDocument& document) { return kDraftDocument.write(document).dump(); }

}  // namespace

VZ_DESCRIBE(kDraftEntry)
VZ_DESCRIBE(kDraftDocument)

FilesDraftDocument FilesDraftDocument::unreadable() {
  // The revision stays 0 and the file list empty, so read_only is what tells this from a document
  // not stored yet.
  FilesDraftDocument document;
  document.read_only = true;
  document.recovery_message = std::string(kUnreadableMessage);
  return document;
}

bool validate(const std::vector<FilesDraftEntry>& files, const std::optional<std::vector<std::string>>& selected_path) {
  if (files.size() > kMaxDraftFiles) return false;
  // Paths are compared component by component, and the same set then answers whether the selected
  // path belongs to an entry.
  std::set<std::vector<std::string>> seen;
  for (const FilesDraftEntry& entry : files) {
    if (!valid_entry(entry) || !seen.insert(entry.path).second) return false;
  }
  // With no entries the set is empty, so a null selection is the only one that passes.
  return !selected_path || seen.contains(*selected_path);
}

DbResult<std::string> document_key(std::string_view owner, const core::Uuid& workspace_id, const core::Uuid& scope_id) {
  if (owner.size() > kMaxOwnerBytes || core::trim_white_space(owner).empty() || workspace_id.is_nil() ||
      scope_id.is_nil()) {
    return std::unexpected(AppError::invalid_request(kOwnerInvalid));
  }
  std::string key(kKeyPrefix);
  // The owner is hashed as given, not trimmed, so "a" and " a" lead to different keys. Neither the
  // hash nor the ids contain a colon, which keeps the parts of the key distinct.
  key.append(core::sha256_hex(owner)).append(":").append(workspace_id.to_string()).append(":");
  key.append(scope_id.to_string());
  return key;
}

// Database errors leave through VZ_TRY, while a problem with the stored content becomes a normal
// result, the unreadable document. Callers must therefore look at read_only as well as at the
// error.
DbResult<FilesDraftDocument> load(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kLoad));
  VZ_TRY(query.bind(1, key));
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kMaxDocumentBytes)));
  // A missing row reads as revision 0, which is the revision the first save must expect.
  if (!VZ_TRY(query.step())) return FilesDraftDocument::empty();
  if (VZ_TRY(query.column_int64(0)) != kRowVersion) return FilesDraftDocument::unreadable();
  // A NULL text is treated like an empty one, which is not valid JSON and so reads as unreadable.
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  // The form nests four levels deep, document, files, entry and path, well within the depth
  // allowed here.
  auto parsed = core::parse_json(text.value_or(""), {.max_bytes = kMaxDocumentBytes, .max_depth = 8});
  if (!parsed) return FilesDraftDocument::unreadable();
  auto document = kDraftDocument.read(*parsed, "$");
  if (!document) return FilesDraftDocument::unreadable();
  return usable(*document).value_or(FilesDraftDocument::unreadable());
}

DbResult<FilesDraftDocument> save(Connection& writer, std::string_view key, std::uint64_t expected_revision,
                                  std::vector<FilesDraftEntry> files,
                                  std::optional<std::vector<std::string>> selected_path) {
  // Checked before the transaction begins, so a request beyond the limits does not take the write
  // lock.
  if (!validate(files, selected_path)) return std::unexpected(AppError::invalid_request(kBeyondLimits));
  // An immediate transaction takes the write lock before the load, so the revision cannot change
  // between the comparison and the write. With two editors at revision 4, the first stores 5 and
  // the second then loads 5 and is refused.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  FilesDraftDocument document = VZ_TRY(load(writer, key));
  // Must come before the revision check: an unreadable document has revision 0, so a caller
  // expecting 0 would otherwise overwrite the preserved text.
  if (document.read_only) return std::unexpected(AppError::invalid_request(kReadOnly));
  if (document.revision != expected_revision) return std::unexpected(AppError::invalid_request(kChangedElsewhere));
  // A document at the highest revision can still be loaded, but one more step would store a
  // revision that load refuses.
  if (document.revision >= kMaxRevision) return std::unexpected(AppError::persisted_data_invalid());
  document.revision += 1;
  document.files = std::move(files);
  document.selected_path = std::move(selected_path);
  const std::string text = compact(document);
  // Entries that are valid one by one can still be too large together: 32 texts of 1 MiB are 32
  // MiB against a limit of 8 MiB. The limit is the one load applies, so a saved document can be
  // read back.
  if (text.size() > kMaxDocumentBytes) return std::unexpected(AppError::invalid_request(kBeyondLimits));
  VZ_TRY(upsert_document(writer, key, kRowVersion, text));
  VZ_TRY(transaction.commit());
  // The returned document carries the new revision, which the caller has to pass as expected for
  // its next save.
  return document;
}

boost::asio::awaitable<DbResult<FilesDraftDocument>> load_files_drafts(PersistenceService service, std::string key) {
  // load takes a view of the key, so the lambda owns the string and keeps it alive while the work
  // runs on the pool.
  auto loading = service.read([key = std::move(key)](Connection& reader) { return load(reader, key); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<DbResult<FilesDraftDocument>> save_files_drafts(
    PersistenceService service, std::string key, std::uint64_t expected_revision, std::vector<FilesDraftEntry> files,
    std::optional<std::vector<std::string>> selected_path) {
  // The lambda owns all its arguments for the same reason, and is mutable so that the entries and
  // the selected path can be moved on into save without a copy.
  auto saving = service.write([key = std::move(key), expected_revision, files = std::move(files),
                               selected_path = std::move(selected_path)](Connection& writer) mutable {
    return save(writer, key, expected_revision, std::move(files), std::move(selected_path));
  });
  co_return co_await std::move(saving);
}

}  // namespace vz::persistence::files_drafts
