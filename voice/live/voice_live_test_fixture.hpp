#pragma once

// For the tests of live voice: the socket registry and the three command
// bodies against the fake hosted service's socket on loopback TLS (a
// throw-away authority added to the trust), acting for the real sign-in
// service's session ("access-1"). The sockets have a manual clock of their
// own (`live_clock`), so that its waits are theirs alone.
// The front end's channels record what reaches each of them; a channel
// can be made to fail as a page that went away. Tests only.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "voice/live/voice_live_commands.hpp"
#include "voice/live/voice_live_connection.hpp"
#include "voice/live/voice_live_sockets.hpp"

namespace vz::voice::testing {

inline constexpr std::string_view kLivePath = "/voice/live/ws";

// What the core sent on each channel of the page, and whether the page is
// still there to hear it (a send to a page that went away is kept, and
// fails).
class RecordedChannels {
 public:
  bool emit(std::string_view name, const core::Json& payload) {
    std::lock_guard lock(mutex_);
    heard_[std::string(name)].push_back(payload);
    return !gone_.contains(std::string(name));
  }
  void go_away(const std::string& name) {
    std::lock_guard lock(mutex_);
    gone_.insert(name);
  }
  std::vector<core::Json> heard(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = heard_.find(name);
    return found == heard_.end() ? std::vector<core::Json>{} : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<core::Json>> heard_;
  std::set<std::string> gone_;
};

class LiveVoiceFixture : public account::testing::SignInFixture {
 public:
  static std::string ticket(char fill = 'a') { return std::string(hosted::kLiveTicketLength, fill); }

  void SetUp() override {
    sign_in();
    hosted_.serve_socket(std::string(kLivePath));
    script({.protocol = "tavren-live"});
  }
  void TearDown() override { run(sockets->stop()); }

  void script(vz::testing::FakeHostedService::SocketScript answer) { hosted_.script_socket(std::move(answer)); }

  VoiceLiveReply<VoiceLiveSocketReply> connect(std::string events = "voice-live/1", std::string with = ticket()) {
    return run(
        voice_live_connect_body(sockets, bearer, session, channels, {.ticket = std::move(with)}, std::move(events)));
  }
  std::future<VoiceLiveReply<VoiceLiveSocketReply>> begin_connect(std::string events = "voice-live/1") {
    return begin(voice_live_connect_body(sockets, bearer, session, channels, {.ticket = ticket()}, std::move(events)));
  }
  // The id of a socket that opened.
  std::uint32_t open(std::string events = "voice-live/1") {
    auto opened = connect(std::move(events));
    if (!opened) throw std::runtime_error(std::string(opened.error().error.message));
    return opened->socket;
  }
  VoiceLiveReply<std::monostate> send(std::uint32_t socket, std::string data) {
    return run(voice_live_send_body(sockets, session, {.socket = socket, .data = std::move(data)}));
  }
  VoiceLiveReply<std::monostate> close(std::uint32_t socket) {
    return run(voice_live_close_body(sockets, {.socket = socket}));
  }

  std::vector<core::Json> heard(const std::string& events = "voice-live/1") const { return page->heard(events); }
  // The socket's "closed" code once it came; none within the guard.
  std::optional<std::uint16_t> closed_code(const std::string& events = "voice-live/1") const {
    const bool came = account::testing::eventually([&] {
      auto events_heard = heard(events);
      return !events_heard.empty() && events_heard.back()["kind"] == "closed";
    });
    if (!came) return std::nullopt;
    return heard(events).back()["code"].get<std::uint16_t>();
  }
  std::size_t closed_events(const std::string& events = "voice-live/1") const {
    std::size_t count = 0;
    for (const auto& event : heard(events)) count += event["kind"] == "closed" ? 1 : 0;
    return count;
  }
  // Both permits are free again and the registry is empty.
  bool all_released() {
    return account::testing::eventually([&] {
      if (sockets->size() != 0) return false;
      auto first = sockets->try_permit();
      auto second = sockets->try_permit();
      return first.has_value() && second.has_value();
    });
  }

  // The manual clock moved by `by`, once every socket's task waits on it
  // again (one wait each).
  void tick(std::chrono::seconds by, std::size_t sockets_open = 1) {
    live_clock.advance(by);
    ASSERT_TRUE(account::testing::eventually([&] { return live_clock.pending_waits() == sockets_open; }));
  }

  core::ManualClock live_clock;

  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  vz::testing::FakeHostedService hosted_{authority_};
  core::BlockingPool pool_{1};
  std::shared_ptr<hosted::BearerHandle> bearer = make_bearer();
  std::shared_ptr<account::AuthenticatedResources> resources = std::make_shared<account::AuthenticatedResources>();
  std::shared_ptr<account::SignedInSession> session =
      std::make_shared<account::SignedInSession>(account::SignedInSession{service, resources});
  std::shared_ptr<RecordedChannels> page = std::make_shared<RecordedChannels>();
  std::shared_ptr<platform::FrontEndChannels> channels = std::make_shared<platform::FrontEndChannels>(
      [page = page](std::string_view name, const core::Json& payload) { return page->emit(name, payload); });
  std::shared_ptr<VoiceLiveSockets> sockets = std::make_shared<VoiceLiveSockets>(
      runtime.executor(), std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &live_clock));

 private:
  std::shared_ptr<hosted::BearerHandle> make_bearer() {
    const account::HostedClientSettings settings{.app_version = "0.3.4", .extra_trust_pem = authority_.authority_pem};
    auto client = account::build_client(settings, pool_);
    if (!client) throw std::runtime_error("hosted client refused");
    auto clients = hosted::BearerClients::build(std::move(*client), settings, pool_);
    if (!clients) throw std::runtime_error("bearer clients refused");
    return std::make_shared<hosted::BearerHandle>(hosted::BearerHandle{
        std::make_shared<const hosted::VelmoraBearerApi>(std::move(*clients), *account::parse_origin(hosted_.origin())),
        service});
  }
};

}  // namespace vz::voice::testing
