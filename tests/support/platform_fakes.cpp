#include "tests/support/platform_fakes.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz::testing {
namespace {

// How many events a session's channel may queue. Senders use try_send and do not wait, so a test
// can push output before a receiver has been taken.
constexpr std::size_t kFakeOutputCapacity = 4096;

// The reading end of a session's output. It shares ownership of the channel, so it can still be
// read after the session object is gone.
class ChannelReceiver final : public pty::TerminalOutputReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<core::Channel<pty::TerminalOutputEvent>> channel)
      : channel_(std::move(channel)) {}
  boost::asio::awaitable<std::optional<pty::TerminalOutputEvent>> recv() override {
    // This copy lives in the coroutine frame and keeps the channel alive while recv() is
    // suspended, even if the receiver is destroyed meanwhile.
    auto channel = channel_;
    co_return co_await channel->recv();
  }

 private:
  std::shared_ptr<core::Channel<pty::TerminalOutputEvent>> channel_;
};

std::string text_of(const core::Bytes& bytes) { return core::to_string(bytes); }

}  // namespace

// ---------------------------------------------------------------------------
FakeTerminalSession::FakeTerminalSession(core::Uuid id)
    : id_(id), output_(std::make_shared<core::Channel<pty::TerminalOutputEvent>>(kFakeOutputCapacity)) {}

// The sequence number is taken and the event sent under one lock, so numbers and channel order
// agree when several threads push.
void FakeTerminalSession::push_output(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  output_->try_send(
      pty::TerminalOutputEvent{next_sequence_++, pty::TerminalOutputEvent::Output{core::to_bytes(bytes)}});
}

void FakeTerminalSession::keep_screen(std::string screen) {
  std::lock_guard lock(mutex_);
  screen_ = std::move(screen);
}

// Sends the screen set by keep_screen() as an ordinary numbered output event, but with the second
// field of Output set to true, which push_output() leaves at its default. Returns false and sends
// nothing when no screen was kept or the session has exited.
bool FakeTerminalSession::redraw_screen() {
  std::lock_guard lock(mutex_);
  if (!screen_ || exited_) return false;
  output_->try_send(
      pty::TerminalOutputEvent{next_sequence_++, pty::TerminalOutputEvent::Output{core::to_bytes(*screen_), true}});
  return true;
}

// The first exit wins: later calls return early, so a session that finished by itself keeps its
// status when it is terminated afterwards. The Exited event is sent before the channel closes; the
// other way round there would be no open channel to carry the status.
void FakeTerminalSession::finish(pty::TerminalExitStatus status) {
  std::lock_guard lock(mutex_);
  if (exited_) return;
  exited_ = true;
  output_->try_send(pty::TerminalOutputEvent{next_sequence_++, pty::TerminalOutputEvent::Exited{std::move(status)}});
  output_->close();
}

