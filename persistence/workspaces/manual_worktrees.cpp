/*
 * Keeps each lane book as one JSON row in the documents table, and searches the database for
 * whatever still points at a workspace. Every read passes through load, which checks row version,
 * size, JSON shape and lane rules in turn; save runs the same load inside its own transaction
 * before it writes, so a row that can't be read blocks the write. The association check looks for
 * the workspace id as text first, then compares folders as normalized keys. The coroutines at the
 * end build the document key first, then hand the connection work to the service.
 */
#include "persistence/workspaces/manual_worktrees.hpp"

#include <set>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/child_visible_path.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::worktrees {
namespace {

namespace codec = core::codec;

// Compared with the row's schema_version column. The schemaVersion inside the JSON is a separate
// number that usable checks, and load needs both to match.
constexpr std::uint16_t kRowVersion = 1;

// The quoted names are the member names in stored JSON, so renaming one makes load refuse books
// already saved.
constexpr auto kLane = codec::record<ManualLane>(
    "ManualLane", codec::field("id", &ManualLane::id, codec::UuidText{}), codec::field("slug", &ManualLane::slug),
    codec::field("base", &ManualLane::base), codec::field("workspaceId", &ManualLane::workspace_id, codec::UuidText{}));

constexpr auto kBook =
    codec::record<ManualLaneBook>("ManualLaneBook", codec::field("schemaVersion", &ManualLaneBook::schema_version),
                                  codec::field("lanes", &ManualLaneBook::lanes, codec::array_of(codec::nested(kLane))));

// An oversized text arrives empty and fails the parse.
constexpr std::string_view kLoad =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= 65536 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";

// ?1 is the workspace id and ?2 its layout key. The id counts wherever it occurs in a payload,
// while the layout row counts by its key alone. Lane books are left out because a lane records its
// own workspaceId, which would otherwise make each enrolled workspace look referenced.
constexpr std::string_view kReferences =
    "SELECT EXISTS(SELECT 1 FROM chat_threads WHERE instr(CAST(payload AS TEXT),?1)>0) OR "
    "EXISTS(SELECT 1 FROM archived_chat_threads WHERE instr(CAST(payload AS TEXT),?1)>0) OR "
    "EXISTS(SELECT 1 FROM documents WHERE key=?2 OR (key NOT LIKE 'manual-worktrees:%' AND "
    "instr(document_json,?1)>0)) OR EXISTS(SELECT 1 FROM agent_routines WHERE instr(CAST(payload AS TEXT),?1)>0)";

constexpr domain::StaticSentence kOwnerInvalid = "Invalid worktree owner.";
constexpr domain::StaticSentence kTooMany = "Too many worktrees.";

// A hyphen is refused only in front: "fix-1" and "fix-" pass, "-fix" and "Fix" don't.
bool stored_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxSlugBytes || slug.front() == '-') return false;
  for (const char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The two lengths are those of SHA-1 and SHA-256 in hex, so an abbreviated id fails. Upper-case
// digits pass too.
bool commit_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The rules the codec's field list doesn't express. Ids and slugs must each be unique within the
// book; a workspace id may be absent, but not nil.
bool usable(const ManualLaneBook& book) {
  if (book.schema_version != 1 || book.lanes.size() > kMaxLanes) return false;
  std::set<core::Uuid> ids;
  std::set<std::string> slugs;
  for (const ManualLane& lane : book.lanes) {
    if (lane.id.is_nil() || !stored_slug(lane.slug) || !commit_id(lane.base)) return false;
    if (lane.workspace_id && lane.workspace_id->is_nil()) return false;
    if (!ids.insert(lane.id).second || !slugs.insert(lane.slug).second) return false;
  }
  return true;
}

// B's key followed by "/" starts A's key.
bool inside(std::string_view a, std::string_view b) {
  // The size test comes first so that b.size() is a valid index into a. Requiring the slash keeps
  // "/w/app2" out of "/w/app", and equal keys are not inside each other.
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

}  // namespace

std::optional<std::string> agent_place_key(const std::string& place, const std::optional<std::filesystem::path>& home) {
  if (!place.starts_with('~')) return association_path_key(place);
  if (!home || !(place == "~" || place.starts_with("~/"))) return std::nullopt;
  // Only the tilde is dropped: with home "/home/u", "~/Src" becomes "/home/u/Src" and then the key
  // "/home/u/src".
  return association_path_key(home->string() + place.substr(1));
}

DbResult<std::string> document_key(std::string_view owner, const core::Uuid& workspace_id) {
  if (owner.empty() || owner.size() > kMaxOwnerBytes || workspace_id.is_nil()) {
    return std::unexpected(AppError::invalid_request(kOwnerInvalid));
  }
  std::string key(kKeyPrefix);
  // The hash is fixed-length hex, so a colon in the owner can't be mistaken for the separator.
  key.append(core::sha256_hex(owner)).append(":").append(workspace_id.to_string());
  return key;
}

std::string to_json(const ManualLaneBook& book) { return kBook.write(book).dump(); }

DbResult<ManualLaneBook> load(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kLoad));
  VZ_TRY(query.bind(1, key));
  if (!VZ_TRY(query.step())) return ManualLaneBook{};
  if (VZ_TRY(query.column_int64(0)) != kRowVersion) return std::unexpected(AppError::unsupported_schema());
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  // A null text is parsed as empty and so refused like an oversized one. kLoad spells the same
  // limit as a literal; raising only kMaxDocumentBytes would let save store books that come back
  // empty here.
  auto parsed = core::parse_json(text.value_or(""), {.max_bytes = kMaxDocumentBytes, .max_depth = 8});
  if (!parsed) return std::unexpected(AppError::unsupported_schema());
  auto book = kBook.read(*parsed, "$");
  if (!book || !usable(*book)) return std::unexpected(AppError::unsupported_schema());
  return std::move(*book);
}

