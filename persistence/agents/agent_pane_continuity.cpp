/*
 * Keeps one JSON document per agent pane in the documents table: the conversation the pane holds,
 * its directory and account, and the earlier conversations it can return to. Plain functions take
 * the record found and an edit, and answer the record to store or nothing when no write is due.
 * edit_agent_pane_continuity reads, applies and writes inside one immediate transaction. Each row
 * read passes through decode, which sorts it into found, newer or damaged; load and edit leave a
 * pane's newer row as it is and set a damaged one aside. The awaitable overloads hand the same
 * operations to the PersistenceService.
 */
#include "persistence/agents/agent_pane_continuity.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "domain/agent/agent_resume.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_documents.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

namespace codec = core::codec;

constexpr std::string_view kInvalidRecord = "The agent pane continuity record is invalid.";
// The version that write stores. decode also accepts version 1 and raises it to this one in
// memory.
constexpr std::uint16_t kCurrentVersion = 2;

// These words are what stored documents hold, here and in the two tables below. Changing one would
// make records that carry the old word fail to decode and count as damaged.
constexpr std::pair<AgentConversationState, std::string_view> kConversationStates[] = {
    {AgentConversationState::Assigned, "assigned"}, {AgentConversationState::Confirmed, "confirmed"}};
constexpr std::pair<AgentPaneOrigin, std::string_view> kOrigins[] = {{AgentPaneOrigin::Native, "native"},
                                                                     {AgentPaneOrigin::SwiftMigration, "swiftMigration"}};
constexpr std::pair<AgentPaneAttention, std::string_view> kAttentions[] = {
    {AgentPaneAttention::ResumeFailed, "resumeFailed"}};

constexpr auto kContinuityEngine = codec::custom<domain::AgentEngine>(
    [](const core::Json& value, const std::string& path) { return read_stored_agent_engine(value, path); },
    [](domain::AgentEngine engine) { return domain::to_json(engine); });
constexpr auto kContinuityAccount = codec::custom<AgentPaneAccount>(
    [](const core::Json& value, const std::string& path) { return read_agent_pane_account(value, path); },
    [](const AgentPaneAccount& account) { return to_json(account); });

constexpr auto kConversation = codec::record<AgentConversation>(
    "AgentConversation", codec::field("id", &AgentConversation::id),
    codec::field("state", &AgentConversation::state, codec::enumeration(kConversationStates)),
    codec::field("confirmedAtUnixMs", &AgentConversation::confirmed_at_unix_ms));

constexpr auto kArchived = codec::record<ArchivedConversation>(
    "ArchivedConversation", codec::field("key", &ArchivedConversation::key),
    codec::field("engine", &ArchivedConversation::engine, kContinuityEngine),
    codec::field("conversation", &ArchivedConversation::conversation, codec::nested(kConversation)),
    codec::field("directory", &ArchivedConversation::directory),
    codec::field("account", &ArchivedConversation::account, kContinuityAccount),
    codec::field("archivedAtUnixMs", &ArchivedConversation::archived_at_unix_ms));

// The name "saved" is also spelled out in the kOldestSaved query, which searches the stored text,
// so the two must change together. Fields marked as defaulted may be missing from a stored
// document without making it unreadable.
constexpr auto kContinuity = codec::record<AgentPaneContinuity>(
    "AgentPaneContinuity", codec::field("schemaVersion", &AgentPaneContinuity::schema_version),
    codec::field("workspaceId", &AgentPaneContinuity::workspace_id),
    codec::field("engine", &AgentPaneContinuity::engine, kContinuityEngine),
    codec::field("conversation", &AgentPaneContinuity::conversation, codec::nested(kConversation)),
    codec::field("directory", &AgentPaneContinuity::directory),
    codec::field("account", &AgentPaneContinuity::account, kContinuityAccount),
    codec::field("origin", &AgentPaneContinuity::origin, codec::enumeration(kOrigins)),
    codec::field("title", &AgentPaneContinuity::title).omit_when_empty(),
    codec::field("saved", &AgentPaneContinuity::saved).defaulted(),
    codec::field("updatedAtUnixMs", &AgentPaneContinuity::updated_at_unix_ms),
    codec::field("attention", &AgentPaneContinuity::attention, codec::enumeration(kAttentions)).omit_when_empty(),
    codec::field("history", &AgentPaneContinuity::history, codec::array_of(codec::nested(kArchived)))
        .defaulted()
        .omit_when_empty());