std::vector<std::string> FakeTerminalSession::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::string> FakeTerminalSession::startup_writes() const {
  std::lock_guard lock(mutex_);
  return startup_writes_;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> FakeTerminalSession::resizes() const {
  std::lock_guard lock(mutex_);
  return resizes_;
}

bool FakeTerminalSession::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

bool FakeTerminalSession::process_exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

boost::asio::awaitable<std::expected<std::unique_ptr<pty::TerminalOutputReceiver>, core::PlatformError>>
FakeTerminalSession::take_output() {
  // Nothing is awaited while this lock is held, so the coroutine cannot resume on another thread
  // with the mutex still locked. The other methods here that lock for their whole body rely on the
  // same rule; keep it when adding a co_await.
  std::lock_guard lock(mutex_);
  // Output has a single consumer: the second call gets InvalidRequest, even if the first receiver
  // has been dropped. Taking it after the exit is still allowed.
  if (output_taken_) co_return std::unexpected(core::PlatformError::InvalidRequest);
  output_taken_ = true;
  co_return std::make_unique<ChannelReceiver>(output_);
}

// Input is refused once the session has exited, and refused bytes are not recorded. Each accepted
// call adds one entry, so a test sees how the input was split.
boost::asio::awaitable<pty::PlatformResult> FakeTerminalSession::write(core::Bytes bytes) {
  std::lock_guard lock(mutex_);
  if (exited_) co_return std::unexpected(core::PlatformError::Unavailable);
  writes_.push_back(text_of(bytes));
  co_return pty::PlatformResult{};
}

boost::asio::awaitable<pty::PlatformResult> FakeTerminalSession::write_startup(core::Bytes bytes) {
  std::lock_guard lock(mutex_);
  if (exited_) co_return std::unexpected(core::PlatformError::Unavailable);
  // Startup input goes into both lists: writes() keeps the order of the whole input, while
  // startup_writes() picks out this part.
  writes_.push_back(text_of(bytes));
  startup_writes_.push_back(text_of(bytes));
  co_return pty::PlatformResult{};
}

boost::asio::awaitable<pty::PlatformResult> FakeTerminalSession::resize(std::uint16_t columns, std::uint16_t rows) {
  std::lock_guard lock(mutex_);
  if (exited_) co_return std::unexpected(core::PlatformError::Unavailable);
  // Repeated sizes are kept, so a test can count redundant resizes.
  resizes_.emplace_back(columns, rows);
  co_return pty::PlatformResult{};
}

// Sets terminated() even when the process had already exited; finish() then leaves the earlier
// status in place.
boost::asio::awaitable<pty::PlatformResult> FakeTerminalSession::terminate_process_tree() {
  {
    // The lock ends with this block because finish() locks the same mutex.
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  finish(pty::TerminalExitStatus{std::nullopt, std::string("SIGTERM")});
  co_return pty::PlatformResult{};
}

// ---------------------------------------------------------------------------
std::vector<pty::TerminalLaunch> FakeTerminalBackend::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

std::vector<platform::AgentTerminalLaunch> FakeTerminalBackend::agent_launches() const {
  std::lock_guard lock(mutex_);
  return agent_launches_;
}

std::vector<std::shared_ptr<FakeTerminalSession>> FakeTerminalBackend::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

// The caller must hold mutex_: sessions_ is changed here without locking. The fake keeps a
// reference, so a test can reach the session through sessions() after the code under test has
// dropped it.
std::shared_ptr<FakeTerminalSession> FakeTerminalBackend::start() {
  auto session = std::make_shared<FakeTerminalSession>();
  sessions_.push_back(session);
  return session;
}

boost::asio::awaitable<platform::SessionResult> FakeTerminalBackend::spawn(pty::TerminalLaunch launch) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure is looked at, so launches() counts attempts and sessions()
  // successes: two spawns with `failure` set leave two launches and no session.
  launches_.push_back(std::move(launch));
  if (failure) co_return std::unexpected(*failure);
  co_return start();
}

boost::asio::awaitable<platform::SessionResult> FakeTerminalBackend::spawn_agent(platform::AgentTerminalLaunch launch) {
  // Without agent support the base class answers and nothing is recorded. This co_await comes
  // before the lock is taken.
  if (!supports_agents) co_return co_await TerminalBackend::spawn_agent(std::move(launch));
  std::lock_guard lock(mutex_);
  agent_launches_.push_back(std::move(launch));
  if (failure) co_return std::unexpected(*failure);
  co_return start();
}

// ---------------------------------------------------------------------------
FakePersistentTerminalBackend::FakePersistentTerminalBackend()
    : connections_(std::make_shared<core::Watch<std::optional<std::uint64_t>>>(std::nullopt)) {}

// Null for an id that was not spawned here or that kill_all() has ended. A session that merely
// exited is still found.
std::shared_ptr<FakeTerminalSession> FakePersistentTerminalBackend::session(core::Uuid id) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(id);
  return it == held_.end() ? nullptr : it->second.session;
}

void FakePersistentTerminalBackend::hand_back(core::Uuid id, platform::HandbackReport report) {
  std::lock_guard lock(mutex_);
  // The watch is the one given out by spawn_with_fallback() and attach(), so their holders see the
  // report. An id that is not held is ignored.
  if (auto it = held_.find(id); it != held_.end()) it->second.handback->set(std::move(report));
}

