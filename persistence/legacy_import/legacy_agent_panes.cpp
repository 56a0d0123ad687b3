/*
 * Stores carried-over agent panes as JSON rows of the `documents` table and reads them back. A
 * save validates and encodes the pane first, then takes the writer and checks for an existing row,
 * checks the record count and inserts, all in one transaction. Reads go through a reader
 * connection and pass each row to decode, which applies the same validate as the save. Loading one
 * pane reports a bad record as an error, while listing skips it. The coroutine overloads run the
 * blocking functions through PersistenceService::run.
 */
#include "persistence/legacy_import/legacy_agent_panes.hpp"

#include "domain/agent/agent_resume.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

namespace codec = core::codec;

constexpr std::string_view kInvalidCarriedPane = "The carried-over agent pane is invalid.";

// The same order as the records in kAccount and the alternatives of the variant, managed before
// external; keep all three in step.
constexpr std::array<std::string_view, 2> kAccountKinds{"managed", "external"};

constexpr auto kAccount = codec::internal(
    "AgentPaneAccount", &AgentPaneAccount::value, "kind", kAccountKinds,
    codec::record<AgentPaneAccount::Managed>("AgentPaneAccount",
                                             codec::field("id", &AgentPaneAccount::Managed::id)),
    codec::record<AgentPaneAccount::External>("AgentPaneAccount"));

constexpr auto kStoredEngine = codec::custom<domain::AgentEngine>(
    [](const core::Json& value, const std::string& path) { return read_stored_agent_engine(value, path); },
    [](domain::AgentEngine engine) { return domain::to_json(engine); });

// These names are the stored format. Records are never rewritten, so a renamed field would leave
// the existing ones unreadable.
constexpr auto kLegacyPane = codec::record<LegacyAgentPane>(
    "LegacyAgentPane", codec::field("schemaVersion", &LegacyAgentPane::schema_version),
    codec::field("workspaceId", &LegacyAgentPane::workspace_id),
    codec::field("engine", &LegacyAgentPane::engine, kStoredEngine),
    codec::field("providerSession", &LegacyAgentPane::provider_session),
    codec::field("directory", &LegacyAgentPane::directory),
    codec::field("account", &LegacyAgentPane::account, codec::nested(kAccount)),
    codec::field("title", &LegacyAgentPane::title),
    codec::field("updatedAtUnixMs", &LegacyAgentPane::updated_at_unix_ms),
    codec::field("saved", &LegacyAgentPane::saved).defaulted());

// The cast to BLOB makes length count bytes, where on text it counts characters. A document of
// 16,384 bytes comes back whole; one of 16,385 comes back as '', which decode refuses, so an
// oversized text is never copied out and its row still differs from a missing one.
constexpr std::string_view kSelectLegacyPane =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key = ?1";
// Comparing substr with the prefix is exact, unlike LIKE, which ignores ASCII case in SQLite by
// default. All keys share the prefix, so key order is the order of the pane id text.
constexpr std::string_view kSelectLegacyPanes =
    "SELECT key, schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key LIMIT ?3";

bool session_fits(domain::AgentEngine engine, const std::string& session) {
  return session.size() <= domain::kProviderSessionMaxBytes && domain::valid_provider_session(engine, session);
}

}  // namespace

// get_if gives null for an external account, which has no id to check and is valid as it stands.
bool AgentPaneAccount::valid() const {
  const auto* managed_account = std::get_if<Managed>(&value);
  return managed_account == nullptr || !managed_account->id.is_nil();
}

std::expected<domain::AgentEngine, core::JsonError> read_stored_agent_engine(const core::Json& value,
                                                                            const std::string& path) {
  if (!value.is_string()) return std::unexpected(core::JsonError{path, "expected an engine id"});
  return domain::read_agent_engine(value, path);
}

core::Json to_json(const AgentPaneAccount& account) { return kAccount.write(account); }

std::expected<AgentPaneAccount, core::JsonError> read_agent_pane_account(const core::Json& value,
                                                                        const std::string& path) {
  return kAccount.read(value, path);
}

bool valid_component(std::string_view component) {
  // The limit is in bytes: 127 two-byte letters (254) fit, 128 (256) do not. A name such as "..."
  // is allowed, as just the two special directory names are refused.
  if (component.empty() || component.size() > 255 || component == "." || component == "..") return false;
  if (!core::is_valid_utf8(component)) return false;
  if (component.find('/') != std::string_view::npos || component.find('\\') != std::string_view::npos) return false;
  return !core::has_control(component);
}

