/*
 * Checks descriptions of remote workspaces, turns them into stored JSON and back, and looks them
 * up in the workspaces table. Text goes through parse_json, read_record and then validate, while
 * encoding runs the same validate before it writes, so both directions share one set of rules.
 * find_ssh and load_ssh work on a connection the caller already holds; the two coroutines at the
 * end hand them to service.read as the body to run.
 */
#include "persistence/workspaces/ssh_workspace.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxUsernameBytes = 128;
constexpr std::size_t kMaxFolderBytes = 4'096;
constexpr std::size_t kMaxIdentityFileBytes = 32'768;

AppError invalid_ssh() { return AppError::invalid_request("The SSH workspace is invalid."); }

// Explicit ranges do not depend on the locale, and a negative char is simply refused; std::isalnum
// has undefined behaviour for one.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only these bytes, and not starting with "-" (which ssh would read as an
// option).
bool plain_word(std::string_view text, std::string_view extra) {
  // Empty text passes this function, since all_of is true for no characters. A caller for which
  // empty is wrong must test that itself, as valid_host does.
  if (!text.empty() && text.front() == '-') return false;
  return std::ranges::all_of(text, [extra](char c) { return is_ascii_alnum(c) || extra.find(c) != extra.npos; });
}

// The colon admits IPv6 literals such as "::1". "ann@h" is refused, because the user name has its
// own field.
bool valid_host(std::string_view host) {
  return !host.empty() && host.size() <= kMaxHostBytes && plain_word(host, ".-_:");
}

bool valid_username(std::string_view username) {
  return username.size() <= kMaxUsernameBytes && plain_word(username, "._-");
}

bool valid_folder(std::string_view folder) {
  if (folder.empty() || folder.size() > kMaxFolderBytes) return false;
  // A bare "~" is refused, as the slash is required; "/" alone passes.
  if (!folder.starts_with('/') && !folder.starts_with("~/")) return false;
  // The folder is stored as JSON text, so it must be UTF-8 to survive the
  // round trip unchanged.
  return core::is_valid_utf8(folder) && !core::has_control(folder);
}

// Unlike the folder, the path is not tested for UTF-8 here; encode_ssh does that before writing
// it. "~/.ssh/key" is refused, since the path must start with a slash.
bool valid_identity_file(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return !text.empty() && text.size() <= kMaxIdentityFileBytes && text.front() == '/' && !core::has_control(text);
}

bool valid_agents(const std::vector<std::string>& agents) {
  if (agents.size() > 2) return false;
  for (const std::string& agent : agents) {
    if (agent != "claude" && agent != "codex") return false;
  }
  // The size test comes first so that agents[1] is read only when it exists. Either order of the
  // two names is accepted.
  return agents.size() < 2 || agents[0] != agents[1];
}