// Hooks pile up in order until take_retained_hooks() collects them; for an id that is not held the
// hook is dropped.
void FakePersistentTerminalBackend::retain_hook(core::Uuid id, pty::RetainedHook hook) {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(id); it != held_.end()) it->second.hooks.push_back(std::move(hook));
}

// Kept apart from the held sessions, so a screen can be set for an id that was never spawned, and
// it outlasts kill_all().
void FakePersistentTerminalBackend::set_unclean_screen(core::Uuid id, core::Bytes screen) {
  std::lock_guard lock(mutex_);
  unclean_screens_[id] = std::move(screen);
}

// The replay that attach() returns for this id. It may be set before the session is spawned.
void FakePersistentTerminalBackend::set_screen(core::Uuid id, core::Bytes screen) {
  std::lock_guard lock(mutex_);
  screens_[id] = std::move(screen);
}

// Publishes through the watch that connections() hands out; disconnect() sets it back to no
// generation. mutex_ is not needed, as the pointer itself is set once in the constructor.
void FakePersistentTerminalBackend::connect(std::uint64_t generation) { connections_->set(generation); }

void FakePersistentTerminalBackend::disconnect() { connections_->set(std::nullopt); }

std::vector<pty::CreateArgs> FakePersistentTerminalBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<core::Uuid> FakePersistentTerminalBackend::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

int FakePersistentTerminalBackend::detach_all_calls() const {
  std::lock_guard lock(mutex_);
  return detach_all_calls_;
}

int FakePersistentTerminalBackend::list_calls() const {
  std::lock_guard lock(mutex_);
  return list_calls_;
}

std::shared_ptr<platform::HookRelayHandler> FakePersistentTerminalBackend::hook_relay() const {
  std::lock_guard lock(mutex_);
  return hook_relay_;
}

boost::asio::awaitable<std::expected<platform::PersistentSpawn, core::PlatformError>>
FakePersistentTerminalBackend::spawn_with_fallback(pty::CreateArgs request) {
  std::lock_guard lock(mutex_);
  // Refused requests are recorded too, both the scripted failures and the duplicates below.
  requests_.push_back(request);
  if (spawn_failure) co_return std::unexpected(*spawn_failure);
  // Like the host: a second create under a live id may mean the session exists.
  if (held_.contains(request.session_id)) co_return std::unexpected(core::PlatformError::OperationFailed);
  Held held{
      .request = request,
      .session = std::make_shared<FakeTerminalSession>(request.session_id),
      .handback = std::make_shared<core::Watch<std::optional<platform::HandbackReport>>>(std::nullopt),
      .hooks = {},
  };
  // Built before `held` is moved into the map, since the move would leave its pointers empty. The
  // caller and the map then share one session and one handback watch.
  platform::PersistentSpawn spawned{held.session, held.handback};
  held_.emplace(request.session_id, std::move(held));
  co_return spawned;
}

// Has three outcomes: an error when `attach_failure` is set, an empty optional when the id is not
// held, and otherwise the attachment. An exited session can still be attached to and reports alive
// as false.
boost::asio::awaitable<std::expected<std::optional<platform::PersistentAttach>, core::PlatformError>>
FakePersistentTerminalBackend::attach(core::Uuid session) {
  std::lock_guard lock(mutex_);
  if (attach_failure) co_return std::unexpected(*attach_failure);
  auto it = held_.find(session);
  if (it == held_.end()) co_return std::optional<platform::PersistentAttach>();
  const Held& held = it->second;
  auto screen = screens_.find(session);
  // The size is the one asked for at creation; later resizes of the session do not show here.
  // Without set_screen() the replay is empty.
  co_return platform::PersistentAttach{
      .owner_tag = held.request.owner_tag,
      .replay = screen != screens_.end() ? screen->second : core::Bytes{},
      .session = held.session,
      .handback = held.handback,
      .columns = held.request.launch.columns,
      .rows = held.request.launch.rows,
      .alive = !held.session->process_exited(),
  };
}

