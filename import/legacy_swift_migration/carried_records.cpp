/*
 * Turns identifiers, workspace references and pane data of the older application into ids, keys
 * and records for this one. `classify` looks at the `location`, `ssh` or `path` member of a
 * workspace entry and hands it to a reader that ends in a folder text, a checked `SshWorkspace` or
 * a `MigrationReason`. `pane_row` assembles an agent pane from the results of `provider_session`,
 * `folder_below` and `clean_title`, and counts what was lost in the caller's `Tally`. No state is
 * kept between calls. The hashed labels and normal forms decide the results, so changing one gives
 * the same old object a new id or key.
 */
#include "import/legacy_swift_migration/carried_records.hpp"

#include <system_error>
#include <vector>

#include "domain/agent/agent_resume.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/percent_encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

// Writes the length as exactly eight bytes, lowest first, whatever the width of `size_t` or the
// machine's byte order: "layout-tab", 10 bytes long, gives 0A and seven zero bytes. Another width
// or order would change the ids `derived_id` makes.
void update_length(core::Sha256& hasher, std::size_t length) {
  std::array<std::uint8_t, 8> bytes{};
  auto value = static_cast<std::uint64_t>(length);
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(value & 0xFFu);
    value >>= 8;
  }
  hasher.update(core::ByteView(bytes.data(), bytes.size()));
}

}  // namespace

core::Uuid derived_id(std::string_view kind, core::ByteView id) {
  core::Sha256 hasher;
  hasher.update(std::string_view("VelmoraZenth/swift-migration/v1"));
  const std::uint8_t zero = 0;
  hasher.update(core::ByteView(&zero, 1));
  update_length(hasher, kind.size());
  hasher.update(kind);
  update_length(hasher, id.size());
  hasher.update(id);
  const core::Sha256Digest digest = hasher.finish();
  core::Uuid::ByteArray bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  // Only the high four bits are replaced, so a digest byte A3 becomes 53. Byte 8 below loses just
  // its top two bits: C7 becomes 87.
  bytes[6] = static_cast<std::uint8_t>(0x50u | (bytes[6] & 0x0Fu));
  bytes[8] = static_cast<std::uint8_t>(0x80u | (bytes[8] & 0x3Fu));
  return core::Uuid(bytes);
}

std::string workspace_key(std::string_view text) {
  std::string tagged("VelmoraZenth/swift-workspace/v1");
  // Appended by hand, since a string built from a literal ends at its first zero byte. The view
  // hashed below carries its length, so this byte is counted.
  tagged.push_back('\0');
  tagged.append(text);
  return core::sha256_hex(std::string_view(tagged));
}

