#pragma once

// In-memory implementations of the platform contracts for tests of the
// services above them. Each fake records what it was asked and answers from
// what the test set up; none touches the operating system. All of them are
// safe to call from several threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "libs/core/async/channel.hpp"
#include "platform/contracts.hpp"

namespace vz::testing {

// A terminal session whose output the test writes and whose input the test
// reads back.
class FakeTerminalSession final : public pty::TerminalSession {
 public:
  explicit FakeTerminalSession(core::Uuid id = core::Uuid::v4());

  // Test side: output the consumer of take_output() receives, then the end.
  void push_output(std::string_view bytes);
  void finish(pty::TerminalExitStatus status);
  // A screen the session keeps, as a terminal host does: redraw_screen()
  // then sends it as output. Without one it keeps none.
  void keep_screen(std::string screen);

  std::vector<std::string> writes() const;          // write() and write_startup() alike
  std::vector<std::string> startup_writes() const;  // write_startup() only
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes() const;
  bool terminated() const;

  core::Uuid id() const override { return id_; }
  bool process_exited() const override;
  boost::asio::awaitable<std::expected<std::unique_ptr<pty::TerminalOutputReceiver>, core::PlatformError>> take_output()
      override;
  boost::asio::awaitable<pty::PlatformResult> write(core::Bytes bytes) override;
  boost::asio::awaitable<pty::PlatformResult> write_startup(core::Bytes bytes) override;
  boost::asio::awaitable<pty::PlatformResult> resize(std::uint16_t columns, std::uint16_t rows) override;
  bool redraw_screen() override;
  boost::asio::awaitable<pty::PlatformResult> terminate_process_tree() override;

 private:
  core::Uuid id_;
  std::optional<std::string> screen_;
  std::shared_ptr<core::Channel<pty::TerminalOutputEvent>> output_;
  mutable std::mutex mutex_;
  std::uint64_t next_sequence_ = 0;
  bool output_taken_ = false;
  bool exited_ = false;
  bool terminated_ = false;
  std::vector<std::string> writes_;
  std::vector<std::string> startup_writes_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes_;
};

// Starts FakeTerminalSessions, or fails with `failure` when it is set.
class FakeTerminalBackend final : public platform::TerminalBackend {
 public:
  // When false, spawn_agent keeps the contract's default (Unavailable).
  bool supports_agents = true;
  std::optional<core::PlatformError> failure;

  std::vector<pty::TerminalLaunch> launches() const;
  std::vector<platform::AgentTerminalLaunch> agent_launches() const;
  std::vector<std::shared_ptr<FakeTerminalSession>> sessions() const;

  boost::asio::awaitable<platform::SessionResult> spawn(pty::TerminalLaunch launch) override;
  boost::asio::awaitable<platform::SessionResult> spawn_agent(platform::AgentTerminalLaunch launch) override;

 private:
  std::shared_ptr<FakeTerminalSession> start();

  mutable std::mutex mutex_;
  std::vector<pty::TerminalLaunch> launches_;
  std::vector<platform::AgentTerminalLaunch> agent_launches_;
  std::vector<std::shared_ptr<FakeTerminalSession>> sessions_;
};

// A terminal host in memory: sessions survive release and detach_all until
// kill_all, and attach finds them again.
class FakePersistentTerminalBackend final : public platform::PersistentTerminalBackend {
 public:
  FakePersistentTerminalBackend();

  std::optional<core::PlatformError> spawn_failure;
  std::optional<core::PlatformError> attach_failure;
  std::optional<core::PlatformError> list_failure;  // every list fails with it
  std::optional<std::uint16_t> port = 40123;

  // Test side.
  std::shared_ptr<FakeTerminalSession> session(core::Uuid id) const;
  void hand_back(core::Uuid id, platform::HandbackReport report);
  void retain_hook(core::Uuid id, pty::RetainedHook hook);
  void set_unclean_screen(core::Uuid id, core::Bytes screen);
  // The screen an attach gives as its replay.
  void set_screen(core::Uuid id, core::Bytes screen);
  void connect(std::uint64_t generation);
  void disconnect();
  std::vector<pty::CreateArgs> requests() const;
  std::vector<core::Uuid> released() const;
  int detach_all_calls() const;
  int list_calls() const;
  std::shared_ptr<platform::HookRelayHandler> hook_relay() const;