// The cast to BLOB makes length count bytes, where a text would be counted in characters. A
// document over the limit ?2 comes back as an empty text beside its true length, so it is not
// loaded, and decode can still see that it was too long.
constexpr std::string_view kSelectOne =
    "SELECT schema_version, length(CAST(document_json AS BLOB)), "
    "CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key = ?1";
// Comparing the start of the key with substr takes the prefix literally, whereas LIKE would treat
// some characters as wildcards.
constexpr std::string_view kSelectAll =
    "SELECT key, schema_version, length(CAST(document_json AS BLOB)), "
    "CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key LIMIT ?3";
constexpr std::string_view kCountRecords = "SELECT count(*) FROM documents WHERE substr(key, 1, length(?1)) = ?1";
// Finds saved records by their text, which relies on the JSON being written without a space after
// the colon. A title that contains the same words does not match, because quotes inside a JSON
// string are escaped. Equal times fall back to the key, so the choice is fixed.
constexpr std::string_view kOldestSaved =
    "SELECT key FROM documents WHERE substr(key, 1, length(?1)) = ?1 AND instr(document_json, '\"saved\":true') > 0 "
    "ORDER BY updated_at_unix_ms, key LIMIT 1";
constexpr std::string_view kUpsert =
    "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(key) DO UPDATE SET schema_version = excluded.schema_version, "
    "document_json = excluded.document_json, updated_at_unix_ms = excluded.updated_at_unix_ms";
constexpr std::string_view kDelete = "DELETE FROM documents WHERE key = ?1";

// An id must fit the size limit and the engine's own form. The confirmation time goes with the
// state: a Confirmed conversation needs one of at least 0, and an Assigned one must have none.
bool conversation_valid(domain::AgentEngine engine, const AgentConversation& conversation) {
  if (conversation.id.size() > domain::kProviderSessionMaxBytes ||
      !domain::valid_provider_session(engine, conversation.id)) {
    return false;
  }
  if (conversation.state == AgentConversationState::Confirmed) {
    return conversation.confirmed_at_unix_ms.has_value() && *conversation.confirmed_at_unix_ms >= 0;
  }
  return !conversation.confirmed_at_unix_ms.has_value();
}

// A conversation may appear once in a record, either as the current one or as one history entry.
// Entry keys are unique as well, since restore_archived finds an entry by its key.
bool history_valid(const AgentPaneContinuity& record) {
  if (record.history.size() > kMaxArchivedConversations) return false;
  std::set<core::Uuid> keys;
  std::set<std::string> ids;
  for (const ArchivedConversation& entry : record.history) {
    // insert answers false in its second member when the key is already in the set, so a repeated
    // key ends the check here.
    if (entry.engine != record.engine || entry.key.is_nil() || !keys.insert(entry.key).second) return false;
    if (!ids.insert(entry.conversation.id).second) return false;
    if (record.conversation && record.conversation->id == entry.conversation.id) return false;
    if (!conversation_valid(record.engine, entry.conversation) || !valid_directory_components(entry.directory) ||
        !entry.account.valid() || entry.archived_at_unix_ms < 0) {
      return false;
    }
  }
  return true;
}

void drop_history_of(std::vector<ArchivedConversation>& history, const std::string& id) {
  std::erase_if(history, [&](const ArchivedConversation& entry) { return entry.conversation.id == id; });
}

AgentPaneContinuity new_record(const core::Uuid& workspace_id, domain::AgentEngine engine,
                               const AgentPaneAccount& account, AgentPaneOrigin origin) {
  AgentPaneContinuity record;
  record.workspace_id = workspace_id;
  record.engine = engine;
  record.account = account;
  record.origin = origin;
  return record;
}

// False for an empty record as well as for one of another workspace or engine. The edits treat
// that differently: assign_edit starts a new record, while reopened_edit and merge leave the
// stored one alone.
bool matches(const std::optional<AgentPaneContinuity>& found, const core::Uuid& workspace_id,
             domain::AgentEngine engine) {
  return found && found->workspace_id == workspace_id && found->engine == engine;
}

