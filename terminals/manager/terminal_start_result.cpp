#include "terminals/manager/terminal_start_result.hpp"

#include <array>
#include <string_view>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

constexpr std::array<std::string_view, 5> kKinds = {"reattached", "resumed", "resumedAtRoot", "startedFresh",
                                                    "newShell"};
constexpr std::array<std::string_view, 8> kReasons = {
    "noConversation", "providerNotResumable", "noMessages", "beforeFirstReply", "archived", "ssh", "wsl", "namedAgent"};

// The outcome as it is written: a reason only beside a fresh start.
struct RestoreView {
  TerminalRestoreOutcome::Kind kind = TerminalRestoreOutcome::Kind::NewShell;
  std::optional<FreshStartReason> reason;
};

constexpr auto kRestoreView = codec::record<RestoreView>(
    "TerminalRestoreOutcome", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("kind", &RestoreView::kind, codec::enumeration<TerminalRestoreOutcome::Kind>(kKinds)),
    codec::field("reason", &RestoreView::reason, codec::enumeration<FreshStartReason>(kReasons)));

// The outcome through its view.
struct RestoreCodec {
  using value_type = TerminalRestoreOutcome;

  std::expected<TerminalRestoreOutcome, core::JsonError> read(const core::Json& value, const std::string& path) const {
    const auto view = VZ_TRY(kRestoreView.read(value, path));
    const bool fresh = view.kind == TerminalRestoreOutcome::Kind::StartedFresh;
    if (fresh != view.reason.has_value()) {
      return std::unexpected(core::JsonError{path + ".reason", fresh ? "missing field `reason`" : "unexpected reason"});
    }
    return TerminalRestoreOutcome{.kind = view.kind, .reason = view.reason.value_or(FreshStartReason{})};
  }
  core::Json write(const TerminalRestoreOutcome& outcome) const {
    RestoreView view{.kind = outcome.kind, .reason = std::nullopt};
    if (outcome.kind == TerminalRestoreOutcome::Kind::StartedFresh) view.reason = outcome.reason;
    return kRestoreView.write(view);
  }
  void typescript(codec::TypeScript& ts) const { kRestoreView.typescript(ts); }
};

constexpr auto kBackendInfo =
    codec::record<TerminalBackendInfo>("TerminalBackendInfo", codec::constant("backend", "posix"),
                                       codec::field("buildNumber", &TerminalBackendInfo::build_number));

constexpr auto kStartResult = codec::record<TerminalStartResult>(
    "TerminalStartResult", codec::field("sessionId", &TerminalStartResult::session_id),
    codec::field("attachedToExisting", &TerminalStartResult::attached_to_existing),
    codec::field("host", &TerminalStartResult::host, codec::nested(kBackendInfo)),
    codec::field("restore", &TerminalStartResult::restore, RestoreCodec{}).omit_when_empty(),
    codec::field("shell", &TerminalStartResult::shell).omit_when_empty());

}  // namespace

VZ_DESCRIBE(kStartResult)

core::Json to_json(const TerminalStartResult& result) { return kStartResult.write(result); }

}  // namespace vz::terminals