  boost::asio::awaitable<std::expected<platform::PersistentSpawn, core::PlatformError>> spawn_with_fallback(
      pty::CreateArgs request) override;
  boost::asio::awaitable<std::expected<std::optional<platform::PersistentAttach>, core::PlatformError>> attach(
      core::Uuid session) override;
  boost::asio::awaitable<void> release(core::Uuid session) override;
  boost::asio::awaitable<std::expected<std::vector<pty::SessionInfo>, core::PlatformError>> list() override;
  boost::asio::awaitable<pty::PlatformResult> kill_all() override;
  boost::asio::awaitable<pty::PlatformResult> detach_all() override;
  boost::asio::awaitable<std::optional<std::uint16_t>> hook_port() override;
  boost::asio::awaitable<std::vector<pty::RetainedHook>> take_retained_hooks(core::Uuid session) override;
  boost::asio::awaitable<std::optional<core::Bytes>> unclean_screen(core::Uuid session) override;
  void install_hook_relay(std::shared_ptr<platform::HookRelayHandler> handler) override;
  platform::HostConnectionWatch connections() override;

 private:
  struct Held {
    pty::CreateArgs request;
    std::shared_ptr<FakeTerminalSession> session;
    platform::HandbackWatch handback;
    std::vector<pty::RetainedHook> hooks;
  };

  mutable std::mutex mutex_;
  std::map<core::Uuid, Held> held_;
  std::map<core::Uuid, core::Bytes> unclean_screens_;
  std::map<core::Uuid, core::Bytes> screens_;
  std::vector<pty::CreateArgs> requests_;
  std::vector<core::Uuid> released_;
  int detach_all_calls_ = 0;
  int list_calls_ = 0;
  std::shared_ptr<platform::HookRelayHandler> hook_relay_;
  platform::HostConnectionWatch connections_;
};

// WSL as this platform has it by default (nothing), or with distributions
// the test names.
class FakeWslBackend final : public platform::WslBackend {
 public:
  std::optional<std::vector<std::string>> installed;  // nullopt: Unavailable
  std::vector<platform::WslLaunch> launches() const;

  boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> distributions() override;
  boost::asio::awaitable<platform::SessionResult> launch(platform::WslLaunch launch) override;

 private:
  mutable std::mutex mutex_;
  std::vector<platform::WslLaunch> launches_;
};

class FakeShellDiscovery final : public platform::ShellDiscovery {
 public:
  explicit FakeShellDiscovery(std::vector<platform::ShellDescriptor> shells) : shells_(std::move(shells)) {}

  std::expected<std::vector<platform::ShellDescriptor>, core::PlatformError> native_shells() const override;

 private:
  std::vector<platform::ShellDescriptor> shells_;
};

// Items in memory. With `failure` set every operation fails with it (the
// secret of a failed store is still wiped, as the contract requires).
// Scripted answers come first: each operation takes the oldest one queued
// by `fail_next` (a failure, or nullopt for the plain answer). After
// `hang_next`, the next operation waits until `release` (a vault whose
// prompt stays open), on the executor that awaited it.
class FakeCredentialVault final : public platform::CredentialVault {
 public:
  std::optional<core::PlatformError> failure;

  std::optional<std::string> peek(platform::CredentialItem item) const;
  // Puts bytes in an item as the vault's own storage would hold them.
  void put(platform::CredentialItem item, std::string_view bytes);
  int store_calls() const;
  int retrieve_calls() const;

  void fail_next(std::optional<core::PlatformError> answer);
  void hang_next();
  // Ends every hanging operation; true when one was hanging.
  bool release();
  int hanging() const;

  boost::asio::awaitable<platform::VaultResult> store(platform::CredentialItem item,
                                                      platform::SecretBytes secret) override;
  boost::asio::awaitable<std::expected<std::optional<platform::SecretBytes>, core::PlatformError>> retrieve(
      platform::CredentialItem item) override;
  boost::asio::awaitable<platform::VaultResult> remove(platform::CredentialItem item) override;

 private:
  // The answer of the next operation: hangs first when one is due, then a
  // scripted or the standing failure, if any.
  boost::asio::awaitable<std::optional<core::PlatformError>> next_answer();

  mutable std::mutex mutex_;
  std::map<platform::CredentialItem, core::Bytes> items_;
  std::deque<std::optional<core::PlatformError>> script_;
  int hangs_due_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> hanging_;
  int store_calls_ = 0;
  int retrieve_calls_ = 0;
};

// Answers every relayed hook with `response` and keeps the requests.
class FakeHookRelayHandler final : public platform::HookRelayHandler {
 public:
  std::string response = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

  std::vector<std::pair<std::string, std::uint16_t>> received() const;