// An empty answer means that nothing is to be written. Each branch works on a copy, so a choice
// that turns out to be impossible leaves the found record untouched.
std::optional<AgentPaneContinuity> choose_edit(const std::optional<AgentPaneContinuity>& found,
                                               const continuity_edit::Choose& edit) {
  if (matches(found, edit.workspace_id, edit.engine)) {
    AgentPaneContinuity record = *found;
    if (std::holds_alternative<PaneChoice::Keep>(edit.choice.value)) {
      // Keeping the conversation only dismisses the attention mark. Without a mark there is
      // nothing to change.
      if (!record.attention) return std::nullopt;
      record.attention.reset();
      return record;
    }
    if (std::holds_alternative<PaneChoice::Fresh>(edit.choice.value)) {
      // With no current conversation the pane is fresh already, so no write follows.
      if (!record.archive_current(edit.now)) return std::nullopt;
      return record;
    }
    if (!record.restore_archived(std::get<PaneChoice::Restore>(edit.choice.value).key, edit.now)) return std::nullopt;
    return record;
  }
  // With no record of this workspace and engine, the one choice that can still produce a record is
  // Fresh with a carried pane of the same two. Keep and Restore have nothing to act on.
  if (std::holds_alternative<PaneChoice::Fresh>(edit.choice.value) && edit.carried &&
      edit.carried->workspace_id == edit.workspace_id && edit.carried->engine == edit.engine) {
    return carried_fresh(*edit.carried, edit.now);
  }
  return std::nullopt;
}

std::optional<AgentPaneContinuity> assign_edit(const std::optional<AgentPaneContinuity>& found,
                                               const continuity_edit::Assign& edit) {
  AgentPaneContinuity record;
  if (matches(found, edit.workspace_id, edit.engine)) {
    record = *found;
    // Clears an unconfirmed conversation before adopt sees it, since adopt would otherwise archive
    // it. With "a" Assigned and "b" coming in, "a" vanishes when the flag is set and becomes the
    // first history entry when it is not.
    if (edit.discard_unconfirmed && record.conversation &&
        record.conversation->state == AgentConversationState::Assigned) {
      record.conversation.reset();
    }
  } else {
    // A record of another workspace or engine gives nothing to the new one, its history included.
    record = new_record(edit.workspace_id, edit.engine, edit.account, edit.origin);
  }
  // Must come before the directory and account are replaced: adopt may archive the old
  // conversation, and the entry copies whatever directory and account the record has at that
  // moment.
  record.adopt(AgentConversation::assigned(edit.conversation_id), edit.now);
  record.directory = edit.directory;
  record.account = edit.account;
  // The conversation is only Assigned at this point, and validate refuses a saved record unless
  // its conversation is Confirmed.
  record.saved = false;
  return record;
}

std::optional<AgentPaneContinuity> mark_resume_failed_edit(const std::optional<AgentPaneContinuity>& found,
                                                           const continuity_edit::MarkResumeFailed& edit) {
  if (found) {
    if (!matches(found, edit.workspace_id, edit.engine)) return std::nullopt;
    // A failure reported for a conversation the pane no longer holds is ignored, and so is a
    // repeated one, because the mark is already there.
    if (!found->conversation || found->conversation->id != edit.conversation_id || found->attention) {
      return std::nullopt;
    }
    AgentPaneContinuity record = *found;
    record.attention = AgentPaneAttention::ResumeFailed;
    record.saved = false;
    return record;
  }
  // With no record at all, one is built from the edit, so that the failure and the conversation it
  // concerns can still be shown. A missing directory becomes an empty list.
  AgentPaneContinuity record = new_record(edit.workspace_id, edit.engine, edit.account, edit.origin);
  record.conversation = AgentConversation::confirmed(edit.conversation_id, edit.confirmed_at_unix_ms);
  record.directory = edit.directory.value_or(std::vector<std::string>{});
  record.attention = AgentPaneAttention::ResumeFailed;
  // Unusable input ends here as no change. Left to write, the same check would come back as an
  // error.
  if (!record.validate()) return std::nullopt;
  return record;
}

