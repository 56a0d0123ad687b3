/*
 * Turns resource requests and results into JSON and requests back from it, and checks a request's
 * bounds. Constant codec tables name each member once, and for requests the same table serves
 * reading and writing. Reading and validating are separate steps: a request that was read may
 * still hold an out-of-range number or a bad path until `validate` has passed. The scope an
 * operation needs comes from a table indexed by its enum value, so the enum, its names and the
 * scopes must keep one order.
 */
#include "remote/kit/wire/resources.hpp"

#include <algorithm>

#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote::kit::wire {
namespace {

namespace codec = core::codec;
using core::Json;
using core::JsonError;

// The text limits are compared with `std::string::size()`, so they count bytes and not characters:
// a two-byte UTF-8 letter uses two.
constexpr std::size_t kMaxIdentifier = 128;
constexpr std::size_t kMaxPath = 4'096;
constexpr std::size_t kMaxShortText = 1'024;
constexpr std::size_t kMaxLongText = 131'072;
constexpr std::size_t kMaxSkills = 100;
constexpr std::size_t kMaxSkill = 256;
// Held in 64 bits, like the members it bounds, so 2,147,483,648 can be read intact and then
// refused as a bad page instead of wrapping.
constexpr std::int64_t kMaxOffset = 2'147'483'647;
constexpr std::int64_t kMaxLimit = 65'536;
constexpr std::size_t kDigestLength = 64;

using enum RemoteScope;
// Indexed by ResourceKind, so a new operation needs its entry at the same position as in the enum.
// Too many entries fail to compile, but too few do not: the tail would silently take the scope
// whose value is zero.
constexpr std::array<RemoteScope, 30> kScopes = {
    Read,    Manage,  Manage,  Manage,  Manage,           // workspace.*
    Read,    Manage,  Manage,  Manage,                    // agent.*
    Control, Manage,  Manage,  Manage,                    // chat.*
    TerminalControl, Read, TerminalControl, TerminalControl, TerminalControl,  // pane.*
    Read,    Read,    FilesWrite,                         // files.*
    Read,    Read,    GitWrite, GitWrite, GitWrite,       // git.*
    Manage,  Manage,  Manage,                             // routine.*
    Read};                                                // snapshot.refresh

// Exactly one of the thirty names.
std::expected<ResourceKind, JsonError> read_kind(const Json& value, const std::string& path) {
  // VZ_TRY returns the error from here when the value is not a string, which is how an object in
  // place of a name is refused.
  const std::string name = VZ_TRY(codec::read_string(value, path));
  // The match is exact and case-sensitive. The position found becomes the enum value: "files.read"
  // stands at index 19, which is FilesRead.
  const auto found = std::ranges::find(kResourceKindNames, name);
  if (found == kResourceKindNames.end()) return std::unexpected(JsonError{path, "unknown resource operation"});
  return static_cast<ResourceKind>(found - kResourceKindNames.begin());
}
// Shared by requests and results, so an operation has the same spelling in both.
constexpr auto kKind = codec::custom<ResourceKind>(read_kind, [](ResourceKind kind) { return Json(std::string(wire_name(kind))); });
// Writing indexes the name table by enum value, so that table has to follow the order of
// RemoteRunMode.
constexpr auto kRequestRunMode = codec::custom<RemoteRunMode>(
    [](const Json& v, const std::string& p) { return read_run_mode(v, p); },
    [](RemoteRunMode m) { return Json(std::string(kRemoteRunModeNames[std::size_t(m)])); });
constexpr auto kRequestPaneKind = codec::custom<RemotePaneKind>(
    [](const Json& v, const std::string& p) { return read_pane_kind(v, p); },
    [](RemotePaneKind k) { return Json(std::string(kRemotePaneKindNames[std::size_t(k)])); });

using R = ResourceRequest;
// The order of fields here is the order they are written in. `operation` is the one member that is
// not optional, so `{}` is refused, while a missing or null value elsewhere leaves the optional
// empty. Refusing unknown keys means a misspelt member is an error instead of being ignored.
constexpr auto kRequest = codec::record<ResourceRequest>(
    "struct ResourceRequest", {.unknown = core::UnknownMembers::Refuse, .empty_optional = codec::EmptyOptional::Omit},
    codec::field("operation", &R::operation, kKind), codec::field("workspaceID", &R::workspace_id),
    codec::field("parentWorkspaceID", &R::parent_workspace_id), codec::field("agentID", &R::agent_id),
    codec::field("threadID", &R::thread_id), codec::field("paneID", &R::pane_id),
    codec::field("routineID", &R::routine_id), codec::field("path", &R::path), codec::field("name", &R::name),
    codec::field("text", &R::text), codec::field("provider", &R::provider), codec::field("model", &R::model),
    codec::field("mode", &R::mode, kRequestRunMode), codec::field("instructions", &R::instructions),
    codec::field("enabled", &R::enabled), codec::field("skills", &R::skills), codec::field("memory", &R::memory),
    codec::field("expectedDigest", &R::expected_digest), codec::field("offset", &R::offset),
    codec::field("limit", &R::limit), codec::field("kind", &R::kind, kRequestPaneKind),
    codec::field("schedule", &R::schedule), codec::field("clearWorkspace", &R::clear_workspace));

// An absent optional leaves no key at all instead of a null.
constexpr codec::Policy kResultPolicy{.empty_optional = codec::EmptyOptional::Omit};

// `isDirectory` is a plain bool and is written even when false; `size` appears only when set.
constexpr auto kFileEntry = codec::record<RemoteFileEntry>(
    "struct RemoteFileEntry", kResultPolicy, codec::field("path", &RemoteFileEntry::path),
    codec::field("name", &RemoteFileEntry::name), codec::field("isDirectory", &RemoteFileEntry::is_directory),
    codec::field("size", &RemoteFileEntry::size));
constexpr auto kGitEntry = codec::record<RemoteGitEntry>("struct RemoteGitEntry", kResultPolicy,
                                                         codec::field("path", &RemoteGitEntry::path),
                                                         codec::field("status", &RemoteGitEntry::status));
constexpr auto kGitStatus = codec::record<RemoteGitStatus>(
    "struct RemoteGitStatus", kResultPolicy, codec::field("branch", &RemoteGitStatus::branch),
    codec::field("entries", &RemoteGitStatus::entries, codec::array_of(kGitEntry)),
    codec::field("clean", &RemoteGitStatus::clean));
constexpr auto kSkill = codec::record<RemoteSkill>("struct RemoteSkill", kResultPolicy,
                                                   codec::field("id", &RemoteSkill::id),
                                                   codec::field("name", &RemoteSkill::name),
                                                   codec::field("description", &RemoteSkill::description));

// Records of other files, written by their own writers; nothing reads a
// result back.
template <typename T>
constexpr auto written() {
  // The codec wants both directions, so the reading half is a stub that reports an error with the
  // path. Writing goes to the type's own `to_json`, which keeps these records in the same form as
  // elsewhere.
  return codec::custom<T>(
      [](const Json&, const std::string& path) -> std::expected<T, JsonError> {
        return std::unexpected(JsonError{path, "only written"});
      },
      [](const T& value) { return to_json(value); });
}

using S = ResourceResult;
// Does not look at `operation` when choosing members: whatever the caller filled is written, in
// this order.
constexpr auto kResourceResult = codec::record<ResourceResult>(
    "struct ResourceResult", kResultPolicy, codec::field("cmdID", &S::cmd_id), codec::field("operation", &S::operation, kKind),
    codec::field("workspaces", &S::workspaces, codec::array_of(written<RemoteWorkspace>())),
    codec::field("agents", &S::agents, codec::array_of(written<RemoteAgent>())),
    codec::field("threads", &S::threads, codec::array_of(written<RemoteThread>())),
    codec::field("panes", &S::panes, codec::array_of(written<RemotePane>())),
    codec::field("files", &S::files, codec::array_of(kFileEntry)), codec::field("content", &S::content),
    codec::field("path", &S::path), codec::field("digest", &S::digest), codec::field("nextOffset", &S::next_offset),
    codec::field("hasMore", &S::has_more), codec::field("resourceID", &S::resource_id),
    codec::field("gitStatus", &S::git_status, kGitStatus),
    codec::field("routines", &S::routines, codec::array_of(written<RemoteRoutine>())),
    codec::field("agent", &S::agent, written<RemoteAgent>()),
    codec::field("availableSkills", &S::available_skills, codec::array_of(kSkill)));

// Compares single bytes with ASCII ranges, so the result does not depend on the locale, and each
// byte of a letter such as "é" falls outside. 128 bytes pass, 129 fail, and an empty identifier
// fails.
bool identifier_ok(const std::string& id) {
  return !id.empty() && id.size() <= kMaxIdentifier && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// Looks at the text alone and never at the file system, so symbolic links are not considered here.
// An empty path passes.
bool path_ok(std::string_view path) {
  if (path.size() > kMaxPath || path.starts_with('/')) return false;
  // A string_view carries its length, so a NUL in the middle is found instead of ending the text.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Compares whole segments, not substrings. "a/../b" yields "a", then "..", and fails;
    // "..a/b.." yields "..a" and "b..", and passes.
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") {
      return false;
    }
    // Comes after the comparison so that the last segment, which has no slash behind it, is
    // checked too, as in "a/..".
    if (slash == std::string_view::npos) return true;
    // At most equal to the size, so after a trailing slash the next `substr` gives an empty
    // segment and does not throw.
    start = slash + 1;
  }
}