  boost::asio::awaitable<void> handle(core::Bytes request, std::uint16_t port, platform::HookReply reply) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint16_t>> received_;
};

// Records each operation as one line ("open <surface> <url>", "bounds ...",
// "visible <surface> 1", ...) and answers what `on_call` gives for that
// line (which may act meanwhile, as the main thread would), else success or
// `failure`. Keeps the event handler of each open.
class FakeBrowserIntegration final : public platform::BrowserIntegration {
 public:
  std::optional<core::PlatformError> failure;
  std::function<platform::BrowserResult(const std::string& call)> on_call;
  std::vector<std::string> calls() const;
  // The handler given to the open of `surface`; empty when none was.
  platform::BrowserEventHandler handler(const core::Uuid& surface) const;

  boost::asio::awaitable<platform::BrowserResult> open_isolated(platform::MainWindowHandle window,
                                                                platform::BrowserOpenRequest request,
                                                                platform::BrowserEventHandler handler) override;
  boost::asio::awaitable<platform::BrowserResult> load_url(platform::MainWindowHandle window, core::Uuid surface,
                                                           boost::urls::url url) override;
  boost::asio::awaitable<platform::BrowserResult> stop(platform::MainWindowHandle window, core::Uuid surface) override;
  boost::asio::awaitable<platform::BrowserResult> reload(platform::MainWindowHandle window,
                                                         core::Uuid surface) override;
  boost::asio::awaitable<platform::BrowserResult> set_bounds(platform::MainWindowHandle window, core::Uuid surface,
                                                             platform::BrowserSurfaceBounds bounds) override;
  boost::asio::awaitable<platform::BrowserResult> set_visible(platform::MainWindowHandle window, core::Uuid surface,
                                                              bool visible) override;
  boost::asio::awaitable<platform::BrowserResult> close(platform::MainWindowHandle window, core::Uuid surface) override;
  boost::asio::awaitable<platform::BrowserResult> set_design_mode(platform::MainWindowHandle window, core::Uuid surface,
                                                                  bool enabled) override;

 private:
  platform::BrowserResult record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<core::Uuid, platform::BrowserEventHandler> handlers_;
};

// A main window with the metrics the test sets. Posted tasks run at once
// (Run), are refused (Refuse) or are accepted and dropped unrun (Drop).
class FakeMainWindow final : public platform::MainWindow {
 public:
  enum class Posting : std::uint8_t { Run, Refuse, Drop };

  std::string window_label = "main";
  std::vector<std::string> hosted = {"main"};
  std::optional<double> scale = 1.0;
  std::optional<platform::PhysicalSize> size = platform::PhysicalSize{1'000, 800};
  std::atomic<Posting> posting{Posting::Run};
  std::atomic<int> hides{0};
  std::atomic<int> destroys{0};

  std::string label() const override { return window_label; }
  std::vector<std::string> webview_labels() const override { return hosted; }
  std::optional<double> scale_factor() const override { return scale; }
  std::optional<platform::PhysicalSize> inner_size() const override { return size; }
  bool hide() override;
  bool destroy() override;
  bool post_to_main_thread(std::function<void()> task) override;
  GtkWindow* native_window() const override { return nullptr; }
  WebKitWebView* native_web_view() const override { return nullptr; }
};

// The windows by the labels of the web views they host.
class FakeBrowserWindows final : public platform::BrowserWindows {
 public:
  std::map<std::string, platform::MainWindowHandle, std::less<>> by_webview;
  platform::MainWindowHandle webview_window(std::string_view webview_label) override;
};

class FakeSystemNotifications final : public platform::SystemNotifications {
 public:
  std::atomic<platform::NotificationAuthorization> state{platform::NotificationAuthorization::Authorized};
  // Disconnected: `refresh` and `request_authorization` answer Unavailable.
  std::atomic<bool> connected{true};
  std::optional<core::PlatformError> schedule_failure;

  std::vector<platform::SystemNotificationRequest> scheduled() const;
  std::vector<std::string> removed() const;
  int settings_opened() const { return settings_opened_.load(); }

  platform::NotificationAuthorization authorization() const override { return state.load(); }
  boost::asio::awaitable<std::expected<platform::NotificationAuthorization, core::PlatformError>> refresh() override;
  boost::asio::awaitable<std::expected<bool, core::PlatformError>> request_authorization() override;
  boost::asio::awaitable<std::expected<void, core::PlatformError>> schedule(
      platform::SystemNotificationRequest notification) override;
  void remove(std::vector<std::string> ids) override;
  bool open_system_settings() override;

 private:
  mutable std::mutex mutex_;
  std::vector<platform::SystemNotificationRequest> scheduled_;
  std::vector<std::string> removed_;
  std::atomic<int> settings_opened_{0};
};

class FakeNotificationBell final : public platform::NotificationBell {
 public:
  void play() override { ++plays_; }
  int plays() const { return plays_.load(); }

 private:
  std::atomic<int> plays_{0};
};

}  // namespace vz::testing
