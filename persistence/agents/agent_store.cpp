#include "persistence/agents/agent_store.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "domain/chat/chat_settings.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

using domain::AgentProfile;

namespace {

constexpr std::string_view kCountAgents = "SELECT count(*) FROM agents";
constexpr std::string_view kInsertAgent =
    "INSERT INTO agents( id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json ) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kUpdateAgent =
    "UPDATE agents SET name = ?1, engine_json = ?2, purpose = ?3, profile_schema_version = ?4, profile_json = ?5 "
    "WHERE id = ?6";
// The owned chats are listed in id order without their payloads, which are
// then read one by one: sorting rows that carry the payloads would copy
// every one of them through SQLite's sorter.
constexpr std::string_view kSelectOwnedChats =
    "SELECT id, updated_at_unix_ms, length(payload) FROM chat_threads WHERE profile_id = ?1 ORDER BY id";
constexpr std::string_view kSelectOwnedChatPayload =
    "SELECT payload FROM chat_threads WHERE id = ?1 AND profile_id = ?2";
constexpr std::string_view kUpdateOwnedChat =
    "UPDATE chat_threads SET updated_at_unix_ms = ?1, payload = ?2 WHERE id = ?3 AND profile_id = ?4";

// The table's own limits on the plain columns, in code points.
constexpr std::size_t kMaxAgentNameScalars = 80;
constexpr std::size_t kMaxAgentBriefScalars = 4'000;

AppError unreadable_agent() { return AppError::persisted_data_invalid(); }

DbResult<std::int64_t> run_agent_update(Connection& writer, const AgentProfile& profile,
                                        const EncodedAgentProfile& encoded) {
  Statement update = VZ_TRY(writer.prepare(kUpdateAgent));
  VZ_TRY(update.bind_all(profile.name, encoded.engine_json, profile.brief, std::int64_t{1}, encoded.profile_json,
                         profile.id));
  VZ_TRY(update.run());
  return writer.changes();
}

// The checks of an update that read the stored row, inside its transaction:
// the stored profile (none when the Agent is gone), the routines handed over
// on an engine change, and the creation time kept.
DbResult<std::optional<AgentProfile>> stored_profile_for_update(Connection& writer, const AgentProfile& next) {
  const std::optional<StoredAgentRow> row = VZ_TRY(read_agent_row(writer, next.id));
  if (!row) return std::nullopt;
  AgentProfile stored = VZ_TRY(decode_agent_profile(*row));
  if (stored.engine != next.engine) VZ_TRY(legacy_routine_waits::agent_changed(writer, next.id));
  if (stored.created_at_unix_ms != next.created_at_unix_ms) {
    return std::unexpected(AppError::invalid_request("An agent's identity and creation time cannot be changed."));
  }
  return stored;
}

DbResult<std::string> write_chat_payload_text(const domain::ChatThread& thread) {
  // The JSON library throws on text it cannot write (invalid UTF-8).
  try {
    return domain::write_chat_thread_json(thread);
  } catch (const std::exception& error) {
    return std::unexpected(AppError::serialization(error.what()));
  }
}

// A chat whose payload the update rewrites.
struct RewrittenChat {
  std::string id_text;  // as stored
  std::int64_t updated_at_unix_ms = 0;
  std::string payload;
};

// What the owned chats need of the two profiles.
struct ProfilePair {
  domain::AgentChatProfile before;
  domain::AgentChatProfile after;
};

// One row of the owned chats' listing.
struct OwnedChatRow {
  std::string id_text;  // as stored
  std::int64_t updated_at_unix_ms = 0;
  std::int64_t length = 0;  // of the payload, as SQLite reports it
};

// The Agent's chats in id order, each within the thread limit and all
// together within the live limit.
DbResult<std::vector<OwnedChatRow>> list_owned_chats(Connection& writer, const core::Uuid& agent_id,
                                                     const ChatThreadLimits& limits) {
  Statement query = VZ_TRY(writer.prepare(kSelectOwnedChats));
  VZ_TRY(query.bind(1, agent_id));
  std::vector<OwnedChatRow> rows;
  std::int64_t total = 0;
  while (VZ_TRY(query.step())) {
    OwnedChatRow row{VZ_TRY(query.column_text(0)), VZ_TRY(query.column_int64(1)), VZ_TRY(query.column_int64(2))};
    // Checked before any payload is read, so a damaged row never makes the
    // read allocate beyond the limits.
    if (row.length < 0 || row.length > limits.max_thread_payload_bytes) return std::unexpected(unreadable_agent());
    total += row.length;
    if (total > limits.max_live_payload_bytes) return std::unexpected(unreadable_agent());
    rows.push_back(std::move(row));
  }
  return rows;
}

DbResult<std::string> read_owned_payload(Connection& writer, const OwnedChatRow& row, const core::Uuid& agent_id) {
  Statement query = VZ_TRY(writer.prepare(kSelectOwnedChatPayload));
  VZ_TRY(query.bind_all(row.id_text, agent_id));
  if (!VZ_TRY(query.step())) return std::unexpected(unreadable_agent());
  std::string payload = VZ_TRY(query.column_bytes_as_text(0));
  if (static_cast<std::int64_t>(payload.size()) != row.length) return std::unexpected(unreadable_agent());
  return payload;
}

// One owned chat, checked whole, and what the update makes of it: its new
// payload, or none when the chat stays as it is.
DbResult<std::optional<RewrittenChat>> follow_update(const OwnedChatRow& row, std::string_view payload,
                                                     const core::Uuid& agent_id, const ProfilePair& profiles,
                                                     const ChatThreadLimits& limits) {
  const std::optional<core::Uuid> id = core::Uuid::parse(row.id_text);
  if (!id || id->is_nil()) return std::unexpected(unreadable_agent());
  auto thread = domain::parse_chat_thread_json(payload, {.max_bytes = payload.size() + 1});
  if (!thread || !thread->validate_scoped()) return std::unexpected(unreadable_agent());
  if (thread->id != *id || thread->profile_id != agent_id || thread->updated_at_unix_ms != row.updated_at_unix_ms) {
    return std::unexpected(unreadable_agent());
  }
  if (!VZ_TRY(thread->apply_agent_profile_update(profiles.before, profiles.after))) return std::nullopt;
  thread->redact_plugin_results();
  if (!thread->validate_scoped()) return std::unexpected(unreadable_agent());
  std::string rewritten = VZ_TRY(write_chat_payload_text(*thread));
  if (static_cast<std::int64_t>(rewritten.size()) > limits.max_thread_payload_bytes) {
    return std::unexpected(AppError::invalid_request("A chat exceeded the safe archive size limit."));
  }
  return RewrittenChat{row.id_text, row.updated_at_unix_ms, std::move(rewritten)};
}

// The update with owned chats, before anything is written: every chat of
// the Agent, in id order, read and carried forward.
DbResult<std::vector<RewrittenChat>> rewrite_owned_chats(Connection& writer, const core::Uuid& agent_id,
                                                         const ProfilePair& profiles, const ChatThreadLimits& limits) {
  const std::vector<OwnedChatRow> rows = VZ_TRY(list_owned_chats(writer, agent_id, limits));
  std::vector<RewrittenChat> rewritten;
  for (const OwnedChatRow& row : rows) {
    const std::string payload = VZ_TRY(read_owned_payload(writer, row, agent_id));
    std::optional<RewrittenChat> chat = VZ_TRY(follow_update(row, payload, agent_id, profiles, limits));
    if (chat) rewritten.push_back(std::move(*chat));
  }
  return rewritten;
}

DbResult<void> store_rewritten_chats(Connection& writer, const core::Uuid& agent_id,
                                     const std::vector<RewrittenChat>& chats) {
  for (const RewrittenChat& chat : chats) {
    Statement update = VZ_TRY(writer.prepare(kUpdateOwnedChat));
    VZ_TRY(update.bind_all(chat.updated_at_unix_ms, Blob{chat.payload}, chat.id_text, agent_id));
    VZ_TRY(update.run());
    if (writer.changes() != 1) return std::unexpected(unreadable_agent());
  }
  return {};
}

// The update with owned chats inside its transaction, from reading the
// stored profile to the check of the archive's size.
DbResult<bool> update_with_chats_in_transaction(Connection& writer, const AgentProfile& next,
                                                const EncodedAgentProfile& encoded, const ChatThreadLimits& limits) {
  const std::optional<AgentProfile> stored = VZ_TRY(stored_profile_for_update(writer, next));
  if (!stored) return false;
  if (VZ_TRY(chat_archive_schema_version(writer)) > 1) return std::unexpected(AppError::unsupported_schema());
  const ProfilePair profiles{VZ_TRY(domain::agent_chat_profile(*stored)), VZ_TRY(domain::agent_chat_profile(next))};
  const std::vector<RewrittenChat> chats = VZ_TRY(rewrite_owned_chats(writer, next.id, profiles, limits));
  if (VZ_TRY(run_agent_update(writer, next, encoded)) != 1) return std::unexpected(unreadable_agent());
  VZ_TRY(store_rewritten_chats(writer, next.id, chats));
  if (VZ_TRY(chat_archive_totals(writer)).payload_bytes > limits.max_live_payload_bytes) {
    return std::unexpected(AppError::invalid_request("The chat archive is too large."));
  }
  return true;
}

// A write on the writer in one "BEGIN IMMEDIATE" transaction, committed when
// `body` succeeds and rolled back otherwise.
template <typename Body>
auto in_write_transaction(const Database& database, Body body) -> std::invoke_result_t<Body&, Connection&> {
  auto guard = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(Transaction::begin(*guard, TransactionKind::Immediate));
  auto result = body(*guard);
  if (!result) return result;
  VZ_TRY(transaction.commit());
  return result;
}

}  // namespace

