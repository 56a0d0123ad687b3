#include "remote/desktop_resources/resource_checks.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "chat/service/views/chat_thread_view.hpp"
#include "domain/terminal_assist/command_redaction.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "remote/kit/wire/events.hpp"

namespace vz::remote::resources {
namespace {

namespace wire = kit::wire;
using wire::ResourceKind;

const auto kUnverified = std::unexpected(RemoteError::Unverified);
const auto kNotPermitted = std::unexpected(RemoteError::NotPermitted);

using Members = std::span<const std::string_view>;

constexpr std::array<std::string_view, 2> kPageMembers = {"offset", "limit"};
constexpr std::array<std::string_view, 1> kAgentMembers = {"agentID"};
constexpr std::array<std::string_view, 7> kCreateMembers = {"agentID", "workspaceID", "provider", "mode",
                                                            "model",   "name",        "text"};
constexpr std::array<std::string_view, 7> kConfigureMembers = {"threadID", "agentID", "provider",      "mode",
                                                               "model",    "name",    "expectedDigest"};
constexpr std::array<std::string_view, 4> kRenameMembers = {"threadID", "agentID", "name", "expectedDigest"};
constexpr std::array<std::string_view, 3> kArchiveMembers = {"threadID", "agentID", "expectedDigest"};
constexpr std::array<std::string_view, 4> kFileMembers = {"workspaceID", "path", "offset", "limit"};
constexpr std::array<std::string_view, 4> kWriteMembers = {"workspaceID", "path", "text", "expectedDigest"};
constexpr std::array<std::string_view, 3> kStatusMembers = {"workspaceID", "offset", "limit"};

// The members a served operation takes besides `operation`; none for the
// operations that are not served, and for `snapshot.refresh`.
Members allowed_members(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::WorkspaceList:
      return kPageMembers;
    case ResourceKind::AgentRead:
      return kAgentMembers;
    case ResourceKind::ChatCreate:
      return kCreateMembers;
    case ResourceKind::ChatConfigure:
      return kConfigureMembers;
    case ResourceKind::ChatRename:
      return kRenameMembers;
    case ResourceKind::ChatArchive:
      return kArchiveMembers;
    case ResourceKind::FilesList:
    case ResourceKind::FilesRead:
    case ResourceKind::GitDiff:
      return kFileMembers;
    case ResourceKind::FilesWrite:
      return kWriteMembers;
    case ResourceKind::GitStatus:
      return kStatusMembers;
    default:
      return {};
  }
}

bool reads_files(ResourceKind kind) {
  return kind == ResourceKind::FilesList || kind == ResourceKind::FilesRead || kind == ResourceKind::GitStatus ||
         kind == ResourceKind::GitDiff;
}

bool only_allowed_members(const wire::ResourceRequest& request) {
  const core::Json written = wire::to_json(request);
  if (!written.is_object()) return false;
  const Members allowed = allowed_members(request.operation);
  for (const auto& [name, value] : written.items()) {
    if (name == "operation") continue;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return false;
  }
  return true;
}

// Control characters of C0, DEL and C1.
bool has_title_control(std::string_view text) {
  bool found = false;
  core::for_each_scalar(text, [&found](char32_t scalar) {
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) found = true;
  });
  return found;
}

int rank(domain::ChatRunMode mode) {
  switch (mode) {
    case domain::ChatRunMode::ReadOnly:
      return 0;
    case domain::ChatRunMode::AcceptEdits:
      return 1;
    case domain::ChatRunMode::FullAccess:
      return 2;
  }
  return 0;
}

int rank(wire::RemoteRunMode mode) {
  switch (mode) {
    case wire::RemoteRunMode::ReadOnly:
      return 0;
    case wire::RemoteRunMode::AcceptEdits:
      return 1;
    case wire::RemoteRunMode::FullAccess:
      return 2;
  }
  return 0;
}

bool char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

