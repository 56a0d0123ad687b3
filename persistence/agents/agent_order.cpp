/*
 * Combines the stored arrangement with the Agents that exist and writes changes back as a whole
 * document. Reads and changes both go through merged, which loads the profiles, checks the stored
 * row and has merge sort and number the result. Listing tries a reader first and turns to the
 * writer only to set a damaged row aside. A change merges, moves one Agent and stores the outcome
 * inside a single immediate transaction, so it works on the order as it is at that moment. The
 * recovery notice is held only after a commit has succeeded.
 */
#include "persistence/agents/agent_order.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_documents.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace agent_order {
namespace {

namespace codec = core::codec;

// These field names are the stored format, separate from the JSON that the window gets from
// kArrangedAgentSummary further down.
constexpr auto kEntry =
    codec::record<Entry>("agent_order::Entry", codec::field("id", &Entry::id), codec::field("pinned", &Entry::pinned),
                         codec::field("order", &Entry::order));
constexpr auto kDocument =
    codec::record<Document>("agent_order::Document", codec::field("schemaVersion", &Document::schema_version),
                            codec::field("entries", &Document::entries, codec::array_of(kEntry)));

constexpr std::string_view kQuarantineReason = "invalid_agent_arrangement";
// Stamps row version 1 on both paths. The time is 0 on insert and is left alone on a conflict, so
// that column does not tell when the arrangement last changed.
constexpr std::string_view kUpsertArrangement =
    "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, 1, ?2, 0) "
    "ON CONFLICT(key) DO UPDATE SET schema_version=1, document_json=excluded.document_json";
// Sorts an Agent without an entry behind the placed ones of its group. It lasts only until
// renumber runs at the end of merge, so it does not reach a caller or a stored document.
constexpr std::uint32_t kUnplaced = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kTooManyToArrange =
    "You have more than 2,000 agents, the most Velmora can arrange. Delete some before moving or pinning one.";

// What the stored row holds, as far as the merge is concerned.
struct StoredOrder {
  bool damaged = false;        // there is a row, and it cannot be used
  std::vector<Entry> entries;  // empty without a row
};

// Three kinds of answer: entries (none without a row), damaged, or an UnsupportedSchema error. The
// error matters because damaged rows may be set aside by the caller, while a newer build's row
// must stay where it is.
DbResult<StoredOrder> load_stored(Connection& connection) {
  const std::optional<agent_documents::CappedDocument> row =
      VZ_TRY(agent_documents::read_capped(connection, kKey, kMaxDocumentBytes));
  if (!row) return StoredOrder{};
  // Checked before the text, so that a newer row is refused even when its text is too long to
  // load.
  if (row->version > 1) return std::unexpected(AppError::unsupported_schema());
  const StoredOrder damaged{true, {}};
  if (!row->text) return damaged;
  // Has to come before the strict parse. A newer body could fail that parse, count as damaged and
  // then be moved aside.
  if (agent_documents::written_by_newer_build(*row->text, kMaxDocumentBytes, 1)) {
    return std::unexpected(AppError::unsupported_schema());
  }
  auto parsed = core::parse_json(*row->text, {.max_bytes = kMaxDocumentBytes});
  if (!parsed) return damaged;
  auto document = kDocument.read(*parsed, "$");
  // Row versions above 1 have already left, so the version test here catches 0 and below.
  if (!document || row->version != 1 || document->schema_version != 1 || document->entries.size() > kMaxAgents) {
    return damaged;
  }
  std::set<core::Uuid> seen;
  for (const Entry& entry : document->entries) {
    // insert gives false for an id already seen. Without this test merge would quietly keep the
    // first of two entries for the same Agent.
    if (entry.id.is_nil() || !seen.insert(entry.id).second) return damaged;
  }
  return StoredOrder{false, std::move(document->entries)};
}

// Pinned first, then the stored order, then creation time, then id.
bool arranged_before(const ArrangedAgentSummary& a, const ArrangedAgentSummary& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.order != b.order) return a.order < b.order;
  if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
  // std::sort does not keep equal elements in place, so the id settles Agents created in the same
  // millisecond and the order stays the same from one read to the next.
  return a.id < b.id;
}

// Counts each group on its own, so flags pinned, pinned, unpinned give 0, 1, 0. It also closes the
// gaps that deleted Agents leave: stored orders 0 and 2 become 0 and 1. The list must already be
// in its final order.
void renumber(std::vector<ArrangedAgentSummary>& list) {
  std::uint32_t pinned = 0;
  std::uint32_t unpinned = 0;
  for (ArrangedAgentSummary& agent : list) agent.order = agent.pinned ? pinned++ : unpinned++;
}

