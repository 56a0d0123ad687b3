#pragma once

// The chat module, built in this order: the record of the latest native
// file drop and the staged chat attachments over it ("chat-attachments" in
// the data folder), with the start-up sweep of the snapshots no chat needs
// any more; the registry of the window's transcript searches; the chat
// service over the main database, running chats without a workspace in the
// chat folder (unusable: start-up fails with the stage "chat_runtime") and
// starting engine programs through the agent runtime's backend; Agent mail
// over the chat service (the send tool, the messaging switch and the wake
// loop); memory reflection after an Agent's successful turns, through
// the agent runtime's tool executor; and the Files pane's one registry,
// with the home folder workspace roots are judged against. A finished turn settles a routine's
// run receipt, schedules the reflection of an Agent's successful one, then
// leaves the account's bookkeeping.
//
// Its task set holds "chat_attachments.sweep". The mail wake loop starts
// when the signed-in session's bootstrap or snapshot says so. The quit's
// stages end the live turns and the mail wakes (`end_turns_and_wakes`), the
// reflections and the protocol sessions, run `discard_unsent_attachments`,
// and `quit` last; sign-out runs `cancel_account_work`.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/named_task_set.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::account {
struct AccountModule;
}
namespace vz::agents {
class AgentReflectionWorker;
struct AgentRuntimeModule;
class ProviderProcessBackend;
}  // namespace vz::agents
namespace vz::chat {
class AgentMail;
class ChatAttachmentStore;
class ChatService;
class ChatTurnFollowUps;
class NativeFileDrop;
}  // namespace vz::chat
namespace vz::files {
class FilesPane;
class FilesSaveFence;
}  // namespace vz::files
namespace vz::persistence {
class TranscriptSearchService;
}
namespace vz::terminals {
class WorktreeGrantFence;
}

namespace vz::chat_commands {

// How long the quit waits for the turns it stopped to store their ends.
inline constexpr std::chrono::milliseconds kQuitTurnsBound{2'000};

struct ChatModule final : platform::AppModule {
  explicit ChatModule(boost::asio::any_io_executor executor) : tasks(std::move(executor)) {}

  std::shared_ptr<chat::NativeFileDrop> native_drop;
  std::shared_ptr<chat::ChatAttachmentStore> chat_attachments;
  // The window's running transcript searches, by request id.
  std::shared_ptr<persistence::TranscriptSearchService> transcript_search;
  std::shared_ptr<chat::ChatService> chat;
  // What the chat service does once a turn has ended: settles a routine's
  // run receipt, schedules an Agent's reflection and leaves the account's
  // bookkeeping.
  std::shared_ptr<chat::ChatTurnFollowUps> turn_follow_ups;
  // Started with the module, stopped at quit.
  std::shared_ptr<chat::AgentMail> agent_mail;
  // Closed by sign-out and quit for the rest of the process.
  std::shared_ptr<agents::AgentReflectionWorker> agent_reflection;
  // Lives in memory only: its ids are forgotten at exit.
  std::shared_ptr<files::FilesPane> files;
  // One Files save at a time in the whole program, the companion link's
  // included.
  std::shared_ptr<files::FilesSaveFence> files_save_fence;
  // The lower modules it stands on.
  std::shared_ptr<agents::AgentRuntimeModule> agent_runtime;
  core::NamedTaskSet tasks;

  struct Options {
    persistence::PersistenceService persistence;
    std::filesystem::path app_data;
    // Where chats without a workspace run, and where workspace folders of
    // chats in a workspace are resolved.
    std::filesystem::path chat_folder;
    std::filesystem::path home;
    // The version protocol agents are told at their handshake.
    std::string client_version;
    // What starts the chat turns' programs; the agent runtime's backend when
    // none is given.
    std::shared_ptr<agents::ProviderProcessBackend> provider_backend = nullptr;
    // The program's grant fence (the worktrees module's); none: the chat
    // service's own.
    std::shared_ptr<terminals::WorktreeGrantFence> grant_fence = nullptr;
    // What a finished turn settles before the chats' own follow-ups (the
    // routines' run receipts); none: nothing.
    std::shared_ptr<chat::ChatTurnFollowUps> first_follow_ups = nullptr;
  };

  // Main thread, with the runtime running; file-system work in place.
  static std::expected<std::shared_ptr<ChatModule>, domain::AppError> build(
      const platform::ModuleContext& context, Options options, std::shared_ptr<account::AccountModule> account,
      std::shared_ptr<agents::AgentRuntimeModule> agent_runtime);

  // Chat attachments staged but never sent are not kept past this run.
  boost::asio::awaitable<void> discard_unsent_attachments(core::BlockingPool& blocking) const;
  // The quit's stop of the chats' work: every live turn is stopped, its
  // chat saying the quit stopped it, with up to kQuitTurnsBound for the
  // ends to be stored; then the mail wake loop ends.
  boost::asio::awaitable<void> end_turns_and_wakes() const;
  // The last quit step, as it may wait for engine programs to end: memory
  // reflection closes (its programs end, its passes settle), the mail wake
  // loop ends (at most 2 seconds, then aborted) with the Agent turns still
  // running, then the chat service's title jobs, run drivers and stop
  // follow-ups, with the programs of the runs they followed; a chat left
  // mid-turn is settled at its next load.
  boost::asio::awaitable<void> quit() const;
  // Sign-out: reflection passes end with the account and none starts
  // again; the agent programs protocol chats kept between turns end.
  boost::asio::awaitable<void> cancel_account_work() const;

  // The chat service, memory reflection, Agent mail, the file drops, the
  // staged attachments with their picker's gate, the transcript searches,
  // the Files pane with its save fence.
  void register_states(platform::ModuleStates& states) const override;
  // CancelWork: cancel_account_work.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  // StopMessageWakes: end_turns_and_wakes; CancelChatReflections and
  // DisposeProtocolSessions: the chat service's; DiscardUnsentAttachments:
  // discard_unsent_attachments; Last: quit.
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;
};

}  // namespace vz::chat_commands