boost::asio::awaitable<void> FakePersistentTerminalBackend::release(core::Uuid session) {
  std::lock_guard lock(mutex_);
  // Only noted for released(): the session stays held, so it can still be attached to and its id
  // cannot be spawned again.
  released_.push_back(session);
  co_return;
}

boost::asio::awaitable<std::expected<std::vector<pty::SessionInfo>, core::PlatformError>>
FakePersistentTerminalBackend::list() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so list_calls() includes calls that failed.
  ++list_calls_;
  if (list_failure) co_return std::unexpected(*list_failure);
  std::vector<pty::SessionInfo> sessions;
  for (const auto& [id, held] : held_) {
    // `alive` and `handed_back` follow the live session and its watch. The exit status, sequence
    // number and subscriber count are fixed values, so `exit` stays empty even for a session that
    // has ended.
    sessions.push_back(pty::SessionInfo{
        .session_id = id,
        .owner_tag = held.request.owner_tag,
        .alive = !held.session->process_exited(),
        .exit = std::nullopt,
        .cols = held.request.launch.columns,
        .rows = held.request.launch.rows,
        .cwd = held.request.launch.working_directory,
        .seq = 0,
        .handed_back = held.handback->get().has_value(),
        .subscribers = 1,
    });
  }
  co_return sessions;
}

// Ends the held sessions and forgets them, after which their ids can be spawned again. A session
// that had already exited keeps its own status, because finish() ignores a second exit.
boost::asio::awaitable<pty::PlatformResult> FakePersistentTerminalBackend::kill_all() {
  std::map<core::Uuid, Held> ended;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the sessions are finished without the backend's lock; each finish()
    // takes the session's own mutex.
    ended.swap(held_);
  }
  for (auto& [id, held] : ended) held.session->finish(pty::TerminalExitStatus{std::nullopt, std::string("SIGKILL")});
  co_return pty::PlatformResult{};
}

// Only counted; sessions stay held and keep running.
boost::asio::awaitable<pty::PlatformResult> FakePersistentTerminalBackend::detach_all() {
  std::lock_guard lock(mutex_);
  ++detach_all_calls_;
  co_return pty::PlatformResult{};
}

boost::asio::awaitable<std::optional<std::uint16_t>> FakePersistentTerminalBackend::hook_port() { co_return port; }

boost::asio::awaitable<std::vector<pty::RetainedHook>> FakePersistentTerminalBackend::take_retained_hooks(
    core::Uuid session) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(session);
  if (it == held_.end()) co_return std::vector<pty::RetainedHook>{};
  // Hands over the list and leaves an empty one, so each hook is delivered once and a second call
  // gets nothing until another is retained.
  co_return std::exchange(it->second.hooks, {});
}

// Reading does not use the screen up: repeated calls return the same bytes.
boost::asio::awaitable<std::optional<core::Bytes>> FakePersistentTerminalBackend::unclean_screen(core::Uuid session) {
  std::lock_guard lock(mutex_);
  auto it = unclean_screens_.find(session);
  if (it == unclean_screens_.end()) co_return std::nullopt;
  co_return it->second;
}

void FakePersistentTerminalBackend::install_hook_relay(std::shared_ptr<platform::HookRelayHandler> handler) {
  std::lock_guard lock(mutex_);
  // The first handler stays; later installs are ignored.
  if (!hook_relay_) hook_relay_ = std::move(handler);
}

platform::HostConnectionWatch FakePersistentTerminalBackend::connections() { return connections_; }

// ---------------------------------------------------------------------------
std::vector<platform::WslLaunch> FakeWslBackend::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> FakeWslBackend::distributions() {
  // An unset `installed` means WSL is unavailable, whereas an empty list is a successful answer
  // with no distributions.
  if (!installed) co_return std::unexpected(core::PlatformError::Unavailable);
  co_return *installed;
}

