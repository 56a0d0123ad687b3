/*
 * Turns a clicked text into a registered file by narrowing it step by step: the request is
 * checked, its origin becomes a workspace id and perhaps a working folder, the id becomes a root
 * folder, and the text is resolved against that root. Only a resolved link reaches the registry,
 * which supplies the ids of the answer. Each step ends the command with a refusal when it fails,
 * so later steps can rely on the earlier ones. One description of the origin serves the request as
 * well as the separate read and write functions.
 */
#include "chat/commands/files/file_link_commands.hpp"

#include <array>
#include <utility>

#include "chat/commands/files/files_command_support.hpp"
#include "chat/files/file_links.hpp"
#include "chat/files/files_pane.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// Both directions are given because an origin is written as well as read; the owner's JSON form
// stays with the domain.
constexpr auto kLinkOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

// The order matches the two records below and the alternatives of the variant, Terminal then
// Workspace. Keep all three in step when adding a kind.
constexpr std::array<std::string_view, 2> kLinkOriginKinds = {"terminal", "workspace"};

// The kind sits in the same object as the members it selects, not in a wrapper around them.
constexpr auto kLinkOrigin =
    codec::internal("FileLinkOrigin", &FileLinkOrigin::value, "kind", kLinkOriginKinds,
                    codec::record<FileLinkOrigin::Terminal>(
                        "FileLinkOrigin", codec::field("sessionId", &FileLinkOrigin::Terminal::session_id),
                        codec::field("owner", &FileLinkOrigin::Terminal::owner, kLinkOwner)),
                    codec::record<FileLinkOrigin::Workspace>(
                        "FileLinkOrigin", codec::field("workspaceId", &FileLinkOrigin::Workspace::workspace_id)));

// Reading checks only the form. An empty or overlong candidate gets through here and is refused by
// validate().
constexpr auto kResolveFileLinkRequest = codec::record<ResolveFileLinkRequest>(
    "ResolveFileLinkRequest", codec::field("supportedSchemaVersion", &ResolveFileLinkRequest::supported_schema_version),
    codec::field("origin", &ResolveFileLinkRequest::origin, codec::nested(kLinkOrigin)),
    codec::field("candidate", &ResolveFileLinkRequest::candidate));

constexpr auto kResolvedFileLinkView = codec::record<ResolvedFileLinkView>(
    "ResolvedFileLinkView", codec::field("schemaVersion", &ResolvedFileLinkView::schema_version),
    codec::field("workspaceId", &ResolvedFileLinkView::workspace_id),
    codec::field("resourceId", &ResolvedFileLinkView::resource_id),
    codec::field("entryId", &ResolvedFileLinkView::entry_id),
    codec::field("relativePath", &ResolvedFileLinkView::relative_path),
    codec::field("displayName", &ResolvedFileLinkView::display_name));

// A nil id is a well-formed Uuid, so reading does not stop it. The workspace case returns first,
// which leaves Terminal as the only alternative for std::get.
bool origin_is_valid(const FileLinkOrigin& origin) {
  if (const auto* workspace = std::get_if<FileLinkOrigin::Workspace>(&origin.value)) {
    return !workspace->workspace_id.is_nil();
  }
  const auto& terminal = std::get<FileLinkOrigin::Terminal>(origin.value);
  return !terminal.session_id.is_nil() && domain::terminal_owner_is_valid(terminal.owner);
}

// The working folder is empty for a workspace origin, whose text is resolved without one.
struct LinkPlace {
  core::Uuid workspace_id;
  std::optional<std::string> working_folder;
};

// The workspace a link was clicked in, with the terminal's working folder.
std::optional<LinkPlace> link_place(const FileLinkOrigin& origin, const terminals::TerminalManager& terminals,
                                    const terminals::WorkspaceTerminals& starts) {
  // No terminal is consulted here; whether the workspace has a usable local folder is left to the
  // root lookup in resolve_file_link_body.
  if (const auto* workspace = std::get_if<FileLinkOrigin::Workspace>(&origin.value)) {
    return LinkPlace{.workspace_id = workspace->workspace_id, .working_folder = std::nullopt};
  }
  const auto& terminal = std::get<FileLinkOrigin::Terminal>(origin.value);
  // Owner and session are looked up together, so a session id alone is not enough. The SSH test
  // comes second because the workspace id is known only from the context.
  auto context = terminals.file_link_context(terminal.owner, terminal.session_id);
  if (!context || starts.ssh_workspace(context->workspace_id)) return std::nullopt;
  return LinkPlace{.workspace_id = context->workspace_id, .working_folder = std::move(context->working_folder)};
}

}  // namespace