// Takes a saved record back into use. One that is not saved, or belongs elsewhere, needs no write.
std::optional<AgentPaneContinuity> reopened_edit(const std::optional<AgentPaneContinuity>& found,
                                                 const continuity_edit::Reopened& edit) {
  if (!matches(found, edit.workspace_id, edit.engine) || !found->saved) return std::nullopt;
  AgentPaneContinuity record = *found;
  record.saved = false;
  return record;
}

}  // namespace

// -- The record ----------------------------------------------------------------------

DbResult<void> AgentPaneContinuity::validate() const {
  // Holds for records that are read and for those about to be written. Beyond the single fields,
  // saved needs a Confirmed conversation and attention needs some conversation. The version must
  // already be the current one, so decode raises it before calling this.
  const bool valid =
      schema_version == kCurrentVersion && !workspace_id.is_nil() && engine != domain::AgentEngine::Terminal &&
      (!conversation || conversation_valid(engine, *conversation)) && valid_directory_components(directory) &&
      account.valid() && (!title || valid_pane_title(*title)) && updated_at_unix_ms >= 0 &&
      (!saved || (conversation && conversation->state == AgentConversationState::Confirmed)) &&
      (!attention || conversation) && history_valid(*this);
  if (!valid) return std::unexpected(AppError::invalid_request(kInvalidRecord));
  return {};
}

// Moves the current conversation to the front of the history and leaves the record without one.
// The directory, account and title stay for the next conversation. False means there was none to
// archive, though the attention mark is cleared even then.
bool AgentPaneContinuity::archive_current(std::int64_t now) {
  attention.reset();
  if (!conversation) return false;
  // Removes an older entry of the same conversation first, because history_valid refuses an id
  // that appears twice.
  drop_history_of(history, conversation->id);
  // The newest entry stands first, so the resize below cuts the oldest. A time before 0 is stored
  // as 0, since a negative one would make the record invalid.
  history.insert(history.begin(),
                 ArchivedConversation{core::Uuid::v4(), engine, *conversation, directory, account, std::max<std::int64_t>(now, 0)});
  if (history.size() > kMaxArchivedConversations) history.resize(kMaxArchivedConversations);
  conversation.reset();
  saved = false;
  return true;
}

// Swaps an archived conversation with the current one, and brings back the directory and account
// it was archived with. An unknown key changes nothing.
bool AgentPaneContinuity::restore_archived(const core::Uuid& key, std::int64_t now) {
  const auto at = std::find_if(history.begin(), history.end(),
                               [&](const ArchivedConversation& entry) { return entry.key == key; });
  if (at == history.end()) return false;
  // The entry is taken out before archive_current runs, which inserts at the front and would
  // invalidate the iterator. It also makes room: a full history is one short after the erase, so
  // archiving the current conversation pushes no other entry out.
  ArchivedConversation entry = std::move(*at);
  history.erase(at);
  // The result is not needed: without a current conversation there is simply nothing to archive.
  archive_current(now);
  drop_history_of(history, entry.conversation.id);
  conversation = std::move(entry.conversation);
  directory = std::move(entry.directory);
  account = std::move(entry.account);
  saved = false;
  attention.reset();
  return true;
}

// Makes the given conversation the current one. A different current one is archived first; one
// with the same id is replaced in place without a history entry. The directory and account are
// left to the caller, who must set them afterwards.
void AgentPaneContinuity::adopt(AgentConversation next, std::int64_t now) {
  if (conversation && conversation->id != next.id) archive_current(now);
  // The conversation may be an archived one coming back, and it must not stand in the history and
  // be current at once.
  drop_history_of(history, next.id);
  attention.reset();
  conversation = std::move(next);
}

// Builds a first record from a pane that was carried over, for a user who chose to start fresh.
// The old session goes into the history, not into the current conversation, so the pane opens
// empty and the session can still be restored.
std::optional<AgentPaneContinuity> carried_fresh(const LegacyAgentPane& carried, std::int64_t now) {
  AgentPaneContinuity record =
      new_record(carried.workspace_id, carried.engine, carried.account, AgentPaneOrigin::SwiftMigration);
  record.directory = carried.directory;
  record.title = carried.title;
  if (carried.provider_session) {
    record.history.push_back(ArchivedConversation{
        core::Uuid::v4(), carried.engine,
        AgentConversation::confirmed(*carried.provider_session, std::max<std::int64_t>(carried.updated_at_unix_ms, 0)),
        carried.directory, carried.account, std::max<std::int64_t>(now, 0)});
  }
  // Carried values that do not pass validation give no record at all, not a partly filled one.
  if (!record.validate()) return std::nullopt;
  return record;
}