namespace ssh {

std::optional<Destination> split_destination(std::string_view text) {
  text = core::trim_white_space(text);
  if (text.empty() || text.size() > 255 || text.front() == '-') return std::nullopt;
  Destination destination;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    destination.host = std::string(text);
  } else {
    if (text.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    destination.user = std::string(text.substr(0, at));
    destination.host = std::string(text.substr(at + 1));
  }
  std::string& host = destination.host;
  // The size test comes first because `front` and `back` must not be called on an empty host,
  // which "ann@" gives. "[]" passes and leaves the host empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return destination;
}

// Resolves the path as text, with a stack of segments and no look at the remote disk.
// "/srv/app/../web" pushes "srv" and "app", drops "app" at "..", pushes "web" and gives
// "/srv/web". The segments are views into `path`, so they are joined before returning.
std::optional<std::string> normalized_remote_path(std::string_view path) {
  if (path.empty() || path.size() > 4'096 || path.front() != '/') return std::nullopt;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // With no further "/" `end` is the size, so `start` moves past it and the loop stops. After a
  // trailing "/" there is one more round, whose empty segment is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A climb above the root refuses the path at once, even if later segments go down again, as
      // in "/srv/../../x/y".
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  // Both depth checks look at the resolved segments, so "/home/ann/app/.." is refused as the bare
  // home folder it names.
  if (kept.size() < 2) return std::nullopt;
  if (kept.size() == 2 && (kept[0] == "home" || kept[0] == "Users")) return std::nullopt;
  std::string normalised;
  for (std::string_view segment : kept) {
    normalised.push_back('/');
    normalised.append(segment);
  }
  return normalised;
}

std::optional<std::string> swift_ssh_identity(std::string_view reference) {
  constexpr std::string_view kWorkspace = "ssh-workspace:";
  constexpr std::string_view kConnection = "ssh:";
  reference = core::trim_white_space(reference);
  // The prefix is 14 bytes long, so the bare prefix gets in here too; its empty rest then fails to
  // parse as a UUID.
  if (reference.size() > 13 && reference.starts_with(kWorkspace)) {
    const std::optional<core::Uuid> id = core::Uuid::parse(reference.substr(kWorkspace.size()));
    if (!id) return std::nullopt;
    return std::string(kWorkspace) + id->to_string();
  }
  if (reference.size() < 4 || !reference.starts_with(kConnection)) return std::nullopt;
  const std::string_view rest = reference.substr(kConnection.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<core::Uuid> id = core::Uuid::parse(rest.substr(0, colon));
  const std::optional<std::string> path = normalized_remote_path(rest.substr(colon + 1));
  if (!id || !path) return std::nullopt;
  return std::string(kConnection) + id->to_string() + ":" + *path;
}

// Both SSH readers below end here, so an `SshRecord` from `classify` holds only a workspace that
// passed the check.
std::optional<persistence::SshWorkspace> validated(persistence::SshWorkspace workspace) {
  if (!persistence::SshWorkspace::validate(workspace)) return std::nullopt;
  return workspace;
}

namespace {

// The pointer leads into `object` and is good only while that JSON lives unchanged. A member of
// another type reads like a missing one: a numeric "host" refuses the record, a numeric "username"
// just leaves the user name unset.
const std::string* text_member(const core::Json& object, std::string_view key) {
  const core::Json* value = core::find_member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The SSH port of a record: absent is 22; otherwise an integer 1 to 65,535.
std::optional<std::uint16_t> record_port(const core::Json* port) {
  if (port == nullptr) return std::uint16_t{22};
  if (port->is_number_unsigned()) {
    const auto value = port->get<std::uint64_t>();
    // The range is tested on 64 bits, before the narrowing that would turn 70,000 into 4,464.
    // Negative numbers, fractions and texts do not get this far.
    if (value >= 1 && value <= 65'535) return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

// No member means no agents, but a single entry that is no text refuses the whole record instead
// of being skipped.
std::optional<std::vector<std::string>> record_agents(const core::Json* agents) {
  if (agents == nullptr) return std::vector<std::string>{};
  if (!agents->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const core::Json& name : *agents) {
    if (!name.is_string()) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  return names;
}

// A workspace whose SSH description the record itself holds.
ClassifiedRecord described_ssh(const core::Json& ssh) {
  if (!ssh.is_object()) return MigrationReason::SshWorkspace;
  const std::string* id_text = text_member(ssh, "id");
  const std::optional<core::Uuid> id = id_text ? core::Uuid::parse(*id_text) : std::nullopt;
  const std::optional<std::uint16_t> port = record_port(core::find_member(ssh, "port"));
  std::optional<std::vector<std::string>> agents = record_agents(core::find_member(ssh, "agents"));
  const std::string* host = text_member(ssh, "host");
  const std::string* folder = text_member(ssh, "folder");
  if (!id || !port || !agents || host == nullptr || folder == nullptr) return MigrationReason::SshWorkspace;
  persistence::SshWorkspace workspace;
  workspace.host = *host;
  workspace.folder = *folder;
  workspace.port = *port;
  workspace.agents = std::move(*agents);
  if (const std::string* user = text_member(ssh, "username")) workspace.username = *user;
  if (const std::string* identity = text_member(ssh, "identityFile"); identity != nullptr && !identity->empty()) {
    workspace.identity_file = std::filesystem::path(*identity);
  }
  std::optional<persistence::SshWorkspace> checked = validated(std::move(workspace));
  if (!checked) return MigrationReason::SshWorkspace;
  // `port_assumed` stays false even when `record_port` filled in 22; only `connection_ssh` sets
  // it.
  return SshRecord{.identity = "ssh-workspace:" + id->to_string(), .workspace = std::move(*checked)};
}

// A folder on one of the saved SSH connections.
ClassifiedRecord connection_ssh(const core::Json& location, const SavedConnections& connections) {
  const std::string* connection_text = text_member(location, "connection");
  const std::string* path_text = text_member(location, "path");
  const std::optional<core::Uuid> id = connection_text ? core::Uuid::parse(*connection_text) : std::nullopt;
  const std::optional<std::string> path = path_text ? normalized_remote_path(*path_text) : std::nullopt;
  // Comes before the lookup, so a bad path on an unknown connection is reported as `SshWorkspace`,
  // not as `SshConnectionMissing`.
  if (!id || !path) return MigrationReason::SshWorkspace;
  auto found = connections.find(*id);
  if (found == connections.end()) return MigrationReason::SshConnectionMissing;
  const std::optional<Destination> destination = split_destination(found->second.destination);
  if (!destination) return MigrationReason::SshWorkspace;
  const std::optional<std::int64_t> port = found->second.port;
  if (port && (*port < 1 || *port > 65'535)) return MigrationReason::SshWorkspace;
  persistence::SshWorkspace workspace;
  workspace.host = destination->host;
  workspace.username = destination->user;
  workspace.folder = *path;
  workspace.port = static_cast<std::uint16_t>(port.value_or(22));
  std::optional<persistence::SshWorkspace> checked = validated(std::move(workspace));
  if (!checked) return MigrationReason::SshWorkspace;
  // The same form that `swift_ssh_identity` gives for an "ssh:" reference, so a reference and a
  // record can be matched as text.
  return SshRecord{.identity = "ssh:" + id->to_string() + ":" + *path,
                   .workspace = std::move(*checked),
                   .port_assumed = !port.has_value()};
}

ClassifiedRecord local_path(const core::Json* path) {
  if (path == nullptr || !path->is_string()) return MigrationReason::SourceInvalid;
  const auto& text = path->get_ref<const std::string&>();
  if (text.starts_with("ssh:") || text.starts_with("ssh-workspace:")) return MigrationReason::SourceInvalid;
  return LocalRecord{text};
}

ClassifiedRecord located(const core::Json& record, const core::Json& location, const SavedConnections& connections) {
  const std::string* kind = text_member(location, "kind");
  if (!location.is_object() || location.empty() || kind == nullptr) return MigrationReason::SourceInvalid;
  if (*kind == "local") {
    const core::Json* path = core::find_member(location, "path");
    // The record's own path steps in only when the location has none. A location path of the wrong
    // type is not replaced and ends as `SourceInvalid`.
    return local_path(path != nullptr ? path : core::find_member(record, "path"));
  }
  if (*kind == "legacy_ssh") {
    const core::Json* ssh = core::find_member(location, "ssh");
    if (ssh == nullptr) ssh = core::find_member(record, "ssh");
    if (ssh == nullptr) return MigrationReason::SshWorkspace;
    return described_ssh(*ssh);
  }
  if (*kind == "ssh") return connection_ssh(location, connections);
  return MigrationReason::SourceInvalid;
}

}  // namespace

ClassifiedRecord classify(const core::Json& record, const SavedConnections& connections) {
  if (!record.is_object() || record.empty()) return MigrationReason::SourceInvalid;
  // The first member present decides alone: an empty `location` gives `SourceInvalid` even beside
  // a usable `path`.
  if (const core::Json* location = core::find_member(record, "location"))
    return located(record, *location, connections);
  if (const core::Json* ssh = core::find_member(record, "ssh")) return described_ssh(*ssh);
  return local_path(core::find_member(record, "path"));
}

}  // namespace ssh

namespace agent_sessions {

std::optional<std::string> clean_title(std::optional<std::string_view> text, std::size_t max) {
  if (!text) return std::nullopt;
  std::string spaced;
  core::for_each_scalar(*text, [&](char32_t scalar) {
    if (core::is_control(scalar)) {
      spaced.push_back(' ');
    } else {
      core::append_utf8(spaced, scalar);
    }
  });
  const std::string_view trimmed = core::trim_white_space(spaced);
  // Refusing 0 here also keeps `max - 1` below from wrapping round to a huge number.
  if (trimmed.empty() || max == 0) return std::nullopt;
  if (core::scalar_count(trimmed) <= max) return std::string(trimmed);
  // The cut may leave white space at the new end: with `max` 80, 78 letters, two spaces and a "z"
  // are cut to 79 characters, then trimmed to 78 before the ellipsis.
  std::string clipped(core::trim_white_space(core::clip_scalars(trimmed, max - 1)));
  // Trimming the start is a no-op here: the text begins with no white space.
  clipped.append("\u2026");
  return clipped;
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // `std::tolower` is undefined for the negative values a plain `char` may hold.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> directory_path(std::string_view text) {
  text = core::trim_white_space(text);
  // A plain path is returned before any decoding, so a "%20" in it stays three literal characters.
  if (!text.empty() && text.front() == '/') return std::string(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(text.substr(0, colon), "file")) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // An earlier build wrote "%+X" for the byte of the one digit X: read as
  // "%0X". A "%" that begins no escape, or bytes that are no UTF-8, leave
  // the path as it was written.
  std::string escapes(rest);
  // "a%+41" becomes "a%041", which decodes to "a", the byte 04 and "1". Only the copy is changed,
  // so the fallback below still returns the text as written.
  for (std::size_t at = escapes.find("%+"); at != std::string::npos; at = escapes.find("%+", at + 2)) {
    escapes[at + 1] = '0';
  }
  std::optional<std::string> decoded = core::percent_decode(escapes);
  if (decoded && core::is_valid_utf8(*decoded)) return decoded;
  return std::string(rest);
}

namespace {

// The folder's components below the root, the root itself an empty list;
// none when the folder is not an existing one inside the root. Any count:
// the row's own check refuses more than 64.
std::optional<std::vector<std::string>> folder_below(const std::filesystem::path& root, std::string_view text) {
  const std::optional<std::string> path = directory_path(text);
  if (!path || core::has_control(*path)) return std::nullopt;
  std::error_code error;
  // `canonical` resolves links and needs the folder to exist, so a link inside the root that leads
  // out of it is judged by its target.
  const std::filesystem::path folder = std::filesystem::canonical(std::filesystem::path(*path), error);
  if (error || !std::filesystem::is_directory(folder, error) || error) return std::nullopt;
  auto below = folder.begin();
  // Compared name by name, not as text, so that "/w/app2" does not count as inside "/w/app". The
  // root must already be canonical, or a folder inside it could fail to match.
  for (const std::filesystem::path& base : root) {
    if (base.empty()) continue;  // a trailing separator
    if (below == folder.end() || *below != base) return std::nullopt;
    ++below;
  }
  std::vector<std::string> components;
  for (; below != folder.end(); ++below) {
    const std::string& name = below->native();
    if (name.empty()) continue;
    if (name == "." || name == ".." || !core::is_valid_utf8(name)) return std::nullopt;
    components.push_back(name);
  }
  return components;
}

bool account_bound(domain::AgentEngine engine) {
  return engine == domain::AgentEngine::ClaudeCode || engine == domain::AgentEngine::Codex;
}

// The conversation's provider session, when its engine and account match
// the pane's; otherwise `agentPaneStartsFresh` is noted.
std::optional<std::string> provider_session(const RowInput& input, Tally& tally) {
  if (!input.conversation) return std::nullopt;
  const Conversation& conversation = *input.conversation;
  // Two absent accounts agree just as two equal ones do; for the other engines the accounts are
  // not compared.
  const bool agree = !account_bound(input.engine) || conversation.account == input.account;
  // An unknown engine id fails with a message nobody reads.
  auto engine = domain::engine_for_legacy_id(conversation.engine_id);
  if (engine && *engine == input.engine && agree) {
    if (auto session = domain::normalized_provider_session(input.engine, conversation.provider_session)) {
      return session;
    }
  }
  tally.note(MigrationReason::AgentPaneStartsFresh);
  return std::nullopt;
}

}  // namespace

std::optional<persistence::LegacyAgentPane> pane_row(const RowInput& input, Tally& tally) {
  // Leaves before anything is noted. A refusal by `validate` comes after the notes, which then
  // stay in the tally.
  if (!input.workspace_root) return std::nullopt;
  // An account on another engine is dropped without a note, and `pane.account` keeps its default.
  const bool bound = account_bound(input.engine) && input.account.has_value();
  persistence::LegacyAgentPane pane;
  pane.workspace_id = input.workspace_id;
  pane.engine = input.engine;
  pane.provider_session = provider_session(input, tally);
  if (input.directory) {
    std::optional<std::vector<std::string>> components = folder_below(*input.workspace_root, *input.directory);
    if (components) {
      pane.directory = std::move(*components);
    } else {
      // The row goes on with an empty directory, the same value the root itself gives, so only
      // this note tells the two apart.
      tally.note(MigrationReason::AgentFolderNotKept);
    }
  }
  if (bound) {
    tally.note(MigrationReason::AgentPaneNeedsSignIn);
    pane.account = persistence::AgentPaneAccount::managed(*input.account);
  }
  pane.title = clean_title(input.title, kMaxTitleCharacters);
  pane.updated_at_unix_ms = std::max<std::int64_t>(input.updated_at_unix_ms, 0);
  pane.saved = input.saved;
  // Its failure message is reported nowhere.
  if (!pane.validate()) return std::nullopt;
  return pane;
}

}  // namespace agent_sessions

}  // namespace vz::import::legacy_swift_migration