DbResult<EncodedAgentProfile> encode_agent_profile(const AgentProfile& profile) {
  if (profile.id.is_nil()) return std::unexpected(AppError::invalid_request("Agent identifiers must not be empty."));
  VZ_TRY(AgentProfile::validate(profile));
  // The profile counts what the user sees (grapheme clusters); the table's
  // checks count code points, which a cluster may hold many of.
  if (core::scalar_count(profile.name) > kMaxAgentNameScalars ||
      core::scalar_count(profile.brief) > kMaxAgentBriefScalars) {
    return std::unexpected(
        AppError::invalid_request("This agent's name or brief has too many characters to store. Shorten it."));
  }
  EncodedAgentProfile encoded;
  try {
    encoded.engine_json = core::write_json(domain::to_json(profile.engine));
    encoded.profile_json = core::write_json(domain::to_json(profile));
  } catch (const std::exception& error) {
    return std::unexpected(AppError::serialization(error.what()));
  }
  if (encoded.profile_json.size() > kMaxAgentProfileBytes) {
    return std::unexpected(AppError::invalid_request("The agent profile exceeds the safe persistence limit."));
  }
  return encoded;
}

DbResult<domain::AgentSummary> create_agent(const Database& database, const NewAgent& agent, const core::Clock& clock) {
  const std::int64_t created = std::max<std::int64_t>(clock.now_unix_ms(), 0);
  AgentProfile profile = VZ_TRY(AgentProfile::create(core::Uuid::v4(), agent.name, agent.engine, agent.brief, created));
  profile.avatar = agent.avatar;
  return AgentProfile::summary(VZ_TRY(create_agent_profile(database, profile)));
}