// Works what was observed of a pane into its record. An empty answer means that no write is due,
// so repeating the same observation costs none.
std::optional<AgentPaneContinuity> merge(const std::optional<AgentPaneContinuity>& current,
                                         const AgentPaneObservation& observation, std::int64_t now) {
  AgentPaneContinuity base;
  if (!current) {
    // A pane without a record gets one only once a session has been seen.
    if (!observation.session) return std::nullopt;
    base = new_record(observation.workspace_id, observation.engine, observation.account, observation.origin);
  } else if (matches(current, observation.workspace_id, observation.engine)) {
    base = *current;
  } else {
    return std::nullopt;
  }
  AgentPaneContinuity next = base;
  // An observed pane is in use again, so the saved flag that prune sets is taken off.
  next.saved = false;
  if (observation.session) {
    // A session other than the current one is adopted as Confirmed at once, and the previous
    // conversation is archived with its old directory, because the directory changes only after
    // adopt.
    if (!next.conversation || next.conversation->id != *observation.session) {
      next.adopt(AgentConversation::confirmed(*observation.session, now), now);
      // A known launch directory replaces the directory and the account together. An observed
      // directory is used just for a new record; an existing record keeps the directory it has.
      if (observation.launch_directory) {
        next.directory = *observation.launch_directory;
        next.account = observation.account;
      } else if (!current && observation.observed_directory) {
        next.directory = *observation.observed_directory;
      }
    } else if (next.conversation->state == AgentConversationState::Assigned) {
      // The session that was assigned has now been seen, so it becomes Confirmed. The state and
      // the time must change together, or conversation_valid would refuse the record.
      next.conversation->state = AgentConversationState::Confirmed;
      next.conversation->confirmed_at_unix_ms = now;
    }
  }
  // The first valid title stays; later ones do not replace it.
  if (!next.title && observation.title && valid_pane_title(*observation.title)) next.title = observation.title;
  // Compares without the saved flag, then looks at the flag by itself. An observation that adds
  // nothing is still written when the base was saved, since the flag has to be cleared in the row.
  AgentPaneContinuity unsaved_base = base;
  unsaved_base.saved = false;
  if (next == unsaved_base && !base.saved) return std::nullopt;
  return next;
}

// Chooses the function by the type of the edit and touches no database itself.
std::optional<AgentPaneContinuity> apply_continuity_edit(const std::optional<AgentPaneContinuity>& found,
                                                         const ContinuityEdit& edit) {
  return std::visit(
      [&](const auto& step) -> std::optional<AgentPaneContinuity> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, continuity_edit::Choose>) {
          return choose_edit(found, step);
        } else if constexpr (std::is_same_v<Step, continuity_edit::Assign>) {
          return assign_edit(found, step);
        } else if constexpr (std::is_same_v<Step, continuity_edit::MarkResumeFailed>) {
          return mark_resume_failed_edit(found, step);
        } else if constexpr (std::is_same_v<Step, continuity_edit::Reopened>) {
          return reopened_edit(found, step);
        } else {
          // The last branch takes whatever alternative remains. A new kind of edit needs a branch
          // of its own above, unless it has these two members as well.
          return merge(found, step.observation, step.now);
        }
      },
      edit);
}

// -- The documents -------------------------------------------------------------------