VZ_DESCRIBE(kResolveFileLinkRequest)

std::expected<FileLinkOrigin, core::JsonError> read_file_link_origin(const core::Json& value, const std::string& path) {
  return kLinkOrigin.read(value, path);
}

core::Json to_json(const FileLinkOrigin& origin) { return kLinkOrigin.write(origin); }
VZ_DESCRIBE(kResolvedFileLinkView)

std::optional<domain::CommandError> ResolveFileLinkRequest::validate() const {
  // The schema comes first so that a mismatch is reported as such, even if other members are wrong
  // too. The member defaults to 0, so a request built without setting it is refused.
  if (supported_schema_version != 1) return kFilesNewerSchema;
  if (!origin_is_valid(origin)) return kFileLinkRequestInvalid;
  // The limit counts bytes, not characters: 4,096 bytes pass and 4,097 do not, so 2,048 two-byte
  // characters already fill it. UTF-8 is tested before the control characters, so that scan sees
  // only valid text.
  if (candidate.empty() || candidate.size() > kMaxLinkCandidateBytes || !core::is_valid_utf8(candidate) ||
      core::has_control(candidate)) {
    return kFileLinkRequestInvalid;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<ResolvedFileLinkView, domain::CommandFailure>> resolve_file_link_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<terminals::TerminalManager> terminals, std::shared_ptr<terminals::WorkspaceTerminals> starts,
    std::shared_ptr<core::BlockingPool> blocking, ResolveFileLinkRequest request) {
  if (auto refusal = request.validate()) co_return refused(*refusal);
  auto place = link_place(request.origin, *terminals, *starts);
  if (!place) co_return refused(kFileLinkUnavailable);
  // The shared pointers are parameters and live in the coroutine's frame, which keeps the services
  // alive while it is suspended.
  auto resolving = persistence::resolve_workspace_root(*persistence, place->workspace_id, pane->home());
  auto root = co_await std::move(resolving);
  // Every lookup failure gives the same answer here; the Files commands tell them apart through
  // workspace_root_failure.
  if (!root) co_return refused(kFileLinkUnavailable);

  const bool from_terminal = std::holds_alternative<FileLinkOrigin::Terminal>(request.origin.value);
  files::FileLinkRoots roots{.workspace_root = root->string(),
                             .home = pane->home().string(),
                             .working_folder = std::move(place->working_folder),
                             .posix = true};
  // The task owns its roots and candidate, since it runs on another thread. After this,
  // request.candidate and the place's working folder are moved from, but the workspace id is still
  // used below.
  auto walking = core::run_blocking(
      *blocking, [roots = std::move(roots), candidate = std::move(request.candidate), from_terminal] {
        return from_terminal ? files::resolve_terminal_candidate(roots, candidate)
                             : files::resolve_workspace_path(roots, candidate);
      });
  auto walked = co_await std::move(walking);
  // The outer result says whether the blocking step completed, the inner one whether the text
  // resolved.
  if (!walked) co_return refused(kFileLinkUnavailable);
  if (!*walked) {
    co_return refused(walked->error() == files::FileLinkFailure::Unavailable ? kFileLinkUnavailable
                                                                             : kFileLinkUnresolved);
  }
  const files::ResolvedFileLink& link = **walked;
  // The lambda may capture by reference because change() hands back its outcome directly, with no
  // suspension in between. The registry gets relative_path, while the answer shows relative_text.
  auto registered = files_outcome(pane->change([&](files::FilesResourceRegistry& registry) {
    return registry.register_link_file(place->workspace_id, *root, link.relative_path);
  }));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  co_return ResolvedFileLinkView{.schema_version = 1,
                                 .workspace_id = place->workspace_id,
                                 .resource_id = registered->resource_id,
                                 .entry_id = registered->entry_id,
                                 .relative_path = link.relative_text,
                                 .display_name = link.display_name};
}

}  // namespace vz::chat_commands
