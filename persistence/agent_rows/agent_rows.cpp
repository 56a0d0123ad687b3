#include "persistence/agent_rows/agent_rows.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::persistence {

using domain::AgentProfile;

namespace {

constexpr std::string_view kSelectAgentById =
    "SELECT id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json "
    "FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAgentsInOrder =
    "SELECT id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json "
    "FROM agents ORDER BY created_at_unix_ms, id";
constexpr std::string_view kAgentExists = "SELECT EXISTS(SELECT 1 FROM agents WHERE id = ?1)";

AppError unreadable_agent() { return AppError::persisted_data_invalid(); }
AppError agent_gone() { return AppError::invalid_request("The agent no longer exists."); }

DbResult<domain::AgentEngine> engine_of_column(const std::string& engine_json) {
  auto value = core::parse_json(engine_json);
  if (!value) return std::unexpected(unreadable_agent());
  auto engine = domain::read_agent_engine(*value);
  if (!engine) return std::unexpected(unreadable_agent());
  return *engine;
}

// Decoding step 3 (the list in agent_rows.hpp): the profile the row's
// profile columns carry, or the one its plain columns give for a row from
// before stored profiles.
DbResult<AgentProfile> profile_of_row(const StoredAgentRow& row, const core::Uuid& id, domain::AgentEngine engine) {
  const auto& version = row.profile_schema_version;
  const auto& json = row.profile_json;
  if (!version && !json) {
    auto legacy = AgentProfile::create(id, row.name, engine, row.purpose, row.created_at_unix_ms);
    if (!legacy) return std::unexpected(unreadable_agent());
    return std::move(*legacy);
  }
  if (!version) return std::unexpected(unreadable_agent());
  if (*version > 1) return std::unexpected(AppError::unsupported_schema());
  if (*version != 1 || !json) return std::unexpected(unreadable_agent());
  if (json->size() < 2 || json->size() > kMaxAgentProfileBytes) return std::unexpected(unreadable_agent());
  auto parsed = core::parse_json(*json, {.max_bytes = kMaxAgentProfileBytes});
  if (!parsed) return std::unexpected(unreadable_agent());
  auto wire = domain::read_agent_profile_wire(*parsed);
  if (!wire) return std::unexpected(unreadable_agent());
  // from_wire normalizes and validates the profile whole.
  auto profile = AgentProfile::from_wire(std::move(*wire), std::nullopt);
  if (!profile) return std::unexpected(unreadable_agent());
  return std::move(*profile);
}


// A row that decoded, kept so that the next read of it need not decode it
// again: the columns the profile does not repeat, and the profile.
struct DecodedAgentRow {
  std::string engine_json;
  std::optional<std::int64_t> profile_schema_version;
  std::optional<std::string> profile_json;
  AgentProfile profile;
};

// One row of the agents query as the statement holds it, read column by
// column as stored_agent_row reads it (the same checks, in the same order),
// without copying: valid until the statement steps on.
struct AgentRowView {
  std::string_view id;
  std::string_view name;
  std::string_view engine_json;
  std::string_view purpose;
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::int64_t> profile_schema_version;
  std::optional<std::string_view> profile_json;
};

DbResult<AgentRowView> agent_row_view(const Statement& row) {
  AgentRowView view;
  view.id = VZ_TRY(row.column_text_view(0));
  view.name = VZ_TRY(row.column_text_view(1));
  view.engine_json = VZ_TRY(row.column_text_view(2));
  view.purpose = VZ_TRY(row.column_text_view(3));
  view.created_at_unix_ms = VZ_TRY(row.column_int64(4));
  view.profile_schema_version = VZ_TRY(row.column_optional_int64(5));
  view.profile_json = VZ_TRY(row.column_optional_text_view(6));
  return view;
}

StoredAgentRow owned_row(const AgentRowView& view) {
  return StoredAgentRow{.id = std::string(view.id),
                        .name = std::string(view.name),
                        .engine_json = std::string(view.engine_json),
                        .purpose = std::string(view.purpose),
                        .created_at_unix_ms = view.created_at_unix_ms,
                        .profile_schema_version = view.profile_schema_version,
                        .profile_json = view.profile_json ? std::optional<std::string>(*view.profile_json)
                                                          : std::optional<std::string>()};
}

// Whether the row holds exactly what the row `decoded` came from held, so
// that decoding it would give the same profile. Decoding is a function of
// the seven columns alone, and a row decodes only when its name, purpose
// and creation time equal the profile's, so those three are compared
// against the profile instead of being kept twice; the id is the key it was
// found under.
template <typename Row>
bool same_stored_row(const Row& row, const DecodedAgentRow& decoded) {
  const std::optional<std::string_view> json =
      row.profile_json ? std::optional<std::string_view>(*row.profile_json) : std::optional<std::string_view>();
  const std::optional<std::string_view> decoded_json =
      decoded.profile_json ? std::optional<std::string_view>(*decoded.profile_json) : std::optional<std::string_view>();
  return row.created_at_unix_ms == decoded.profile.created_at_unix_ms &&
         row.profile_schema_version == decoded.profile_schema_version &&
         std::string_view(row.engine_json) == decoded.engine_json &&
         std::string_view(row.name) == decoded.profile.name && std::string_view(row.purpose) == decoded.profile.brief &&
         json == decoded_json;
}

// Stored ids looked up by the text the statement holds, without a copy.
struct RowIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// The rows the latest listing decoded, by their stored id text. Listing
// every Agent is the rail's and the window's everyday read, and decoding a
// profile (strict JSON, normalizing and validating it whole) costs far more
// than reading its row; a row whose columns are unchanged is taken from
// here, and any other row is decoded as if it were new. Each listing puts
// back only the rows it met and decoded, so removed and unreadable rows
// leave and the cache holds no more than one listing's profiles; a single
// row's load only looks here. Reads of any database may share it: a row is
// only ever matched by its contents. The profiles are immutable and handed
// out shared, so an unchanged row is the very same profile object.
class DecodedAgentRows {
 public:
  using Rows = std::unordered_map<std::string, std::shared_ptr<const DecodedAgentRow>, RowIdHash, std::equal_to<>>;