namespace agent_pane_continuity {

std::string key(const core::Uuid& pane_id) { return std::string(kKeyPrefix) + pane_id.to_string(); }

std::string encode(const AgentPaneContinuity& record) { return core::write_json(kContinuity.write(record)); }

// Judges a row by its version column, the byte length that SQL measured, and the text. The length
// comes separately because an oversized document arrives as an empty text.
ContinuityRead decode(std::int64_t version, std::int64_t byte_length, std::string_view text) {
  // Comes before the other checks, so that a newer row is not called damaged for a size or a
  // member that is unknown here.
  if (version > kCurrentVersion) return Newer{};
  const Damaged damaged{version, std::string(text)};
  const bool readable = (version == 2 || version == 1) && byte_length >= 0 &&
                        byte_length <= static_cast<std::int64_t>(kMaxDocumentBytes);
  if (!readable) return damaged;
  auto parsed = core::parse_json(text, {.max_bytes = kMaxDocumentBytes});
  if (!parsed) return damaged;
  auto record = kContinuity.read(*parsed, "$");
  // The version in the text must agree with the one in the column; a row marked 2 with a text of
  // version 1 is damaged.
  if (!record || record->schema_version != version) return damaged;
  // A version 1 record is raised here, before validate, which accepts the current version alone.
  // The stored row stays at version 1 until the record is next written.
  record->schema_version = kCurrentVersion;
  if (!record->validate()) return damaged;
  return Found{std::move(*record)};
}

DbResult<ContinuityRead> read_row(Connection& connection, const core::Uuid& pane_id) {
  Statement query = VZ_TRY(connection.prepare(kSelectOne));
  VZ_TRY(query.bind_all(key(pane_id), static_cast<std::int64_t>(kMaxDocumentBytes)));
  if (!VZ_TRY(query.step())) return Missing{};
  const std::int64_t version = VZ_TRY(query.column_int64(0));
  const std::int64_t length = VZ_TRY(query.column_int64(1));
  const std::string text = VZ_TRY(query.column_bytes_as_text(2));
  return decode(version, length, text);
}

// Stores a record under its pane, setting version and time itself, so the caller's values for
// these do not matter. Pass existed as true only when the pane already has a row, because that
// skips the limit on the number of records.
DbResult<void> write(Connection& writer, const core::Uuid& pane_id, AgentPaneContinuity record, bool existed) {
  const std::int64_t now = now_unix_ms(writer);
  record.schema_version = kCurrentVersion;
  record.updated_at_unix_ms = now;
  // Runs after the version and time are set, since it checks both.
  VZ_TRY(record.validate());
  std::string text = encode(record);
  // A document that is too long loses its oldest history entries, one at a time, until it fits. If
  // it is still too long with no history left, the write is refused.
  while (text.size() > kMaxDocumentBytes && !record.history.empty()) {
    record.history.pop_back();
    text = encode(record);
  }
  if (text.size() > kMaxDocumentBytes) return std::unexpected(AppError::invalid_request(kInvalidRecord));
  if (!existed) {
    Statement count = VZ_TRY(writer.prepare(kCountRecords));
    VZ_TRY(count.bind(1, kKeyPrefix));
    // A new record at the limit takes the place of the saved one that was updated longest ago, so
    // the count does not grow. Records not marked as saved are not given up for it: if none is
    // saved, the write is refused.
    if (VZ_TRY(count.single_int64()) >= static_cast<std::int64_t>(kMaxRecords)) {
      Statement oldest = VZ_TRY(writer.prepare(kOldestSaved));
      VZ_TRY(oldest.bind(1, kKeyPrefix));
      if (!VZ_TRY(oldest.step())) {
        return std::unexpected(AppError::invalid_request("Too many agent pane continuity records."));
      }
      const std::string evicted = VZ_TRY(oldest.column_text(0));
      Statement remove = VZ_TRY(writer.prepare(kDelete));
      VZ_TRY(remove.bind(1, evicted));
      VZ_TRY(remove.run());
    }
  }
  Statement upsert = VZ_TRY(writer.prepare(kUpsert));
  VZ_TRY(upsert.bind_all(key(pane_id), std::int64_t{kCurrentVersion}, text, now));
  return upsert.run();
}

// Leaves out rows whose key holds no valid pane id, and those that are newer or damaged. It sets
// nothing aside, because list_agent_pane_continuity calls it under a read lock.
DbResult<std::vector<std::pair<core::Uuid, AgentPaneContinuity>>> all(Connection& connection) {
  Statement query = VZ_TRY(connection.prepare(kSelectAll));
  VZ_TRY(query.bind_all(kKeyPrefix, static_cast<std::int64_t>(kMaxDocumentBytes),
                        static_cast<std::int64_t>(kMaxRecords + 1)));
  std::vector<std::pair<core::Uuid, AgentPaneContinuity>> records;
  while (VZ_TRY(query.step())) {
    const std::string row_key = VZ_TRY(query.column_text(0));
    const std::int64_t version = VZ_TRY(query.column_int64(1));
    const std::int64_t length = VZ_TRY(query.column_int64(2));
    const std::string text = VZ_TRY(query.column_bytes_as_text(3));
    if (row_key.size() <= kKeyPrefix.size()) continue;
    const std::optional<core::Uuid> pane_id = core::Uuid::parse(std::string_view(row_key).substr(kKeyPrefix.size()));
    if (!pane_id) continue;
    ContinuityRead read = decode(version, length, text);
    if (auto* found = std::get_if<Found>(&read)) records.emplace_back(*pane_id, std::move(found->record));
  }
  return records;
}

// A failure is logged and not returned, so the caller goes on as if the pane had no record. The
// version and text are not used; the row is found by its key.
void quarantine(Connection& writer, const core::Uuid& pane_id, std::int64_t, std::string_view) {
  // The row is moved whole, exactly as stored: an oversized document was
  // never read into memory, and its copy must not be the empty text.
  auto moved = agent_documents::set_aside(writer, key(pane_id), kQuarantineReason);
  if (!moved) core::log_warn("agent_pane_continuity.quarantine_failed");
}

}  // namespace agent_pane_continuity

