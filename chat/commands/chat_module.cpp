/*
 * Builds the chat services into one shared module and winds them down at sign-out and quit.
 * `build` goes in dependency order, because later parts take earlier ones: the attachment store
 * reads the file drop, and Agent mail stands on the chat service, which also decides the
 * reflection provider. When a turn ends, the chat service passes it to the follow-ups object made
 * here, which hands it to the caller's own follow-ups, the reflection worker and the account in
 * that order. `account_stage` and `quit_stage` translate a platform stage into one of the stop
 * methods and do nothing for stages they have no case for.
 */
#include "chat/commands/chat_module.hpp"

#include <utility>

#include "account/account_module.hpp"
#include "agents/process/provider_directory.hpp"
#include "agents/reflection/agent_reflection_worker.hpp"
#include "agents/reflection/native_reflection_provider.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "chat/commands/archived_chat_commands.hpp"
#include "chat/commands/chat_attachment_commands.hpp"
#include "chat/commands/chat_turn_commands.hpp"
#include "chat/files/files_pane.hpp"
#include "chat/files/files_save.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "persistence/history/transcript_search_service.hpp"

namespace vz::chat_commands {
namespace {

// What the modules above settle first (the run receipt of a routine's
// turn), the memory reflection of an Agent's successful one, then the
// account's bookkeeping of every finished turn.
class AgentTurnFollowUps final : public chat::ChatTurnFollowUps {
 public:
  // `first` may be null and is then skipped. `accounting` must be set, as both methods below call
  // it unchecked.
  AgentTurnFollowUps(std::shared_ptr<chat::ChatTurnFollowUps> first,
                     std::shared_ptr<chat::ChatTurnFollowUps> accounting, std::weak_ptr<ChatModule> chat)
      : first_(std::move(first)), accounting_(std::move(accounting)), chat_(std::move(chat)) {}

  boost::asio::awaitable<void> turn_finished(chat::FinishedChatTurn turn) override {
    if (first_) {
      // Passed as a copy, because the reflection check and the accounting below still need the
      // turn. It is awaited to its end before a reflection is scheduled.
      auto settling = first_->turn_finished(turn);
      co_await std::move(settling);
    }
    if (turn.succeeded && turn.reflection_wanted) {
      // The lock gives null once the module is gone, and `agent_reflection` is null until `build`
      // has made the worker; either way the turn still reaches the accounting. This step has to
      // stay above the move of `turn`, since it reads `turn.thread`.
      auto chat = chat_.lock();
      if (chat && chat->agent_reflection) chat->agent_reflection->schedule_after_success(*turn.thread);
    }
    auto accounting = accounting_->turn_finished(std::move(turn));
    co_await std::move(accounting);
  }
  // Pauses concern the accounting alone; `first_` is not told of them.
  void pause_changed(chat::ChatPauseTransition transition) override { accounting_->pause_changed(transition); }