// The loop runs over the profiles, so an entry whose Agent is gone drops out, and an Agent without
// an entry comes out unpinned. The map points into entries, which must not change while it is in
// use.
std::vector<ArrangedAgentSummary> merge(const std::vector<domain::AgentProfile>& profiles,
                                        const std::vector<Entry>& entries) {
  std::unordered_map<core::Uuid, const Entry*> by_id;
  for (const Entry& entry : entries) by_id.emplace(entry.id, &entry);
  std::vector<ArrangedAgentSummary> list;
  list.reserve(profiles.size());
  for (const domain::AgentProfile& profile : profiles) {
    // Filled by position, so this must follow the member order of ArrangedAgentSummary. Swapping
    // its two leading strings there would still compile and would exchange name and purpose.
    ArrangedAgentSummary agent{profile.name,   profile.brief,  profile.id, profile.created_at_unix_ms,
                               profile.avatar, profile.engine, kUnplaced,  false};
    if (auto found = by_id.find(profile.id); found != by_id.end()) {
      agent.order = found->second->order;
      agent.pinned = found->second->pinned;
    }
    list.push_back(std::move(agent));
  }
  std::sort(list.begin(), list.end(), arranged_before);
  renumber(list);
  return list;
}

enum class OnDamage : std::uint8_t {
  Report,   // answer `damaged` and no list
  SetAside  // move the row aside and merge as if there were none (writer)
};

struct Merged {
  std::vector<ArrangedAgentSummary> list;
  bool damaged = false;  // Report: the row cannot be used; SetAside: it was moved aside
};

// With SetAside this writes, so the caller must hold the writer in a transaction and commit it. A
// newer build's document leaves as an error at load_stored, before set_aside can be reached.
DbResult<Merged> merged(Connection& connection, OnDamage on_damage) {
  // A database of an older build may hold more Agents than a document can
  // place; they are all listed, those without an entry oldest first.
  std::vector<domain::AgentProfile> profiles = VZ_TRY(list_readable_agent_profiles(connection)).profiles;
  StoredOrder stored = VZ_TRY(load_stored(connection));
  if (stored.damaged) {
    if (on_damage == OnDamage::Report) return Merged{{}, true};
    VZ_TRY(agent_documents::set_aside(connection, kKey, kQuarantineReason));
  }
  // A damaged row has no entries, so after a set-aside every Agent is unpinned and sorted by
  // creation time.
  return Merged{merge(profiles, stored.entries), stored.damaged};
}

// The list after `arrange` moves the Agent: out of its place, into its
// group at `position` (the end when none), pinned group first and every
// position renumbered. `index` is the Agent's place in `list`.
DbResult<std::vector<ArrangedAgentSummary>> moved(std::vector<ArrangedAgentSummary> list, std::size_t index,
                                                  std::optional<bool> pinned, std::optional<std::uint32_t> position) {
  ArrangedAgentSummary agent = std::move(list[index]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  // Must precede the split below, which compares against this flag to find the group the Agent is
  // joining.
  if (pinned) agent.pinned = *pinned;
  std::vector<ArrangedAgentSummary> target;
  std::vector<ArrangedAgentSummary> other;
  for (ArrangedAgentSummary& rest : list) (rest.pinned == agent.pinned ? target : other).push_back(std::move(rest));
  // The Agent is already out of the list, so position counts among the others. Moving A in A, B, C
  // to 2 leaves B, C and gives B, C, A; position 3 is refused.
  const std::size_t at = position.value_or(static_cast<std::uint32_t>(target.size()));
  if (at > target.size()) return std::unexpected(AppError::invalid_request("The agent position is invalid."));
  target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), std::move(agent));
  other.insert(other.end(), std::make_move_iterator(target.begin()), std::make_move_iterator(target.end()));
  // other holds one whole group followed by the other, perhaps with the unpinned first. The sort
  // compares the flag alone and is stable, so U1, U2, P1, P2 becomes P1, P2, U1, U2 with the order
  // inside each group kept.
  std::stable_sort(other.begin(), other.end(),
                   [](const ArrangedAgentSummary& a, const ArrangedAgentSummary& b) { return a.pinned && !b.pinned; });
  renumber(other);
  return other;
}

DbResult<void> store(Connection& writer, const std::vector<ArrangedAgentSummary>& list) {
  // A document of more entries would read back as damaged and be set aside
  // with the whole order, so a change that would write one is refused.
  if (list.size() > kMaxAgents) return std::unexpected(AppError::invalid_request(kTooManyToArrange));
  Document document;
  document.entries.reserve(list.size());
  // Every listed Agent gets an entry, so this also places those that had none and drops entries of
  // deleted ones.
  for (const ArrangedAgentSummary& agent : list) document.entries.push_back({agent.id, agent.pinned, agent.order});
  const std::string text = write_document(document);
  // The same limit as in load_stored: a longer text would read back as damaged.
  if (text.size() > kMaxDocumentBytes) return std::unexpected(AppError::persisted_data_invalid());
  Statement upsert = VZ_TRY(writer.prepare(kUpsertArrangement));
  VZ_TRY(upsert.bind_all(kKey, text));
  return upsert.run();
}