// -- The operations ------------------------------------------------------------------

namespace {

namespace store = agent_pane_continuity;

// What the edit starts from after reading the pane's row: the record (or
// none), whether a document was there, and whether a newer build owns it.
struct EditBase {
  std::optional<AgentPaneContinuity> found;
  bool newer = false;
};

// A damaged row is set aside and the edit starts from nothing. This happens inside the caller's
// transaction, whose commit also follows an edit that writes nothing, so the damaged row stays set
// aside in that case too.
DbResult<EditBase> edit_base(Connection& writer, const core::Uuid& pane_id) {
  store::ContinuityRead read = VZ_TRY(store::read_row(writer, pane_id));
  if (std::holds_alternative<store::Newer>(read)) return EditBase{std::nullopt, true};
  if (auto* damaged = std::get_if<store::Damaged>(&read)) {
    store::quarantine(writer, pane_id, damaged->version, damaged->text);
    return EditBase{};
  }
  if (auto* found = std::get_if<store::Found>(&read)) return EditBase{std::move(found->record), false};
  return EditBase{};
}

}  // namespace

DbResult<std::optional<AgentPaneContinuity>> load_agent_pane_continuity(const Database& database,
                                                                       const core::Uuid& pane_id) {
  // Takes the writer's lock although this is a read, because a damaged row has to be moved away.
  auto writer = VZ_TRY(database.lock());
  store::ContinuityRead read = VZ_TRY(store::read_row(*writer, pane_id));
  // A newer record is reported as an error here, so the caller can tell it from a pane without
  // one. edit_agent_pane_continuity answers false for the same case.
  if (std::holds_alternative<store::Newer>(read)) return std::unexpected(AppError::unsupported_schema());
  if (auto* damaged = std::get_if<store::Damaged>(&read)) {
    store::quarantine(*writer, pane_id, damaged->version, damaged->text);
    return std::nullopt;
  }
  if (auto* found = std::get_if<store::Found>(&read)) return std::move(found->record);
  return std::nullopt;
}

DbResult<std::vector<std::pair<core::Uuid, AgentPaneContinuity>>> list_agent_pane_continuity(
    const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  return store::all(*reader);
}