std::optional<core::Uuid> request_id(const std::optional<std::string>& member) {
  if (!member) return std::nullopt;
  std::optional<core::Uuid> id = core::Uuid::parse(*member);
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

bool served(ResourceKind kind) { return kind == ResourceKind::SnapshotRefresh || !allowed_members(kind).empty(); }

std::expected<void, RemoteError> validate(const wire::ResourceRequest& request) {
  if (!request.validate()) return kUnverified;
  if (!served(request.operation)) return kNotPermitted;
  if (!only_allowed_members(request)) return kUnverified;
  if (request.name) {
    VZ_TRY(title(*request.name));
  }
  if (request.operation == ResourceKind::ChatCreate && request.text && !blank(*request.text) &&
      request.text->size() > kMaxChatCreateTextBytes) {
    return kUnverified;
  }
  return {};
}

std::expected<void, RemoteError> authorize(const OperationScope& scope, const wire::ResourceRequest& request) {
  if (reads_files(request.operation)) {
    const std::shared_ptr<const Authority>& current = scope.current();
    if (current == nullptr || !current->files_read()) return kNotPermitted;
  }
  if (!Authority::validate_operation(scope, wire::required_scope(request.operation))) return kNotPermitted;
  return {};
}

std::expected<std::string, RemoteError> title(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxTitleBytes || !core::is_valid_utf8(trimmed)) return kUnverified;
  if (has_title_control(trimmed) || domain::should_redact(trimmed)) return kUnverified;
  return std::string(trimmed);
}

std::expected<chat::ChatProviderView, RemoteError> engine(std::string_view provider) {
  using chat::ChatProviderView;
  constexpr std::array<std::pair<std::string_view, ChatProviderView>, 5> kEngines = {{
      {"claude", ChatProviderView::Claude},
      {"codex", ChatProviderView::Codex},
      {"cursor", ChatProviderView::Cursor},
      {"grok", ChatProviderView::Grok},
      {"opencode", ChatProviderView::OpenCode},
  }};
  for (const auto& [name, value] : kEngines) {
    if (name == provider) return value;
  }
  return kUnverified;
}

std::expected<void, RemoteError> bind_thread(const wire::ResourceRequest& request, const chat::ChatThreadView& view) {
  if (request.agent_id) {
    const std::optional<core::Uuid> agent = core::Uuid::parse(*request.agent_id);
    if (!agent || agent->is_nil()) return kUnverified;
    if (view.profile_id != *agent) return kNotPermitted;
  }
  if (view.routine_id) return kNotPermitted;
  if (request.expected_digest && *request.expected_digest != view.revision) return kNotPermitted;
  return {};
}

std::expected<void, RemoteError> require_agent_mode(const OperationScope& scope,
                                                    std::optional<wire::RemoteRunMode> mode,
                                                    const chat::ChatThreadView& view) {
  if (!mode) return {};
  const std::shared_ptr<const Authority>& current = scope.current();
  const domain::ChatRunMode floor =
      current == nullptr || current->read_only() ? domain::ChatRunMode::ReadOnly : view.mode;
  if (rank(*mode) < rank(floor)) return kNotPermitted;
  return {};
}

std::expected<wire::ResourceResult, RemoteError> fit(wire::ResourceResult result) {
  const auto written = wire::canonical_json(wire::RemoteEvent{wire::ResourceResultEvent{result}});
  if (!written || written->size() > kResultBudgetBytes) return kUnverified;
  return result;
}

std::expected<TextPage, RemoteError> utf8_page(std::string_view text, std::size_t offset, std::size_t budget) {
  if (offset > text.size() || !char_boundary(text, offset)) return kUnverified;
  const std::size_t reach = budget > std::numeric_limits<std::size_t>::max() - offset ? text.size() : offset + budget;
  std::size_t end = std::min(reach, text.size());
  while (end > offset && !char_boundary(text, end)) --end;
  if (end == offset && end < text.size()) return kUnverified;
  return TextPage{.text = text.substr(offset, end - offset), .has_more = end < text.size(), .next_offset = end};
}

}  // namespace vz::remote::resources