boost::asio::awaitable<platform::SessionResult> FakeWslBackend::launch(platform::WslLaunch launch) {
  std::lock_guard lock(mutex_);
  // Looked up before `launch` is moved into the record, because the name is needed for the search.
  // Launches of unknown distributions are recorded as well, then refused.
  bool known = installed && std::ranges::find(*installed, launch.distribution) != installed->end();
  launches_.push_back(std::move(launch));
  if (!known) co_return std::unexpected(core::PlatformError::Unavailable);
  co_return std::make_shared<FakeTerminalSession>();
}

std::expected<std::vector<platform::ShellDescriptor>, core::PlatformError> FakeShellDiscovery::native_shells() const {
  // An empty list is reported as an error, not as a success without shells.
  if (shells_.empty()) return std::unexpected(core::PlatformError::Unavailable);
  return shells_;
}

// ---------------------------------------------------------------------------
std::optional<std::string> FakeCredentialVault::peek(platform::CredentialItem item) const {
  // Reads the stored item directly: no call is counted and no scripted answer is used up.
  std::lock_guard lock(mutex_);
  auto it = items_.find(item);
  if (it == items_.end()) return std::nullopt;
  return core::to_string(it->second);
}

// Fills the vault behind the code under test, so store_calls() does not change.
void FakeCredentialVault::put(platform::CredentialItem item, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  items_[item] = core::to_bytes(bytes);
}

int FakeCredentialVault::store_calls() const {
  std::lock_guard lock(mutex_);
  return store_calls_;
}

int FakeCredentialVault::retrieve_calls() const {
  std::lock_guard lock(mutex_);
  return retrieve_calls_;
}

// Queues the answer for one later operation, in order. An empty optional is a scripted success:
// after fail_next(Unavailable) and fail_next(std::nullopt), the first operation fails, the second
// succeeds and the third falls back to `failure`.
void FakeCredentialVault::fail_next(std::optional<core::PlatformError> answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(answer);
}

// Makes one more operation wait until release(). Store, retrieve and remove draw on the same
// count, whichever comes first.
void FakeCredentialVault::hang_next() {
  std::lock_guard lock(mutex_);
  ++hangs_due_;
}

// Wakes the operations that hang now and tells whether there were any. Hangs that are due but not
// yet reached stay due, so a later operation will still wait.
bool FakeCredentialVault::release() {
  std::vector<std::shared_ptr<boost::asio::steady_timer>> hanging;
  {
    std::lock_guard lock(mutex_);
    hanging.swap(hanging_);
  }
  // A timer must not be used from two threads at once, so the cancel runs on its own executor.
  // Where that executor runs one handler at a time, the cancel also queues behind a coroutine that
  // has listed its timer but not yet begun to wait; a direct cancel would find nothing to cancel.
  // The captured copy keeps the timer alive until then.
  for (auto& timer : hanging) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  return !hanging.empty();
}

int FakeCredentialVault::hanging() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(hanging_.size());
}

// Decides how one vault operation ends: it hangs first if a hang is due, then takes the next
// scripted answer, and otherwise uses the standing `failure`. An empty result means success.
boost::asio::awaitable<std::optional<core::PlatformError>> FakeCredentialVault::next_answer() {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<boost::asio::steady_timer> hang;
  {
    std::lock_guard lock(mutex_);
    if (hangs_due_ > 0) {
      --hangs_due_;
      // This expiry never comes by itself, so only the cancel from release() ends the wait.
      hang = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
      hanging_.push_back(hang);
    }
  }
  if (hang) {
    // as_tuple turns the cancelled wait into a returned error code. With plain use_awaitable it
    // would throw and the operation would not reach its answer.
    auto waiting = hang->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(waiting);
  }
  // Locked again only after the wait, so the script is read late: an answer queued while the
  // operation hangs still applies to it.
  std::lock_guard lock(mutex_);
  if (!script_.empty()) {
    const std::optional<core::PlatformError> answer = script_.front();
    script_.pop_front();
    co_return answer;
  }
  co_return failure;
}