 private:
  std::shared_ptr<chat::ChatTurnFollowUps> first_;
  std::shared_ptr<chat::ChatTurnFollowUps> accounting_;
  // Weakly: the module owns the chat service, which owns these.
  std::weak_ptr<ChatModule> chat_;
};

}  // namespace

std::expected<std::shared_ptr<ChatModule>, domain::AppError> ChatModule::build(
    const platform::ModuleContext& context, Options options, std::shared_ptr<account::AccountModule> account,
    std::shared_ptr<agents::AgentRuntimeModule> agent_runtime) {
  // Held by a shared pointer from the start, since the follow-ups below take a weak pointer to the
  // module while it is still being filled.
  auto module = std::make_shared<ChatModule>(context.executor);
  module->agent_runtime = std::move(agent_runtime);
  const agents::AgentRuntimeModule& agents = *module->agent_runtime;
  module->native_drop = std::make_shared<chat::NativeFileDrop>(context.clock);
  module->chat_attachments = std::make_shared<chat::ChatAttachmentStore>(chat::ChatAttachmentStore::Options{
      .app_data = options.app_data, .clock = context.clock, .dropped = module->native_drop});
  // `build` does not wait for the sweep: it runs in the module's task set under this name.
  module->tasks.start(
      "chat_attachments.sweep",
      module->chat_attachments->sweep(context.blocking, stored_chat_mentions(options.persistence), std::nullopt));
  module->transcript_search = std::make_shared<persistence::TranscriptSearchService>();
  auto chat_folder = agents::ProviderWorkingDirectory::try_from_backend_path(options.chat_folder);
  if (!chat_folder) return std::unexpected(domain::AppError::startup(domain::StartupStage::ChatRuntime));
  // Made before the chat service, which receives it in its options.
  module->turn_follow_ups = std::make_shared<AgentTurnFollowUps>(
      options.first_follow_ups,
      std::make_shared<FinishedRunAccounting>([weak = std::weak_ptr<account::AccountModule>(
                                                   account)]() -> std::shared_ptr<account::AuthenticatedResources> {
        // Looked up afresh at each finished turn, so the bookkeeping goes to the resources the
        // account holds at that moment. If the account module is gone the result is null, and
        // FinishedRunAccounting then does nothing.
        auto held = weak.lock();
        return held ? held->authenticated_resources : nullptr;
      }),
      std::weak_ptr<ChatModule>(module));
  // `persistence` and `home` are passed without a move because the reflection worker and the Files
  // pane below read them again. `blocking` goes in as a bare address, so the context's pool has to
  // outlive the chat service's use of it.
  module->chat = std::make_shared<chat::ChatService>(chat::ChatService::Options{
      .persistence = options.persistence,
      .clock = context.clock,
      .attachments = module->chat_attachments,
      .provider_backend = options.provider_backend ? options.provider_backend : agents.provider_backend,
      .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(std::move(*chat_folder)),
      .workspace_folder_base = options.home,
      .reflection_enabled = true,
      .follow_ups = module->turn_follow_ups,
      .blocking = &context.blocking,
      .client_version = std::move(options.client_version),
      .grant_fence =
          options.grant_fence ? std::move(options.grant_fence) : std::make_shared<terminals::WorktreeGrantFence>()});
  module->chat->with_agent_minds(agents.agent_minds);
  module->agent_mail = std::make_shared<chat::AgentMail>(module->chat);
  // Without the engine programs every reflection pass is blocked.
  std::shared_ptr<agents::ReflectionProviderTransport> reflection_provider;
  // Reflection runs on the agent runtime's own backend even when `options.provider_backend`
  // replaces it for chat turns.
  if (module->chat->reflection_provider() == chat::ReflectionProvider::Native) {
    reflection_provider = std::make_shared<agents::NativeReflectionProvider>(agents.provider_backend, context.clock);
  } else {
    reflection_provider = std::make_shared<agents::UnavailableReflectionProvider>();
  }
  // Needs `agents.agent_tools` to be set, as it is dereferenced here without a check.
  module->agent_reflection = std::make_shared<agents::AgentReflectionWorker>(
      context.executor, agents::AgentReflectionWorkerOptions{.persistence = options.persistence,
                                                             .tool_executor = *agents.agent_tools,
                                                             .tool_lock = std::make_shared<core::AsyncMutex>(),
                                                             .provider = std::move(reflection_provider),
                                                             .clock = context.clock});
  // Sign-out and quit end reflection passes and title jobs together.
  module->chat->with_reflection_worker(module->agent_reflection);
  module->files = std::make_shared<files::FilesPane>(options.home);
  module->files_save_fence = std::make_shared<files::FilesSaveFence>();
  // The mail wakes start with the signed-in session's bootstrap.
  return module;
}

boost::asio::awaitable<void> ChatModule::discard_unsent_attachments(core::BlockingPool& blocking) const {
  if (!chat_attachments) co_return;
  auto clearing = chat_attachments->clear_pending(blocking);
  co_await std::move(clearing);
}

// The wake loop is asked to end after the wait for the turns, which kQuitTurnsBound limits to
// 2,000 ms.
boost::asio::awaitable<void> ChatModule::end_turns_and_wakes() const {
  if (chat) {
    auto stopping = chat::stop_turns_for_quit(chat, kQuitTurnsBound);
    co_await std::move(stopping);
  }
  if (agent_mail) {
    auto stopping = agent_mail->stop_message_wakes();
    co_await std::move(stopping);
  }
}

// A quit that goes through both StopMessageWakes and Last calls `stop_message_wakes` twice, so
// that call has to bear repetition.
boost::asio::awaitable<void> ChatModule::quit() const {
  if (agent_reflection) {
    auto stopping = agent_reflection->stop();
    co_await std::move(stopping);
  }
  if (agent_mail) {
    auto stopping = agent_mail->stop_message_wakes();
    co_await std::move(stopping);
  }
  if (chat) {
    auto stopping = chat->stop_tasks();
    co_await std::move(stopping);
  }
}

boost::asio::awaitable<void> ChatModule::cancel_account_work() const {
  // Presence and staged chat attachments join here as they are built.
  if (chat) {
    auto cancelling = chat->cancel_reflections();
    co_await std::move(cancelling);
    auto disposing = chat->dispose_acp_sessions();
    co_await std::move(disposing);
  }
}

// Meant for a built module, as the members are null before that. `turn_follow_ups` and
// `agent_runtime` are held by the module but not registered.
void ChatModule::register_states(platform::ModuleStates& states) const {
  states.add(agent_reflection);
  states.add(chat);
  states.add(agent_mail);
  states.add(native_drop);
  states.add(chat_attachments);
  states.add(transcript_search);
  states.add(files);
  states.add(files_save_fence);
}

boost::asio::awaitable<void> ChatModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::CancelWork) co_return;
  auto cancelling = cancel_account_work();
  co_await std::move(cancelling);
}

boost::asio::awaitable<void> ChatModule::quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const {
  using platform::QuitStage;
  // One call handles one stage, so the order of the steps is the caller's. The `&& chat` tests
  // make a stage without a chat service fall through: CancelChatReflections with a null `chat`
  // matches none of the later branches either, and the call ends with nothing done.
  if (stage == QuitStage::StopMessageWakes) {
    auto ending = end_turns_and_wakes();
    co_await std::move(ending);
  } else if (stage == QuitStage::CancelChatReflections && chat) {
    auto cancelling = chat->cancel_reflections();
    co_await std::move(cancelling);
  } else if (stage == QuitStage::DisposeProtocolSessions && chat) {
    auto disposing = chat->dispose_acp_sessions();
    co_await std::move(disposing);
  } else if (stage == QuitStage::DiscardUnsentAttachments) {
    auto discarding = discard_unsent_attachments(blocking);
    co_await std::move(discarding);
  } else if (stage == QuitStage::Last) {
    auto stopping = quit();
    co_await std::move(stopping);
  }
}

}  // namespace vz::chat_commands