DbResult<AgentProfile> create_agent_profile(const Database& database, const AgentProfile& profile) {
  const EncodedAgentProfile encoded = VZ_TRY(encode_agent_profile(profile));
  VZ_TRY(in_write_transaction(database, [&](Connection& writer) -> DbResult<void> {
    if (VZ_TRY(agent_exists(writer, profile.id))) {
      return std::unexpected(AppError::invalid_request("An agent with this identifier already exists."));
    }
    Statement count = VZ_TRY(writer.prepare(kCountAgents));
    if (VZ_TRY(count.single_int64()) >= kMaxAgents) {
      return std::unexpected(AppError::invalid_request(
          "You already have 2,000 agents, the most Velmora keeps. Delete one before creating another."));
    }
    Statement insert = VZ_TRY(writer.prepare(kInsertAgent));
    VZ_TRY(insert.bind_all(profile.id, profile.name, encoded.engine_json, profile.brief, profile.created_at_unix_ms,
                           std::int64_t{1}, encoded.profile_json));
    return insert.run();
  }));
  return profile;
}

DbResult<bool> update_agent_profile(const Database& database, const AgentProfile& profile) {
  const EncodedAgentProfile encoded = VZ_TRY(encode_agent_profile(profile));
  return in_write_transaction(database, [&](Connection& writer) -> DbResult<bool> {
    if (!VZ_TRY(stored_profile_for_update(writer, profile))) return false;
    return VZ_TRY(run_agent_update(writer, profile, encoded)) == 1;
  });
}

DbResult<bool> update_agent_profile_and_owned_chats(const Database& database, const AgentProfile& profile,
                                                    const ChatThreadLimits& limits) {
  const EncodedAgentProfile encoded = VZ_TRY(encode_agent_profile(profile));
  return in_write_transaction(
      database, [&](Connection& writer) { return update_with_chats_in_transaction(writer, profile, encoded, limits); });
}

boost::asio::awaitable<DbResult<domain::AgentSummary>> create_agent(PersistenceService service, NewAgent agent,
                                                                    const core::Clock& clock) {
  auto pending = service.run(
      [agent = std::move(agent), &clock](const Database& database) { return create_agent(database, agent, clock); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<AgentProfile>> create_agent_profile(PersistenceService service, AgentProfile profile) {
  auto pending = service.run(
      [profile = std::move(profile)](const Database& database) { return create_agent_profile(database, profile); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> update_agent_profile(PersistenceService service, AgentProfile profile) {
  auto pending = service.run(
      [profile = std::move(profile)](const Database& database) { return update_agent_profile(database, profile); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> update_agent_profile_and_owned_chats(PersistenceService service,
                                                                            AgentProfile profile) {
  auto pending = service.run([profile = std::move(profile)](const Database& database) {
    return update_agent_profile_and_owned_chats(database, profile);
  });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