boost::asio::awaitable<platform::VaultResult> FakeCredentialVault::store(platform::CredentialItem item,
                                                                         platform::SecretBytes secret) {
  platform::SecretBytes taken = std::move(secret);  // wiped when this body ends, on every path
  {
    std::lock_guard lock(mutex_);
    // Counted before the answer is awaited, so a test can see a call that is still hanging. The
    // block drops the lock before next_answer() takes it.
    ++store_calls_;
  }
  auto answering = next_answer();
  const std::optional<core::PlatformError> answer = co_await std::move(answering);
  if (answer) co_return std::unexpected(*answer);
  std::lock_guard lock(mutex_);
  // Reached only on success; a failed store leaves the earlier item in place.
  items_[item] = core::Bytes(taken.view().begin(), taken.view().end());
  co_return platform::VaultResult{};
}

boost::asio::awaitable<std::expected<std::optional<platform::SecretBytes>, core::PlatformError>>
FakeCredentialVault::retrieve(platform::CredentialItem item) {
  {
    std::lock_guard lock(mutex_);
    ++retrieve_calls_;
  }
  auto answering = next_answer();
  const std::optional<core::PlatformError> answer = co_await std::move(answering);
  if (answer) co_return std::unexpected(*answer);
  std::lock_guard lock(mutex_);
  auto it = items_.find(item);
  // A missing item is a success with an empty optional, distinct from a vault error.
  if (it == items_.end()) co_return std::optional<platform::SecretBytes>{};
  co_return std::optional<platform::SecretBytes>(platform::SecretBytes(it->second));
}

boost::asio::awaitable<platform::VaultResult> FakeCredentialVault::remove(platform::CredentialItem item) {
  auto answering = next_answer();
  const std::optional<core::PlatformError> answer = co_await std::move(answering);
  if (answer) co_return std::unexpected(*answer);
  std::lock_guard lock(mutex_);
  // Removing an item that is not there succeeds too. Removals have no call counter.
  items_.erase(item);
  co_return platform::VaultResult{};
}

// ---------------------------------------------------------------------------
std::vector<std::pair<std::string, std::uint16_t>> FakeHookRelayHandler::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

boost::asio::awaitable<void> FakeHookRelayHandler::handle(core::Bytes request, std::uint16_t port,
                                                          platform::HookReply reply) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply is set, so whoever wakes on the reply already finds the request in
    // received().
    received_.emplace_back(core::to_string(request), port);
  }
  reply->set(core::to_bytes(response));
  co_return;
}

// ---------------------------------------------------------------------------
std::vector<std::string> FakeBrowserIntegration::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns a copy, so the test can fire events without holding the lock. A surface that was never
// opened gives a default-constructed handler.
platform::BrowserEventHandler FakeBrowserIntegration::handler(const core::Uuid& surface) const {
  std::lock_guard lock(mutex_);
  auto found = handlers_.find(surface);
  return found == handlers_.end() ? platform::BrowserEventHandler{} : found->second;
}