  std::shared_ptr<const Rows> current() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }
  void replace(std::shared_ptr<const Rows> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Rows> rows_ = std::make_shared<const Rows>();
};

DecodedAgentRows& decoded_agent_rows() {
  static DecodedAgentRows rows;
  return rows;
}

using SharedProfile = std::shared_ptr<const AgentProfile>;

SharedProfile profile_of(const std::shared_ptr<const DecodedAgentRow>& decoded) {
  return SharedProfile(decoded, &decoded->profile);
}

std::shared_ptr<const DecodedAgentRow> decoded_row(StoredAgentRow row, AgentProfile profile) {
  return std::make_shared<const DecodedAgentRow>(DecodedAgentRow{.engine_json = std::move(row.engine_json),
                                                                 .profile_schema_version = row.profile_schema_version,
                                                                 .profile_json = std::move(row.profile_json),
                                                                 .profile = std::move(profile)});
}

// The profile of one row: the kept one when the row is unchanged, else
// decoded (and not kept: only listings keep rows).
DbResult<SharedProfile> kept_or_decoded_profile(const StoredAgentRow& row) {
  const std::shared_ptr<const DecodedAgentRows::Rows> kept = decoded_agent_rows().current();
  if (const auto found = kept->find(row.id); found != kept->end() && same_stored_row(row, *found->second)) {
    return profile_of(found->second);
  }
  return std::make_shared<const AgentProfile>(VZ_TRY(decode_agent_profile(row)));
}

}  // namespace

DbResult<StoredAgentRow> stored_agent_row(const Statement& row) { return owned_row(VZ_TRY(agent_row_view(row))); }

DbResult<AgentProfile> decode_agent_profile(const StoredAgentRow& row) {
  const std::optional<core::Uuid> id = core::Uuid::parse(row.id);
  if (!id || id->is_nil()) return std::unexpected(unreadable_agent());
  const domain::AgentEngine engine = VZ_TRY(engine_of_column(row.engine_json));
  AgentProfile profile = VZ_TRY(profile_of_row(row, *id, engine));
  // The summary the profile projects must be the one the columns give (the
  // avatar has no column): compared member by member, without copying it.
  const bool agrees = profile.id == *id && profile.name == row.name && profile.engine == engine &&
                      profile.brief == row.purpose && profile.created_at_unix_ms == row.created_at_unix_ms;
  if (!agrees) return std::unexpected(unreadable_agent());
  return profile;
}

DbResult<std::optional<StoredAgentRow>> read_agent_row(Connection& connection, const core::Uuid& agent_id) {
  Statement query = VZ_TRY(connection.prepare(kSelectAgentById));
  VZ_TRY(query.bind(1, agent_id));
  if (!VZ_TRY(query.step())) return std::nullopt;
  return VZ_TRY(stored_agent_row(query));
}

DbResult<AgentProfile> load_required_agent_profile(Connection& connection, const core::Uuid& agent_id) {
  const std::optional<StoredAgentRow> row = VZ_TRY(read_agent_row(connection, agent_id));
  if (!row) return std::unexpected(agent_gone());
  return *VZ_TRY(kept_or_decoded_profile(*row));
}