DbResult<void> save(Connection& writer, std::string_view key, const ManualLaneBook& book) {
  // Immediate takes the write lock up front, so no other writer can change the row between the
  // check below and the upsert.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  // The loaded book is discarded; only a failure matters, and it ends the save before anything is
  // written.
  VZ_TRY(load(writer, key));
  const std::string text = to_json(book);
  if (text.size() > kMaxDocumentBytes || book.lanes.size() > kMaxLanes) {
    return std::unexpected(AppError::invalid_request(kTooMany));
  }
  VZ_TRY(upsert_document(writer, key, kRowVersion, text));
  VZ_TRY(transaction.commit());
  return {};
}

std::string association_path_key(std::string_view path) {
  const std::string visible = core::child_visible_path(path);
  std::string key;
  key.reserve(visible.size());
  // A visible form of "C:\Work\App\" gives "c:/work/app". Backslashes are mapped before the
  // trailing slashes are stripped, so a closing one goes too, and "/" ends up as an empty key.
  // Letters outside ASCII keep their case.
  core::for_each_scalar(visible, [&key](char32_t scalar) {
    if (scalar == U'\\') scalar = U'/';
    if (scalar >= U'A' && scalar <= U'Z') scalar += U'a' - U'A';
    core::append_utf8(key, scalar);
  });
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

DbResult<bool> has_associations(Connection& reader, const core::Uuid& workspace_id,
                                const std::optional<std::filesystem::path>& home) {
  // Holds one read transaction across the separate queries below, so a commit landing between them
  // can't hide a reference.
  Transaction snapshot = VZ_TRY(Transaction::begin(reader, TransactionKind::Deferred));
  const std::string id = workspace_id.to_string();
  {
    Statement references = VZ_TRY(reader.prepare(kReferences));
    VZ_TRY(references.bind(1, id));
    VZ_TRY(references.bind(2, "workspace-layout:" + id));
    // A SELECT of EXISTS terms yields one row, so only an error needs handling here.
    VZ_TRY(references.step());
    if (VZ_TRY(references.column_int64(0)) != 0) return true;
  }
  std::string root;
  {
    Statement own = VZ_TRY(reader.prepare("SELECT canonical_root FROM workspaces WHERE id=?1"));
    VZ_TRY(own.bind(1, id));
    // Without a recorded folder there is nothing to compare, and references by id have already
    // been ruled out.
    if (!VZ_TRY(own.step()) || own.column_is_null(0)) return false;
    root = association_path_key(VZ_TRY(own.column_bytes_as_text(0)));
  }
  const ReadableAgentProfiles agents = VZ_TRY(list_readable_agent_profiles(reader));
  for (const domain::AgentProfile& agent : agents.profiles) {
    for (const std::string& place : agent.places) {
      const std::optional<std::string> key = agent_place_key(place, home);
      // Overlap counts in both directions. For root "/w/app", the places "/w", "/w/app" and
      // "/w/app/src" all count, but "/w/app2" doesn't.
      if (!key || *key == root || inside(root, *key) || inside(*key, root)) return true;
    }
  }
  Statement others = VZ_TRY(reader.prepare("SELECT canonical_root FROM workspaces WHERE id<>?1"));
  VZ_TRY(others.bind(1, id));
  while (VZ_TRY(others.step())) {
    if (others.column_is_null(0)) continue;
    // One direction only: a workspace at "/w/app/sub" counts against "/w/app", but one at "/w",
    // which contains it, doesn't.
    if (inside(association_path_key(VZ_TRY(others.column_bytes_as_text(0))), root)) return true;
  }
  return false;
}

boost::asio::awaitable<DbResult<ManualLaneBook>> manual_lanes(PersistenceService service, std::string owner,
                                                              core::Uuid workspace_id) {
  auto key = document_key(owner, workspace_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The lambda owns the key, because it runs on the service's pool rather than in this function's
  // body.
  auto loading = service.read([key = std::move(*key)](Connection& reader) { return load(reader, key); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<DbResult<void>> save_manual_lanes(PersistenceService service, std::string owner,
                                                         core::Uuid workspace_id, ManualLaneBook book) {
  auto key = document_key(owner, workspace_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // An invalid owner or nil id has already returned, so no write is queued for it. The book moves
  // into the lambda and stays alive until save has serialized it.
  auto saving = service.write(
      [key = std::move(*key), book = std::move(book)](Connection& writer) { return save(writer, key, book); });
  co_return co_await std::move(saving);
}

boost::asio::awaitable<DbResult<bool>> worktree_has_associations(PersistenceService service, core::Uuid workspace_id,
                                                                 std::optional<std::filesystem::path> home) {
  auto checking = service.read([workspace_id, home = std::move(home)](Connection& reader) {
    return has_associations(reader, workspace_id, home);
  });
  co_return co_await std::move(checking);
}

}  // namespace vz::persistence::worktrees