// The common path of the browser operations: logs the call as one line of text and picks its
// result. `on_call` decides when set, then `failure`, and otherwise the call succeeds.
platform::BrowserResult FakeBrowserIntegration::record(std::string call) {
  std::function<platform::BrowserResult(const std::string&)> answer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // Copied so that it runs without the lock; a callback that uses calls() or handler() would
    // otherwise lock the mutex a second time.
    answer = on_call;
  }
  if (answer) return answer(call);
  if (failure) return std::unexpected(*failure);
  return {};
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::open_isolated(
    platform::MainWindowHandle, platform::BrowserOpenRequest request, platform::BrowserEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the call is recorded, so `on_call` can already fetch it. Opening the same
    // surface again replaces it, and a failed open still leaves it stored.
    handlers_[request.surface_id] = std::move(handler);
  }
  co_return record("open " + request.surface_id.to_string() + " " + std::string(request.url.buffer()));
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::load_url(platform::MainWindowHandle,
                                                                                 core::Uuid surface,
                                                                                 boost::urls::url url) {
  co_return record("load " + surface.to_string() + " " + std::string(url.buffer()));
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::stop(platform::MainWindowHandle,
                                                                             core::Uuid surface) {
  co_return record("stop " + surface.to_string());
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::reload(platform::MainWindowHandle,
                                                                               core::Uuid surface) {
  co_return record("reload " + surface.to_string());
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::set_bounds(
    platform::MainWindowHandle, core::Uuid surface, platform::BrowserSurfaceBounds bounds) {
  // The numbers follow the id as x, y, width and height, separated by single spaces.
  co_return record("bounds " + surface.to_string() + " " + std::to_string(bounds.x) + " " + std::to_string(bounds.y) +
                   " " + std::to_string(bounds.width) + " " + std::to_string(bounds.height));
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::set_visible(platform::MainWindowHandle,
                                                                                    core::Uuid surface, bool visible) {
  // The last field is 1 for shown and 0 for hidden, as in "visible <id> 1".
  co_return record("visible " + surface.to_string() + (visible ? " 1" : " 0"));
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::close(platform::MainWindowHandle,
                                                                              core::Uuid surface) {
  // The surface's handler is kept, so a test can still send it events after the close.
  co_return record("close " + surface.to_string());
}

boost::asio::awaitable<platform::BrowserResult> FakeBrowserIntegration::set_design_mode(platform::MainWindowHandle,
                                                                                        core::Uuid surface,
                                                                                        bool enabled) {
  co_return record("design " + surface.to_string() + (enabled ? " 1" : " 0"));
}

bool FakeMainWindow::hide() {
  ++hides;
  return true;
}

bool FakeMainWindow::destroy() {
  ++destroys;
  return true;
}

// Run calls the task on the caller's own thread before returning, so the caller must not hold a
// lock the task needs. Refuse reports that the task was not accepted. Drop reports success but
// never runs it, like a window that goes away with tasks still queued.
bool FakeMainWindow::post_to_main_thread(std::function<void()> task) {
  switch (posting.load()) {
    case Posting::Run:
      task();
      return true;
    case Posting::Refuse:
      return false;
    case Posting::Drop:
      return true;
  }
  // Reached only if `posting` holds none of the three values above.
  return false;
}

platform::MainWindowHandle FakeBrowserWindows::webview_window(std::string_view webview_label) {
  auto found = by_webview.find(webview_label);
  // An unknown label gives a null handle, as for a webview without a window.
  return found == by_webview.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------
std::vector<platform::SystemNotificationRequest> FakeSystemNotifications::scheduled() const {
  std::lock_guard lock(mutex_);
  return scheduled_;
}

std::vector<std::string> FakeSystemNotifications::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

boost::asio::awaitable<std::expected<platform::NotificationAuthorization, core::PlatformError>>
FakeSystemNotifications::refresh() {
  // While disconnected the service itself is unavailable, which is an error and not an
  // authorization state.
  if (!connected.load()) co_return std::unexpected(core::PlatformError::Unavailable);
  co_return state.load();
}

// Answers from the current `state` without changing it: Authorized and Provisional give true,
// other states give false as a normal result.
boost::asio::awaitable<std::expected<bool, core::PlatformError>> FakeSystemNotifications::request_authorization() {
  if (!connected.load()) co_return std::unexpected(core::PlatformError::Unavailable);
  const platform::NotificationAuthorization now = state.load();
  co_return now == platform::NotificationAuthorization::Authorized ||
      now == platform::NotificationAuthorization::Provisional;
}

boost::asio::awaitable<std::expected<void, core::PlatformError>> FakeSystemNotifications::schedule(
    platform::SystemNotificationRequest notification) {
  std::lock_guard lock(mutex_);
  // A refused notification is not recorded, so scheduled() lists only accepted ones. `connected`
  // plays no part here.
  if (schedule_failure) co_return std::unexpected(*schedule_failure);
  scheduled_.push_back(std::move(notification));
  co_return std::expected<void, core::PlatformError>{};
}

void FakeSystemNotifications::remove(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  // Only logs the ids, repeats included; the entries in scheduled() stay.
  for (auto& id : ids) removed_.push_back(std::move(id));
}

bool FakeSystemNotifications::open_system_settings() {
  ++settings_opened_;
  return true;
}

}  // namespace vz::testing
