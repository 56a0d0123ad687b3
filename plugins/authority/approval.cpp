// Asking the user to approve one plugin call: the remembered answers, the one
// dialog at a time, and the dialog itself.

#include <mutex>

#include "chat/runs/approval_wait.hpp"
#include "domain/chat/runs/gateway_call_label.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"
#include "plugins/authority/native_authority.hpp"
#include "plugins/gateway/approval_text.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
using core::Json;
using gateway::Outcome;

// Withdraws the dialog when the call stops waiting before the answer came.
struct ShownDialog {
  std::function<void()> withdraw;
  bool answered = false;
  ~ShownDialog() {
    if (!answered && withdraw) withdraw();
  }
};

// The chat whose run made the call shows it waiting while its dialog is up.
asio::awaitable<chat::ApprovalWaitMark> chat_waits(std::shared_ptr<PluginService> service, core::Uuid thread,
                                                   PluginId plugin, std::string tool) {
  const std::optional<AgentTools> tools = service->agent_tools();
  std::optional<std::string> label = domain::plugin_call_label(plugin.name(), tool);
  if (!tools || !tools->chat || !label) co_return chat::ApprovalWaitMark{};
  auto marking = chat::mark_approval_wait(tools->chat, thread, std::move(*label));
  co_return co_await std::move(marking);
}

}  // namespace

// The dialog lock, shared by an approval and its dialog; the last holder
// to let go releases it.
struct NativeAuthority::HeldLock {
  std::mutex mutex;
  std::optional<core::AsyncMutex::Guard> guard;
  void release() {
    std::lock_guard lock(mutex);
    guard.reset();
  }
};

asio::awaitable<Outcome<NativeAuthority::Subject>> NativeAuthority::approval_subject(const ApprovalCall& call) {
  if (!lease_valid()) co_return std::unexpected(PluginError::Cancelled);
  auto reading = settings_.service->store().records(owner());
  auto records = co_await std::move(reading);
  if (!records) co_return std::unexpected(records.error());
  const auto found = records->find(call.plugin);
  if (found == records->end()) co_return std::unexpected(PluginError::PolicyBlocked);
  const core::Uuid revision = found->second.revision;
  auto profiling = profile_json();
  auto profile = co_await std::move(profiling);
  if (!profile) co_return std::unexpected(profile.error());
  const Json key = approval_key({.arguments = call.arguments,
                                 .spend = call.spend,
                                 .owner = owner(),
                                 .plugin = call.plugin,
                                 .profile = *profile,
                                 .revision = revision,
                                 .risk = call.risk,
                                 .thread = settings_.thread_id,
                                 .tool = call.tool});
  co_return Subject{.digest = json_digest(key), .revision = revision};
}

// The button a stray Enter or an unplaced click lands on: the safe answer.
constexpr std::size_t kDenyButton = 2;
static_assert(gateway::kApprovalButtons[kDenyButton] == gateway::kDeny);

// Shows the dialog, sharing the lock with it: the caller releases it once the
// answer is recorded, so a waiting identical call finds it remembered. A
// call that stops waiting withdraws its dialog, which then answers nothing
// and releases the lock as it goes.
asio::awaitable<Outcome<bool>> NativeAuthority::ask(std::string text, std::shared_ptr<HeldLock> held) {
  platform::Dialogs* dialogs = settings_.service->dialogs();
  if (dialogs == nullptr) co_return std::unexpected(PluginError::PolicyBlocked);
  platform::DialogAnswer<std::string> answer;
  ShownDialog shown;
  shown.withdraw = dialogs->choose(
      platform::ChoiceRequest{.kind = platform::MessageKind::Warning,
                              .title = std::string(gateway::kApprovalTitle),
                              .text = std::move(text),
                              .buttons = {gateway::kApprovalButtons.begin(), gateway::kApprovalButtons.end()},
                              .default_button = kDenyButton},
      [held, send = answer.sender()](std::optional<std::string> label) {
        if (label) send(std::move(*label));
      });
  auto receiving = answer.received();
  const std::optional<std::string> pressed = co_await std::move(receiving);
  shown.answered = true;
  co_return gateway::approval_decision(pressed);
}

bool NativeAuthority::remembered(const core::Sha256Digest& digest, std::uint64_t generation) const {
  return settings_.service->with_approvals(
      [&](const gateway::ApprovalCache& cache) { return cache.contains(digest, generation); });
}

asio::awaitable<Outcome<void>> NativeAuthority::approve(PluginId plugin, std::string account, std::string tool,
                                                        Json arguments, policy::Risk risk, std::optional<Json> spend) {
  const ApprovalCall call{.plugin = plugin, .tool = tool, .arguments = arguments, .risk = risk, .spend = spend};
  auto naming = approval_subject(call);
  auto subject = co_await std::move(naming);
  if (!subject) co_return std::unexpected(subject.error());
  const std::uint64_t generation =
      settings_.service->with_approvals([](const gateway::ApprovalCache& cache) { return cache.generation(); });
  if (remembered(subject->digest, generation)) {
    auto checking = connection(plugin, subject->revision);
    co_return co_await std::move(checking);
  }
  auto locking = settings_.service->dialog_lock()->lock();
  auto held = std::make_shared<HeldLock>();
  held->guard.emplace(co_await std::move(locking));
  auto checking = connection(plugin, subject->revision);
  const Outcome<void> current = co_await std::move(checking);
  if (!current) co_return current;
  // Another call may have been allowed for the session meanwhile.
  if (remembered(subject->digest, generation)) co_return Outcome<void>{};
  auto text = gateway::approval_text(plugin, account, tool, arguments, risk, spend);
  if (!text) co_return std::unexpected(text.error());
  auto marking = chat_waits(settings_.service, settings_.thread_id, plugin, tool);
  chat::ApprovalWaitMark waiting = co_await std::move(marking);
  auto asking = ask(std::move(*text), held);
  const Outcome<bool> remember = co_await std::move(asking);
  auto ending = waiting.end();
  co_await std::move(ending);
  if (!remember) co_return std::unexpected(remember.error());
  auto rechecking = connection(plugin, subject->revision);
  const Outcome<void> still = co_await std::move(rechecking);
  if (!still) co_return still;
  if (*remember) {
    settings_.service->with_approvals(
        [&](gateway::ApprovalCache& cache) { cache.insert(subject->digest, generation); });
  }
  held->release();
  co_return Outcome<void>{};
}

}  // namespace vz::plugins
