/*
 * Drives a hub whose client delivers into an in-memory transport, so each test captures events and
 * then inspects what arrived. The fixture turns integrations and stack traces off to keep events
 * small; the last test turns them on again in a second client.
 */
#include "app/telemetry/hub.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/telemetry/transport/memory_transport.hpp"

namespace vz::app::telemetry {
namespace {

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions options;
    options.endpoint = parse_endpoint("https://0123456789abcdef0123456789abcdef@ingest.example.com/7");
    options.release = "r";
    options.default_integrations = false;
    options.attach_stacktrace = false;
    options.clock = std::make_shared<core::ManualClock>();
    // The factory hands out the fixture's own transport, so a client built from a copy of these
    // options also delivers to transport_.
    options.transport_factory = [transport = transport_](const Endpoint&) { return transport; };
    hub_.bind_client(std::make_shared<Client>(std::move(options)));
  }
  Hub hub_;
  std::shared_ptr<MemoryTransport> transport_ = std::make_shared<MemoryTransport>();
};

TEST_F(HubTest, TemporaryScopesBelongToTheirThread) {
  hub_.configure_scope([](Scope& scope) { scope.set_tag("process", "yes"); });
  Hub::ScopeGuard outer = hub_.push_scope();
  outer.scope().set_tag("mine", "outer");
  // Joined at once, which makes this the first event; the new thread has no open layers and so
  // sees just the hub-wide tag.
  std::thread([&] { hub_.capture_event(Event{}); }).join();
  {
    Hub::ScopeGuard inner = hub_.push_scope();
    inner.scope().set_tag("mine", "inner");
    hub_.capture_event(Event{});
  }
  // The inner guard is gone here, so "mine" falls back from "inner" to "outer".
  hub_.capture_event(Event{});

  auto events = transport_->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].tags, (std::map<std::string, std::string>{{"process", "yes"}}));
  EXPECT_EQ(events[1].tags.at("mine"), "inner");
  EXPECT_EQ(events[2].tags.at("mine"), "outer");
  EXPECT_EQ(events[2].tags.at("process"), "yes");
}

TEST_F(HubTest, EventsGetReleaseAndIdAndTheClientClosesOnce) {
  auto id = hub_.capture_event(Event{});
  ASSERT_TRUE(id.has_value());
  auto events = transport_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, *id);
  EXPECT_EQ(events[0].release, "r");
  // SetUp names no environment, so "production" is the default the client side supplies.
  EXPECT_EQ(events[0].environment, "production");

  hub_.client()->close(std::chrono::milliseconds(10));
  EXPECT_TRUE(transport_->closed());
  // The closed client stays bound; the hub reports itself unusable because the client is no longer
  // enabled.
  EXPECT_FALSE(hub_.is_usable());
  EXPECT_FALSE(hub_.capture_event(Event{}).has_value());
}

TEST_F(HubTest, AttachedStackTraceOfTheCapturingThread) {
  ClientOptions options = hub_.client()->options();
  options.attach_stacktrace = true;
  options.default_integrations = true;
  Hub hub;
  hub.bind_client(std::make_shared<Client>(options));
  hub.capture_event(Event{});
  auto events = transport_->events();
  ASSERT_EQ(events.size(), 1u);
  // An event captured without threads of its own is expected to gain exactly one, marked as
  // current, which is the entry sanitize_event later takes the stack from.
  ASSERT_EQ(events[0].threads.size(), 1u);
  EXPECT_TRUE(events[0].threads[0].current);
  ASSERT_TRUE(events[0].threads[0].stacktrace.has_value());
  EXPECT_FALSE(events[0].threads[0].stacktrace->frames.empty());
  EXPECT_TRUE(events[0].contexts.contains("os"));
  ASSERT_TRUE(events[0].debug_meta.has_value());
  EXPECT_FALSE(events[0].debug_meta->images.empty());
}

}  // namespace
}  // namespace vz::app::telemetry