DbResult<void> require_valid_agent_profile(Connection& connection, const core::Uuid& agent_id) {
  // Every Agent chat's load and write requires its Agent: an unchanged row
  // is not decoded again.
  const std::optional<StoredAgentRow> row = VZ_TRY(read_agent_row(connection, agent_id));
  if (!row) return std::unexpected(agent_gone());
  VZ_TRY(kept_or_decoded_profile(*row));
  return {};
}

DbResult<bool> agent_exists(Connection& connection, const core::Uuid& agent_id) {
  Statement query = VZ_TRY(connection.prepare(kAgentExists));
  VZ_TRY(query.bind(1, agent_id));
  return query.single_bool();
}

DbResult<SharedAgentProfiles> list_shared_agent_profiles(Connection& connection) {
  Statement query = VZ_TRY(connection.prepare(kSelectAgentsInOrder));
  const std::shared_ptr<const DecodedAgentRows::Rows> kept = decoded_agent_rows().current();
  // The rows met, kept ones by their entry and decoded ones anew; the kept
  // map is only rebuilt when it no longer holds exactly these.
  std::vector<const DecodedAgentRows::Rows::value_type*> reused;
  std::vector<std::pair<std::string, std::shared_ptr<const DecodedAgentRow>>> decoded;
  reused.reserve(kept->size());
  SharedAgentProfiles listed;
  listed.profiles.reserve(kept->size());
  bool undecodable = false;
  while (VZ_TRY(query.step())) {
    const AgentRowView row = VZ_TRY(agent_row_view(query));
    if (const auto found = kept->find(row.id); found != kept->end() && same_stored_row(row, *found->second)) {
      reused.push_back(&*found);
      listed.profiles.push_back(profile_of(found->second));
      continue;
    }
    StoredAgentRow owned = owned_row(row);
    auto profile = decode_agent_profile(owned);
    if (!profile) {
      const domain::AppErrorKind kind = profile.error().kind();
      if (kind != domain::AppErrorKind::PersistedDataInvalid && kind != domain::AppErrorKind::UnsupportedSchema) {
        return std::unexpected(profile.error());
      }
      ++listed.skipped;
      undecodable = true;
      continue;
    }
    std::string id = owned.id;
    auto entry = decoded_row(std::move(owned), std::move(*profile));
    listed.profiles.push_back(profile_of(entry));
    decoded.emplace_back(std::move(id), std::move(entry));
  }
  if (!decoded.empty() || reused.size() != kept->size() || undecodable) {
    auto next = std::make_shared<DecodedAgentRows::Rows>();
    next->reserve(reused.size() + decoded.size());
    for (const auto* entry : reused) next->insert(*entry);
    for (auto& entry : decoded) next->insert_or_assign(std::move(entry.first), std::move(entry.second));
    decoded_agent_rows().replace(std::move(next));
  }
  if (listed.skipped != 0) core::log_warn("agents.unreadable_rows_skipped", {{"skipped", listed.skipped}});
  return listed;
}

DbResult<ReadableAgentProfiles> list_readable_agent_profiles(Connection& connection) {
  SharedAgentProfiles shared = VZ_TRY(list_shared_agent_profiles(connection));
  ReadableAgentProfiles readable;
  readable.profiles.reserve(shared.profiles.size());
  for (const SharedProfile& profile : shared.profiles) readable.profiles.push_back(*profile);
  readable.skipped = shared.skipped;
  return readable;
}

DbResult<std::optional<AgentProfile>> load_agent_profile(const Database& database, const core::Uuid& agent_id) {
  auto reader = VZ_TRY(database.read_lock());
  const std::optional<StoredAgentRow> row = VZ_TRY(read_agent_row(*reader, agent_id));
  if (!row) return std::nullopt;
  return *VZ_TRY(kept_or_decoded_profile(*row));
}

DbResult<std::vector<AgentProfile>> list_agent_profiles(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  return std::move(VZ_TRY(list_readable_agent_profiles(*reader)).profiles);
}

DbResult<std::vector<std::shared_ptr<const AgentProfile>>> list_shared_agent_profiles(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  return std::move(VZ_TRY(list_shared_agent_profiles(*reader)).profiles);
}

boost::asio::awaitable<DbResult<std::optional<AgentProfile>>> load_agent_profile(PersistenceService service,
                                                                                 core::Uuid agent_id) {
  auto pending = service.run([agent_id](const Database& database) { return load_agent_profile(database, agent_id); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<AgentProfile>>> list_agent_profiles(PersistenceService service) {
  auto pending = service.run([](const Database& database) { return list_agent_profiles(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<std::shared_ptr<const AgentProfile>>>> list_shared_agent_profiles(
    PersistenceService service) {
  auto pending = service.run([](const Database& database) { return list_shared_agent_profiles(database); });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
