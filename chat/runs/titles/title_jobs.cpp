// The title jobs of new general chats: scheduling, the title run itself
// (in a private "vzen-chat-title-XXXXXX" folder, within 30 seconds, its
// output read by the rules of title_reader.hpp), the apply under the thread
// lock, and cancellation.

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "agents/process/program_run.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/runs/titles/chat_titles.hpp"
#include "chat/runs/titles/title_jobs.hpp"
#include "chat/runs/titles/title_reader.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "domain/chat/chat_title.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::ChatApplicationError;

// The job's private folder, removed with everything in it however the
// attempt ends.
class TitleFolder {
 public:
  static std::optional<TitleFolder> create() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return std::nullopt;
    std::string pattern = (base / "vzen-chat-title-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return TitleFolder(fs::path(pattern));
  }
  TitleFolder(TitleFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  TitleFolder& operator=(TitleFolder&&) = delete;
  TitleFolder(const TitleFolder&) = delete;
  ~TitleFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TitleFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// One attempt: a title, or nothing on any failure. The program's handle is
// released (ending a program still running) before the folder goes.
asio::awaitable<std::optional<std::string>> generate_title(const TitleJobSpec& spec, const core::Clock& clock) {
  std::optional<TitleFolder> folder = TitleFolder::create();
  if (!folder) co_return std::nullopt;
  auto working = agents::ProviderWorkingDirectory::try_from_backend_path(folder->path());
  if (!working) co_return std::nullopt;
  std::optional<TitleLaunch> launch = title_launch(spec.engine, spec.model, std::move(*working), spec.seed);
  if (!launch) co_return std::nullopt;

  // The program's life ends with its exit; it is released unread when the
  // job gives up.
  auto running = agents::run_program(
      spec.backend,
      {.start = {.purpose = agents::ProgramPurpose::Title, .engine = spec.engine, .id = spec.job_id},
       .launch = std::move(launch->launch)},
      clock);
  auto run = co_await std::move(running);
  if (!run) co_return std::nullopt;
  const std::shared_ptr<agents::LifeBoundProcess> process = run->process;
  agents::ProviderOutputReceiver& output = run->output;
  if (!co_await process->write_stdin_chunk(std::move(launch->prompt))) co_return std::nullopt;
  (void)co_await process->close_stdin();

  TitleReader reader(spec.engine);
  for (;;) {
    std::optional<agents::ProviderOutputEvent> event = co_await output.recv();
    const TitleReading reading = event ? reader.take(*event, clock.now_unix_ms()) : reader.closed();
    if (std::holds_alternative<TitleReading::More>(reading.value)) continue;
    const auto* exited = std::get_if<TitleReading::Exited>(&reading.value);
    if (!exited) co_return std::nullopt;
    run->exited(exited->code);
    co_return exited->title;
  }
}

// The first user item of the thread, when it is the only one.
const domain::ChatItem* only_user_item(const domain::ChatThread& thread) {
  const domain::ChatItem* found = nullptr;
  for (const domain::ChatItem& item : thread.items) {
    if (item.kind != domain::ChatItemKind::User) continue;
    if (found) return nullptr;
    found = &item;
  }
  return found;
}

}  // namespace

void schedule_title(const std::shared_ptr<ChatService>& service, const boost::asio::any_io_executor& executor,
                    const domain::ChatThread& thread) {
  if (thread.profile_id || thread.routine_id) return;
  if (!thread.title_origin || *thread.title_origin != domain::ChatTitleOrigin::Fallback) return;
  if (thread.provider != domain::AgentEngine::ClaudeCode && thread.provider != domain::AgentEngine::Codex) return;
  const domain::ChatItem* first = only_user_item(thread);
  if (!first) return;
  std::string seed = domain::title_seed(first->text);
  if (seed.empty()) return;
  if (!service->provider_backend()) return;

  TitleJobSpec spec{.thread_id = thread.id,
                    .job_id = core::Uuid::v4(),
                    .seed = std::move(seed),
                    .first_prompt = first->text,
                    .model = thread.model,
                    .engine = thread.provider,
                    .backend = service->provider_backend(),
                    .applying = std::make_shared<std::atomic<bool>>(false)};
  const core::Uuid job_id = spec.job_id;
  std::shared_ptr<std::atomic<bool>> applying = spec.applying;
  // The task starts on a strand of its own once the table's lock is let
  // go, so its entry is in place by then.
  (void)service->admit_title_job(thread.id, job_id, std::move(applying), [&] {
    return core::spawn(executor, run_title_job(service, std::move(spec)),
                       core::SpawnOptions{.name = "chat.title_job", .on_failure = {}});
  });
}

boost::asio::awaitable<void> run_title_job(std::shared_ptr<ChatService> service, TitleJobSpec spec) {
  struct Forget {
    ChatService& service;
    core::Uuid thread_id;
    core::Uuid job_id;
    ~Forget() { service.forget_title_job(thread_id, job_id); }
  } forget{*service, spec.thread_id, spec.job_id};

  const core::Clock& clock = service->clock();
  auto generating = generate_title(spec, clock);
  std::optional<std::optional<std::string>> title =
      co_await core::with_timeout<std::optional<std::string>>(clock, kTitleDeadline, std::move(generating));
  if (!title || !*title) co_return;
  spec.applying->store(true);
  auto applying = apply_title_result(*service, spec.thread_id, spec.job_id, std::move(**title), spec.first_prompt);
  auto applied = co_await std::move(applying);
  if (!applied) core::log_debug("chat.title_apply_failed", {{"thread_id", spec.thread_id.to_string()}});
}

boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> apply_title_result(
    ChatService& service, core::Uuid thread_id, core::Uuid job_id, std::string title, std::string first_prompt) {
  using Result = std::expected<void, domain::ChatApplicationError>;
  // The thread lock: a rename, archive or deletion that cancels the job
  // waits for this apply, or cancels it before it looks.
  auto thread_guard = co_await service.thread_lock().lock();
  if (!service.title_job_current(thread_id, job_id)) co_return Result{};
  if (scan_sensitive_markers(title, 0)) co_return Result{};

  if (std::shared_ptr<ActiveChatRun> run = co_await service.active_run_for_thread(thread_id)) {
    auto state = co_await run->state.lock();
    domain::ChatThread updated = state->thread;
    if (!updated.apply_generated_title(title, first_prompt)) co_return Result{};
    auto titled = std::make_shared<const domain::ChatThread>(updated);
    auto writing = service.store_running_thread(thread_id, state->stored_base, std::move(titled));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(chat_error(std::move(written.error())));
    if (!*written) co_return std::unexpected(chat_conflict());
    // The stored thread is the run's base from here on, whatever fails
    // next: its next store must not conflict with this one.
    state->stored_base = std::move(**written);
    state->unstored_changes = false;
    state->thread = std::move(updated);
    state->revision.reset();
    auto revision = thread_revision(state->thread);
    if (!revision) co_return std::unexpected(std::move(revision.error()));
    state->revision = std::move(*revision);
    if (auto invalidated = state->invalidate_incremental_history(); !invalidated) {
      co_return std::unexpected(chat_error(std::move(invalidated.error())));
    }
    co_return Result{};
  }

  auto loading = service.load_persisted_general(thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  domain::ChatThread updated = *loaded;
  if (!updated.apply_generated_title(title, first_prompt)) co_return Result{};
  auto storing = service.persist_cas(thread_id, std::move(*loaded), std::move(updated));
  co_return co_await std::move(storing);
}

}  // namespace vz::chat