bool valid_directory_components(const std::vector<std::string>& components) {
  if (components.size() > kMaxDirectoryComponents) return false;
  for (const std::string& component : components) {
    if (!valid_component(component)) return false;
  }
  return true;
}

bool valid_pane_title(std::string_view title) {
  if (!core::is_valid_utf8(title)) return false;
  // Titles are counted in Unicode scalar values, not bytes, so 80 two-byte letters pass at 160
  // bytes. The UTF-8 check comes first so that malformed text is never counted.
  const std::size_t count = core::scalar_count(title);
  if (count < 1 || count > 80) return false;
  // An unchanged size means that nothing was trimmed. A title of nothing but spaces trims to 0 and
  // is refused here.
  if (core::trim_white_space(title).size() != title.size()) return false;
  return !core::has_control(title);
}

// Runs on save and again in decode, so a stricter rule here also makes records that are already
// stored unreadable. A missing session or title is fine, and so is an empty directory list.
DbResult<void> LegacyAgentPane::validate() const {
  const bool valid = schema_version == 1 && !workspace_id.is_nil() && engine != domain::AgentEngine::Terminal &&
                     (!provider_session || session_fits(engine, *provider_session)) &&
                     valid_directory_components(directory) && account.valid() &&
                     (!title || valid_pane_title(*title)) && updated_at_unix_ms >= 0 &&
                     (!saved || provider_session.has_value());
  if (!valid) return std::unexpected(AppError::invalid_request(kInvalidCarriedPane));
  return {};
}

namespace legacy_pane_documents {

std::string key(const core::Uuid& pane_id) { return std::string(kKeyPrefix) + pane_id.to_string(); }

std::string encode(const LegacyAgentPane& pane) { return core::write_json(kLegacyPane.write(pane)); }

DbResult<LegacyAgentPane> decode(std::int64_t schema_version, std::string_view document_json) {
  // The version is judged before the text, so a version 2 row gives UnsupportedSchema even when
  // the query blanked its document. The schemaVersion inside the document is checked separately by
  // validate.
  if (schema_version != 1) return std::unexpected(AppError::unsupported_schema());
  if (document_json.empty()) return std::unexpected(AppError::persisted_data_invalid());
  auto parsed = core::parse_json(document_json, {.max_bytes = kMaxDocumentBytes});
  if (!parsed) return std::unexpected(AppError::persisted_data_invalid());
  auto pane = kLegacyPane.read(*parsed, "$");
  // The InvalidRequest from validate is replaced, since here the stored data broke the rule and
  // not the caller's request.
  if (!pane || !pane->validate()) return std::unexpected(AppError::persisted_data_invalid());
  return std::move(*pane);
}

DbResult<std::optional<LegacyAgentPane>> load(Connection& connection, const core::Uuid& pane_id) {
  Statement query = VZ_TRY(connection.prepare(kSelectLegacyPane));
  VZ_TRY(query.bind_all(key(pane_id), static_cast<std::int64_t>(kMaxDocumentBytes)));
  if (!VZ_TRY(query.step())) return std::nullopt;
  const std::int64_t version = VZ_TRY(query.column_int64(0));
  const std::string text = VZ_TRY(query.column_bytes_as_text(1));
  return VZ_TRY(decode(version, text));
}

DbResult<std::vector<std::pair<core::Uuid, LegacyAgentPane>>> all(Connection& connection) {
  Statement query = VZ_TRY(connection.prepare(kSelectLegacyPanes));
  // Asks for at most 2,049 rows. Rows skipped below count towards that limit too.
  VZ_TRY(query.bind_all(kKeyPrefix, static_cast<std::int64_t>(kMaxDocumentBytes),
                        static_cast<std::int64_t>(kMaxRecords + 1)));
  std::vector<std::pair<core::Uuid, LegacyAgentPane>> panes;
  while (VZ_TRY(query.step())) {
    const std::string row_key = VZ_TRY(query.column_text(0));
    const std::int64_t version = VZ_TRY(query.column_int64(1));
    const std::string text = VZ_TRY(query.column_bytes_as_text(2));
    // A key that is just the prefix has no id to parse. The size check also keeps substr within
    // the key.
    if (row_key.size() <= kKeyPrefix.size()) continue;
    const std::optional<core::Uuid> pane_id = core::Uuid::parse(std::string_view(row_key).substr(kKeyPrefix.size()));
    if (!pane_id) continue;
    // Not wrapped in VZ_TRY on purpose: a bad record costs only itself, while a failed step or
    // column read still ends the listing.
    auto pane = decode(version, text);
    if (!pane) continue;
    panes.emplace_back(*pane_id, std::move(*pane));
  }
  return panes;
}

}  // namespace legacy_pane_documents