// The individual reads are not checked one by one; finish gives the verdict for them together. It
// must come after the last read, so a new member has to be read above it.
std::optional<SshWorkspace> read_record(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  core::JsonObjectReader reader(value);
  SshWorkspace workspace;
  workspace.host = reader.string("host");
  workspace.username = reader.string("username");
  workspace.folder = reader.string("folder");
  // The range makes the cast lossless: 70000 is refused and does not wrap to 4464. Port 0 gets
  // through here and is stopped by validate.
  workspace.port = static_cast<std::uint16_t>(reader.integer("port", 0, 65'535));
  if (auto identity = reader.optional_string("identityFile")) workspace.identity_file = std::move(*identity);
  if (reader.has("agents")) workspace.agents = reader.string_array("agents");
  if (!reader.finish(core::UnknownMembers::Refuse)) return std::nullopt;
  return workspace;
}

}  // namespace

bool SshWorkspace::validate(const SshWorkspace& workspace) {
  // The port needs a test for zero alone, because its type already ends at 65,535.
  return valid_host(workspace.host) && valid_username(workspace.username) && workspace.port != 0 &&
         valid_folder(workspace.folder) && valid_agents(workspace.agents) &&
         (!workspace.identity_file || valid_identity_file(*workspace.identity_file));
}

SshWorkspaceView SshWorkspace::view(const SshWorkspace& workspace) {
  return SshWorkspaceView{.host = workspace.host, .folder = workspace.folder, .agents = workspace.agents};
}

DbResult<std::string> encode_ssh(const SshWorkspace& workspace) {
  if (!SshWorkspace::validate(workspace)) return std::unexpected(invalid_ssh());
  core::Json record = core::Json::object();
  // Members are written in the order they are assigned, so moving one of these lines changes the
  // stored bytes.
  record["host"] = workspace.host;
  record["username"] = workspace.username;
  record["folder"] = workspace.folder;
  record["port"] = workspace.port;
  if (workspace.identity_file) {
    const std::string& identity = workspace.identity_file->native();
    // This is the one text field whose encoding validate leaves open: the folder was checked
    // there, and host, username and agents are plain ASCII.
    if (!core::is_valid_utf8(identity)) return std::unexpected(invalid_ssh());
    record["identityFile"] = identity;
  } else {
    record["identityFile"] = nullptr;
  }
  record["agents"] = workspace.agents;
  return core::write_json(record);
}

DbResult<SshWorkspace> decode_ssh(std::string_view text) {
  if (text.size() > kMaxSshRecordBytes) return std::unexpected(invalid_ssh());
  auto parsed = core::parse_json(text, {.max_bytes = kMaxSshRecordBytes, .max_depth = 4});
  if (!parsed) return std::unexpected(invalid_ssh());
  auto workspace = read_record(*parsed);
  // Two stages: read_record settles the members and their types, validate their values. A relative
  // folder such as "app" passes the first and fails the second.
  if (!workspace || !SshWorkspace::validate(*workspace)) return std::unexpected(invalid_ssh());
  return std::move(*workspace);
}

DbResult<std::optional<core::Uuid>> find_ssh(Connection& connection, const SshWorkspace& workspace) {
  // json_extract fails the whole statement on text that is not JSON, so a
  // single damaged record (which the listing only skips) would otherwise
  // block every SSH enrolment; such a record matches nothing instead. CASE
  // is evaluated lazily, so the damaged text never reaches json_extract.
  auto query = VZ_TRY(connection.prepare(
      "SELECT id FROM (SELECT id, CASE WHEN json_valid(ssh_json) THEN ssh_json END AS record FROM workspaces) "
      "WHERE json_extract(record, '$.host') = ?1 AND json_extract(record, '$.username') = ?2 "
      "AND json_extract(record, '$.port') = ?3 AND json_extract(record, '$.folder') = ?4"));
  // The order follows ?1 to ?4, with port before folder, unlike the struct. The port is bound as
  // an integer because json_extract yields an integer for a JSON number, and SQLite does not treat
  // 22 and '22' as equal here.
  VZ_TRY(
      query.bind_all(workspace.host, workspace.username, static_cast<std::int64_t>(workspace.port), workspace.folder));
  auto row = VZ_TRY(query.step());
  // Finding nothing is a successful result holding an empty optional, not an error.
  if (!row) return std::optional<core::Uuid>();
  auto id_text = VZ_TRY(query.column_text(0));
  auto id = VZ_TRY(parse_uuid(std::move(id_text)));
  return std::optional<core::Uuid>(id);
}

DbResult<std::optional<SshWorkspace>> load_ssh(Connection& connection, const core::Uuid& workspace_id) {
  auto query = VZ_TRY(connection.prepare("SELECT ssh_json FROM workspaces WHERE id = ?1"));
  VZ_TRY(query.bind_all(workspace_id));
  auto row = VZ_TRY(query.step());
  // A missing row is an error, whereas a row with a NULL column below is a valid local workspace;
  // callers can tell the two apart.
  if (!row) return std::unexpected(AppError::database("query returned no rows"));
  auto text = VZ_TRY(query.column_optional_text(0));
  if (!text) return std::optional<SshWorkspace>();
  auto workspace = VZ_TRY(decode_ssh(*text));
  return std::optional<SshWorkspace>(std::move(workspace));
}

boost::asio::awaitable<DbResult<std::optional<SshWorkspace>>> resolve_ssh_workspace(PersistenceService service,
                                                                                    core::Uuid workspace_id) {
  auto body = [workspace_id](Connection& reader) { return load_ssh(reader, workspace_id); };
  auto pending = service.read(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<core::Uuid>>> find_ssh_workspace(PersistenceService service,
                                                                               SshWorkspace workspace) {
  // The body owns the description, so the reference find_ssh receives stays valid for as long as
  // the body runs.
  auto body = [workspace = std::move(workspace)](Connection& reader) { return find_ssh(reader, workspace); };
  auto pending = service.read(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