// Tidies up the records of one workspace for panes that are not in keep. Those with a Confirmed
// conversation are marked as saved, and the rest are deleted. Other workspaces and records already
// saved are passed over, and so are newer and damaged rows, which store::all does not return.
DbResult<void> prune_agent_pane_continuity(const Database& database, const core::Uuid& workspace_id,
                                           const std::unordered_set<core::Uuid>& keep) {
  auto writer = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  // The whole list is read before the first change, so no query is still stepping through the
  // table while its rows are updated or deleted.
  auto records = VZ_TRY(store::all(*writer));
  for (auto& [pane_id, record] : records) {
    if (record.workspace_id != workspace_id || keep.contains(pane_id) || record.saved) continue;
    // An Assigned conversation may not be marked as saved, because validate would refuse it. Such
    // a record is deleted, as is one without a current conversation, and its history goes with it.
    if (record.conversation && record.conversation->state == AgentConversationState::Confirmed) {
      record.saved = true;
      VZ_TRY(store::write(*writer, pane_id, std::move(record), true));
    } else {
      Statement remove = VZ_TRY(writer->prepare(kDelete));
      VZ_TRY(remove.bind(1, store::key(pane_id)));
      VZ_TRY(remove.run());
    }
  }
  // The changes to all panes take effect together; an error on the way returns before this commit.
  return transaction.commit();
}

// Answers true when a record was written, and false when the edit changed nothing or a newer
// build's record stands in the way.
DbResult<bool> edit_agent_pane_continuity(const Database& database, const core::Uuid& pane_id,
                                          const ContinuityEdit& edit) {
  if (pane_id.is_nil()) return std::unexpected(AppError::invalid_request(kInvalidRecord));
  auto writer = VZ_TRY(database.lock());
  // Immediate takes SQLite's write lock at the start, so no other connection can change the row
  // between the read and the write.
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  EditBase base = VZ_TRY(edit_base(*writer, pane_id));
  if (base.newer) return false;  // a newer build's record: left as it is
  // True also when the record found belongs to another workspace or engine: the write replaces
  // that row, and the number of records stays the same.
  const bool existed = base.found.has_value();
  std::optional<AgentPaneContinuity> next = apply_continuity_edit(base.found, edit);
  if (next) VZ_TRY(store::write(*writer, pane_id, std::move(*next), existed));
  VZ_TRY(transaction.commit());
  // The record was moved out above, but a moved-from optional still counts as holding a value, so
  // this tells whether a write took place.
  return next.has_value();
}

DbResult<bool> workspace_has_saved_layout(const Database& database, const core::Uuid& workspace_id) {
  auto writer = VZ_TRY(database.lock());
  // Passes on the error for a workspace that does not exist, so false means an existing workspace
  // without a layout.
  VZ_TRY(ensure_workspace_exists(*writer, workspace_id));
  Statement query = VZ_TRY(writer->prepare("SELECT 1 FROM documents WHERE key = ?1"));
  VZ_TRY(query.bind(1, "workspace-layout:" + workspace_id.to_string()));
  // The answer is whether a row exists. Its document is not read, so a layout that could not be
  // used would still count.
  return query.step();
}

boost::asio::awaitable<DbResult<std::optional<AgentPaneContinuity>>> load_agent_pane_continuity(
    PersistenceService service, core::Uuid pane_id) {
  // The pane id is captured by value, so the work holds its own copy and does not refer to this
  // coroutine's parameters. The call inside resolves to the overload that takes a Database.
  auto pending =
      service.run([pane_id](const Database& database) { return load_agent_pane_continuity(database, pane_id); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<std::pair<core::Uuid, AgentPaneContinuity>>>> list_agent_pane_continuity(
    PersistenceService service) {
  auto pending = service.run([](const Database& database) { return list_agent_pane_continuity(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> prune_agent_pane_continuity(PersistenceService service,
                                                                   core::Uuid workspace_id,
                                                                   std::unordered_set<core::Uuid> keep) {
  // The set is moved into the work, which spares a copy of all the ids.
  auto pending = service.run([workspace_id, keep = std::move(keep)](const Database& database) {
    return prune_agent_pane_continuity(database, workspace_id, keep);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> edit_agent_pane_continuity(PersistenceService service, core::Uuid pane_id,
                                                                  ContinuityEdit edit) {
  auto pending = service.run([pane_id, edit = std::move(edit)](const Database& database) {
    return edit_agent_pane_continuity(database, pane_id, edit);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> workspace_has_saved_layout(PersistenceService service,
                                                                  core::Uuid workspace_id) {
  auto pending =
      service.run([workspace_id](const Database& database) { return workspace_has_saved_layout(database, workspace_id); });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