// Absent text passes, so callers need no check of their own.
bool text_ok(const std::optional<std::string>& text, std::size_t max) {
  return !text || (text->size() <= max && text->find('\0') == std::string::npos);
}

// Accepts either letter case and does not normalise it, so a later comparison of digests has to
// allow for case.
bool digest_ok(std::string_view digest) {
  return digest.size() == kDigestLength && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Does no range check; `kind` must be one of the enumerators.
RemoteScope required_scope(ResourceKind kind) { return kScopes[std::size_t(kind)]; }

// Checks each member by itself, apart from the clearWorkspace pair, and never looks at
// `operation`. Success therefore does not mean that the members an operation needs are present.
std::expected<void, ResourceRequestError> ResourceRequest::validate() const {
  using enum ResourceRequestError;
  // Only true conflicts with a workspace; an explicit false beside a workspaceID passes.
  if (clear_workspace.value_or(false) && workspace_id) return std::unexpected(InvalidTarget);
  // Walks pointers to the members, so no string is copied: `*id` is the optional and `**id` its
  // text.
  for (const auto* id : {&workspace_id, &parent_workspace_id, &agent_id, &thread_id, &pane_id, &routine_id}) {
    if (*id && !identifier_ok(**id)) return std::unexpected(InvalidTarget);
  }
  if (path && !path_ok(*path)) return std::unexpected(InvalidPath);
  for (const auto* short_text : {&name, &provider, &model, &schedule}) {
    if (!text_ok(*short_text, kMaxShortText)) return std::unexpected(InvalidText);
  }
  for (const auto* long_text : {&text, &instructions, &memory}) {
    if (!text_ok(*long_text, kMaxLongText)) return std::unexpected(InvalidText);
  }
  if (skills) {
    // The count is checked before the entries, so an oversized list is refused without scanning
    // its strings.
    if (skills->size() > kMaxSkills) return std::unexpected(InvalidText);
    for (const std::string& skill : *skills) {
      if (!text_ok(skill, kMaxSkill)) return std::unexpected(InvalidText);
    }
  }
  // Offsets start at 0 but limits at 1, so a page can begin at the start yet cannot ask for
  // nothing.
  if (offset && (*offset < 0 || *offset > kMaxOffset)) return std::unexpected(InvalidPage);
  if (limit && (*limit < 1 || *limit > kMaxLimit)) return std::unexpected(InvalidPage);
  if (expected_digest && !digest_ok(*expected_digest)) return std::unexpected(InvalidDigest);
  return {};
}

Json to_json(const ResourceRequest& request) { return kRequest.write(request); }

// Checks types and keys only; the caller still has to call `validate` before relying on the
// values.
std::expected<ResourceRequest, JsonError> read_resource_request(const Json& value, const std::string& path) {
  return kRequest.read(value, path);
}

std::expected<ResourceRequest, JsonError> parse_resource_request(std::string_view text) {
  // Nesting is capped while the text is parsed, before the codec sees any value.
  return read_resource_request(VZ_TRY(core::parse_json(text, {.max_depth = kMaxJsonDepth})));
}

Json to_json(const ResourceResult& result) { return kResourceResult.write(result); }

// Uses the same codec as the `files` list, so an entry measured or sent alone matches its form
// there.
Json to_json(const RemoteFileEntry& entry) { return kFileEntry.write(entry); }

}  // namespace vz::remote::kit::wire