DbResult<bool> save_legacy_agent_pane_if_absent(const Database& database, const core::Uuid& pane_id,
                                                const LegacyAgentPane& pane) {
  if (pane_id.is_nil() || !pane.validate()) return std::unexpected(AppError::invalid_request(kInvalidCarriedPane));
  // Encoding and the size check come before the lock, so a refused pane never holds up other
  // writers.
  const std::string text = legacy_pane_documents::encode(pane);
  if (text.size() > legacy_pane_documents::kMaxDocumentBytes) {
    return std::unexpected(AppError::invalid_request(kInvalidCarriedPane));
  }
  const std::string pane_key = legacy_pane_documents::key(pane_id);

  auto writer = VZ_TRY(database.lock());
  // Immediate takes SQLite's write lock at the start, so no other connection can add this key or
  // another record between the checks and the insert.
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  {
    Statement exists = VZ_TRY(writer->prepare("SELECT EXISTS(SELECT 1 FROM documents WHERE key = ?1)"));
    VZ_TRY(exists.bind(1, pane_key));
    // Checked before the count, so saving a known pane again answers false even when the store is
    // full. Leaving here commits nothing, and nothing was written.
    if (VZ_TRY(exists.single_bool())) return false;
  }
  {
    Statement count = VZ_TRY(writer->prepare("SELECT count(*) FROM documents WHERE substr(key, 1, length(?1)) = ?1"));
    VZ_TRY(count.bind(1, legacy_pane_documents::kKeyPrefix));
    // With 2,047 records there is room for one more; with 2,048 the save is refused. The count
    // goes by key prefix, so it includes records that the listing would skip.
    if (VZ_TRY(count.single_int64()) > static_cast<std::int64_t>(legacy_pane_documents::kMaxRecords) - 1) {
      return std::unexpected(AppError::invalid_request("Too many carried-over agent panes."));
    }
  }
  {
    Statement insert = VZ_TRY(writer->prepare(
        "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, ?2, ?3, ?4)"));
    // The row's time column comes from now_unix_ms, while the pane's own updated_at_unix_ms stays
    // inside the document. The literal 1 is the version decode expects.
    VZ_TRY(insert.bind_all(pane_key, std::int64_t{1}, text, now_unix_ms(*writer)));
    VZ_TRY(insert.run());
  }
  VZ_TRY(transaction.commit());
  return true;
}

DbResult<std::optional<LegacyAgentPane>> load_legacy_agent_pane(const Database& database, const core::Uuid& pane_id) {
  // The guard is held in a local until the read is done; the returned pane owns its strings and
  // can outlive it.
  auto reader = VZ_TRY(database.read_lock());
  return legacy_pane_documents::load(*reader, pane_id);
}

DbResult<std::vector<std::pair<core::Uuid, LegacyAgentPane>>> legacy_agent_panes(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  return legacy_pane_documents::all(*reader);
}

boost::asio::awaitable<DbResult<bool>> save_legacy_agent_pane_if_absent(PersistenceService service,
                                                                        core::Uuid pane_id, LegacyAgentPane pane) {
  // The body captures the id and the pane by value, so it does not depend on the caller's objects.
  // The Database argument selects the blocking overload, not this coroutine.
  auto pending = service.run([pane_id, pane = std::move(pane)](const Database& database) {
    return save_legacy_agent_pane_if_absent(database, pane_id, pane);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<LegacyAgentPane>>> load_legacy_agent_pane(PersistenceService service,
                                                                                       core::Uuid pane_id) {
  auto pending =
      service.run([pane_id](const Database& database) { return load_legacy_agent_pane(database, pane_id); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<std::pair<core::Uuid, LegacyAgentPane>>>> legacy_agent_panes(
    PersistenceService service) {
  auto pending = service.run([](const Database& database) { return legacy_agent_panes(database); });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