// What `arrange` does inside its transaction, from merging the stored
// arrangement to storing the changed one. `set_aside` tells
// whether a damaged row was moved aside; `write` whether there is anything
// to commit.
struct Arranged {
  std::vector<ArrangedAgentSummary> list;
  bool set_aside = false;
  bool write = false;
};

// Leaves commit and rollback to arrange. On an error nothing has been committed, so a damaged row
// moved aside on the way is not lost to a change that failed.
DbResult<Arranged> arrange_in_transaction(Connection& writer, const core::Uuid& agent_id, std::optional<bool> pinned,
                                          std::optional<std::uint32_t> position) {
  Merged current = VZ_TRY(merged(writer, OnDamage::SetAside));
  const auto found = std::find_if(current.list.begin(), current.list.end(),
                                  [&](const ArrangedAgentSummary& agent) { return agent.id == agent_id; });
  if (found == current.list.end()) return std::unexpected(AppError::invalid_request("The agent no longer exists."));
  // The flag is already right, so no document is stored. If a damaged row was just moved aside,
  // write is still true, because that move has to be committed.
  if (pinned && *pinned == found->pinned) return Arranged{std::move(current.list), current.damaged, current.damaged};
  // Taken as a number now, because the list is moved away on the next line.
  const auto index = static_cast<std::size_t>(found - current.list.begin());
  std::vector<ArrangedAgentSummary> next = VZ_TRY(moved(std::move(current.list), index, pinned, position));
  VZ_TRY(store(writer, next));
  return Arranged{std::move(next), current.damaged, true};
}

}  // namespace

std::string write_document(const Document& document) { return core::write_json(kDocument.write(document)); }

DbResult<std::vector<ArrangedAgentSummary>> read(Connection& connection) {
  Merged current = VZ_TRY(merged(connection, OnDamage::Report));
  if (current.damaged) return std::unexpected(AppError::persisted_data_invalid());
  return std::move(current.list);
}

DbResult<std::vector<ArrangedAgentSummary>> list(const Database& database) {
  {
    auto reader = VZ_TRY(database.read_lock());
    Merged current = VZ_TRY(merged(*reader, OnDamage::Report));
    if (!current.damaged) return std::move(current.list);
  }
  auto writer = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  Merged repaired = VZ_TRY(merged(*writer, OnDamage::SetAside));
  VZ_TRY(transaction.commit());
  if (repaired.damaged) database.held_notices().hold(kRecoveredNotice);
  return std::move(repaired.list);
}

DbResult<std::vector<ArrangedAgentSummary>> arrange(const Database& database, const core::Uuid& agent_id,
                                                    std::optional<bool> pinned, std::optional<std::uint32_t> position) {
  if (agent_id.is_nil()) return std::unexpected(AppError::invalid_request("The agent identifier is invalid."));
  auto writer = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  Arranged arranged = VZ_TRY(arrange_in_transaction(*writer, agent_id, pinned, position));
  if (!arranged.write) {
    transaction.rollback();
    return std::move(arranged.list);
  }
  VZ_TRY(transaction.commit());
  if (arranged.set_aside) database.held_notices().hold(kRecoveredNotice);
  return std::move(arranged.list);
}

}  // namespace agent_order

namespace {

constexpr auto kArrangedAgentSummary = core::codec::record<ArrangedAgentSummary>(
    "ArrangedAgentSummary", core::codec::field("id", &ArrangedAgentSummary::id),
    core::codec::field("name", &ArrangedAgentSummary::name),
    core::codec::field("engine", &ArrangedAgentSummary::engine, domain::codecs::kAgentEngine),
    core::codec::field("purpose", &ArrangedAgentSummary::purpose),
    core::codec::field("avatar", &ArrangedAgentSummary::avatar, domain::codecs::kAgentAvatar).omit_when_empty(),
    core::codec::field("createdAtUnixMs", &ArrangedAgentSummary::created_at_unix_ms),
    core::codec::field("pinned", &ArrangedAgentSummary::pinned),
    core::codec::field("order", &ArrangedAgentSummary::order));

}  // namespace

core::Json to_json(const ArrangedAgentSummary& summary) { return kArrangedAgentSummary.write(summary); }

VZ_DESCRIBE(kArrangedAgentSummary)

boost::asio::awaitable<DbResult<std::vector<ArrangedAgentSummary>>> list_agent_arrangement(PersistenceService service) {
  auto pending = service.run([](const Database& database) { return agent_order::list(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<ArrangedAgentSummary>>> move_agent(PersistenceService service,
                                                                               core::Uuid agent_id,
                                                                               std::uint32_t to_index) {
  auto pending = service.run([agent_id, to_index](const Database& database) {
    return agent_order::arrange(database, agent_id, std::nullopt, to_index);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<ArrangedAgentSummary>>> set_agent_pinned(PersistenceService service,
                                                                                     core::Uuid agent_id, bool pinned) {
  auto pending = service.run([agent_id, pinned](const Database& database) {
    return agent_order::arrange(database, agent_id, pinned, std::nullopt);
  });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
