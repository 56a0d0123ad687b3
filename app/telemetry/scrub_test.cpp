#include "app/telemetry/scrub.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/telemetry/release.hpp"

namespace vz::app::telemetry {
namespace {

const std::string kUserHash(64, 'a');

Frame full_frame() {
  Frame frame;
  frame.function = "vz::app::open_workspace(std::string const&)";
  frame.symbol = "_ZN2vz3app14open_workspaceERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
  frame.module = "vz_app";
  frame.package = "/home/alice/.local/lib/libvz.so";
  frame.filename = "/home/alice/src/velmora/app/workspace.cpp";
  frame.abs_path = "/home/alice/src/velmora/app/workspace.cpp";
  frame.lineno = 12;
  frame.colno = 5;
  frame.pre_context = {"int secret = 1;"};
  frame.context_line = "open(\"/home/alice/notes\");";
  frame.post_context = {"}"};
  frame.in_app = true;
  frame.vars = core::Json::object({{"password", "hunter2"}});
  frame.image_addr = "0x1000";
  frame.instruction_addr = "0x1234";
  frame.symbol_addr = "0x1200";
  frame.addr_mode = "abs";
  return frame;
}

// An event with every field the client knows, each holding something that
// must not leave the machine.
Event loaded_event() {
  Event event;
  event.event_id = core::Uuid::v4();
  event.level = Level::Error;
  event.timestamp_ms = 1'700'000'000'000;
  event.release = "velmora-zenth-desktop@0.3.4+" + std::string(40, '0');
  event.environment = "production";
  event.dist = "1";
  event.sdk = core::Json::object({{"name", "velmora-zenth.native"}});
  event.contexts = core::Json::object({{"os", {{"name", "Linux"}, {"version", "6.1"}}}, {"device", {{"arch", "x"}}}});
  event.logentry = LogEntry{"opened %s", {"/home/alice/secret.txt"}};
  event.message = "failed to open /home/alice/secret.txt";
  event.fingerprint = {"custom"};
  event.culprit = "app::open";
  event.transaction = "open_workspace";
  event.server_name = "alice-laptop";
  event.request = core::Json::object({{"url", "https://example.com/?token=abc"}});
  event.extra = core::Json::object({{"path", "/home/alice"}});
  event.breadcrumbs = {core::Json::object({{"message", "typed password"}})};
  event.template_info = core::Json::object({{"filename", "x.html"}});
  Thread current;
  current.id = 7;
  current.name = "alice-worker";
  current.current = true;
  current.stacktrace = Stacktrace{{full_frame()}};
  event.threads = {Thread{std::nullopt, std::string("other"), false, std::nullopt}, current};
  event.tags = {{"failure_code", "database_failed"},
                {"failure_stage", "persistence"},
                {"hostname", "alice-laptop"},
                {"app_version", "9.9.9"},
                {"app", "other"}};
  User user;
  user.id = kUserHash;
  user.email = "alice@example.com";
  user.username = "alice";
  user.ip_address = "10.0.0.2";
  user.other = core::Json::object({{"name", "Alice"}});
  event.user = user;
  Exception exception;
  exception.type = "std::runtime_error";
  exception.value = "cannot open /home/alice/secret.txt";
  exception.module = "vz_app";
  exception.stacktrace = Stacktrace{{full_frame()}};
  exception.raw_stacktrace = Stacktrace{{full_frame()}};
  exception.thread_id = 7;
  Mechanism mechanism;
  mechanism.type = "panic";
  mechanism.handled = false;
  mechanism.data = core::Json::object({{"message", "secret"}});
  mechanism.description = "panicked at /home/alice";
  mechanism.help_link = "https://example.com/help";
  exception.mechanism = mechanism;
  event.exceptions = {exception};
  DebugMeta meta;
  meta.sdk_info = core::Json::object({{"sdk_name", "linux"}});
  DebugImage elf;
  elf.type = "elf";
  elf.code_file = "/home/alice/bin/velmora-zenth-desktop";
  elf.debug_file = "/usr/lib/debug/.build-id/ab/cdef.debug";
  elf.arch = "x86_64";
  elf.image_addr = "0x5000";
  elf.image_size = 4096;
  elf.debug_id = "d1";
  elf.code_id = "c1";
  DebugImage other = elf;
  other.type = "proguard";
  meta.images = {elf, other};
  event.debug_meta = meta;
  return event;
}

void expect_frame_scrubbed(const Frame& frame) {
  EXPECT_EQ(frame.function, "vz::app::open_workspace(std::string const&)");
  EXPECT_FALSE(frame.symbol.empty());
  EXPECT_EQ(frame.module, "vz_app");
  EXPECT_EQ(frame.package, "libvz.so");
  EXPECT_EQ(frame.filename, "workspace.cpp");
  EXPECT_EQ(frame.abs_path, "");
  EXPECT_EQ(frame.lineno, 12u);
  EXPECT_EQ(frame.colno, 5u);
  EXPECT_TRUE(frame.pre_context.empty());
  EXPECT_FALSE(frame.context_line.has_value());
  EXPECT_TRUE(frame.post_context.empty());
  EXPECT_TRUE(frame.vars.empty());
  EXPECT_EQ(frame.in_app, true);
  EXPECT_EQ(frame.instruction_addr, "0x1234");
  EXPECT_EQ(frame.addr_mode, "abs");
}

TEST(SanitizeEvent, NothingOutsideTheAllowListsSurvives) {
  Event event = sanitize_event(loaded_event());

  EXPECT_TRUE(event.contexts.empty());
  EXPECT_FALSE(event.logentry.has_value());
  EXPECT_FALSE(event.culprit || event.transaction || event.server_name || event.request || event.template_info);
  EXPECT_TRUE(event.extra.empty());
  EXPECT_TRUE(event.breadcrumbs.empty());
  EXPECT_TRUE(event.threads.empty());
  EXPECT_EQ(event.message, "Native application failure: database_failed (persistence)");
  EXPECT_EQ(event.fingerprint, (std::vector<std::string>{"{{ default }}", "database_failed", "persistence"}));
  EXPECT_EQ(event.tags, (std::map<std::string, std::string>{
                            {"app", "velmora-zenth"},
                            {"app_implementation", std::string(kImplementation)},
                            {"app_version", std::string(kAppVersion)},
                            {"failure_code", "database_failed"},
                            {"failure_stage", "persistence"},
                            {"runtime", "native"},
                            {"target_arch", "x86_64"},
                            {"target_os", "linux"},
                        }));
  ASSERT_TRUE(event.user.has_value());
  EXPECT_EQ(event.user->id, kUserHash);
  EXPECT_FALSE(event.user->email || event.user->username || event.user->ip_address);
  EXPECT_TRUE(event.user->other.empty());

  ASSERT_EQ(event.exceptions.size(), 1u);
  const Exception& exception = event.exceptions[0];
  EXPECT_EQ(exception.type, "std::runtime_error");
  EXPECT_EQ(exception.module, "vz_app");
  EXPECT_EQ(exception.value, "Native application failure (details withheld)");
  EXPECT_FALSE(exception.raw_stacktrace || exception.thread_id);
  ASSERT_TRUE(exception.mechanism.has_value());
  EXPECT_EQ(exception.mechanism->type, "panic");
  EXPECT_TRUE(exception.mechanism->data.empty());
  EXPECT_FALSE(exception.mechanism->description || exception.mechanism->help_link);
  expect_frame_scrubbed(exception.stacktrace->frames.at(0));

  // The current thread's stack moved to the event before the threads went.
  ASSERT_TRUE(event.stacktrace.has_value());
  expect_frame_scrubbed(event.stacktrace->frames.at(0));

  ASSERT_TRUE(event.debug_meta.has_value());
  EXPECT_FALSE(event.debug_meta->sdk_info.has_value());
  ASSERT_EQ(event.debug_meta->images.size(), 1u);
  EXPECT_EQ(event.debug_meta->images[0].code_file, "velmora-zenth-desktop");
  EXPECT_EQ(event.debug_meta->images[0].debug_file, "cdef.debug");
  EXPECT_EQ(event.debug_meta->images[0].debug_id, "d1");

  // Kept as they were.
  EXPECT_EQ(event.release, loaded_event().release);
  EXPECT_EQ(event.environment, "production");
  EXPECT_EQ(event.dist, "1");
  EXPECT_EQ(event.timestamp_ms, 1'700'000'000'000);

  // And nothing of the removed text hides anywhere in what is sent.
  std::string wire = core::write_json(to_json(event));
  for (const char* leaked : {"alice", "secret", "hunter2", "example.com", "typed password", "opened"}) {
    EXPECT_EQ(wire.find(leaked), std::string::npos) << leaked;
  }
}

TEST(SanitizeEvent, MessageAndFingerprintFromCodeAndStage) {
  struct Case {
    std::map<std::string, std::string> tags;
    std::string message;
    std::vector<std::string> fingerprint;
  };
  const std::vector<Case> cases = {
      {{}, "Native application failure", {"{{ default }}"}},
      {{{"failure_code", "startup_failed"}},
       "Native application failure: startup_failed",
       {"{{ default }}", "startup_failed"}},
      {{{"failure_code", "terminal_operation_failed"}, {"terminal_operation", "resize"}},
       "Native application failure: terminal_operation_failed (resize)",
       {"{{ default }}", "terminal_operation_failed", "resize"}},
      // failure_stage wins over terminal_operation.
      {{{"failure_code", "startup_failed"}, {"failure_stage", "persistence"}, {"terminal_operation", "read"}},
       "Native application failure: startup_failed (persistence)",
       {"{{ default }}", "startup_failed", "persistence"}},
      // A code differing only in case is removed.
      {{{"failure_code", "Database_Failed"}, {"failure_stage", "persistence"}},
       "Native application failure",
       {"{{ default }}", "persistence"}},
  };
  for (const auto& c : cases) {
    Event event;
    event.tags = c.tags;
    Event out = sanitize_event(event);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.fingerprint, c.fingerprint);
  }
}

TEST(SanitizeEvent, TagValuesAreCheckedExactly) {
  struct Case {
    std::string key;
    std::string value;
    bool survives;
  };
  const std::vector<Case> cases = {
      {"http_status", "503", true},
      {"http_status", "100", true},
      {"http_status", "599", true},
      {"http_status", "600", false},
      {"http_status", "099", false},
      {"http_status", "+503", false},
      {"http_status", "5O3", false},
      {"http_status", "99", false},
      {"http_status", "0404", false},
      {"io_kind", "other", true},
      {"io_kind", "Other", false},
      {"io_kind", " other", false},
      {"failure_step", "canonicalize", true},
      {"failure_stage", "record_write", true},
      {"terminal_operation", "auto_restart_terminate", true},
      {"terminal_operation", "paste", false},
      {"auth_operation", "profile", true},
      {"auth_failure_kind", "http_status", true},
      {"os_version", "other", false},
      {"path", "not_found", false},
  };
  for (const auto& c : cases) {
    Event event;
    event.tags[c.key] = c.value;
    Event out = sanitize_event(event);
    EXPECT_EQ(out.tags.contains(c.key), c.survives) << c.key << "=" << c.value;
  }
}

TEST(SanitizeEvent, UserKeptOnlyWithAPseudonymousId) {
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> email;
    bool kept;
  };
  const std::vector<Case> cases = {
      {kUserHash, "alice@example.com", true},
      {std::string(64, 'A'), std::nullopt, false},
      {std::string(63, 'a'), std::nullopt, false},
      {std::string(65, 'a'), std::nullopt, false},
      {std::string(63, 'a') + "g", std::nullopt, false},
      {std::nullopt, "alice@example.com", false},
  };
  for (const auto& c : cases) {
    Event event;
    User user;
    user.id = c.id;
    user.email = c.email;
    event.user = user;
    Event out = sanitize_event(event);
    EXPECT_EQ(out.user.has_value(), c.kept);
    if (c.kept) {
      EXPECT_FALSE(out.user->email.has_value());
    }
  }
  EXPECT_FALSE(sanitize_event(Event{}).user.has_value());
}

TEST(SanitizeEvent, OwnStackTraceIsKeptOverTheCurrentThreads) {
  Event event;
  Frame own;
  own.function = "own";
  event.stacktrace = Stacktrace{{own}};
  Thread current;
  current.current = true;
  Frame theirs;
  theirs.function = "theirs";
  current.stacktrace = Stacktrace{{theirs}};
  event.threads = {current};
  Event out = sanitize_event(event);
  EXPECT_EQ(out.stacktrace->frames.at(0).function, "own");
  EXPECT_TRUE(out.threads.empty());
}

TEST(ScrubStack, CutsPathsAtTheirLastSeparator) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/home/alice/src/app/chat.cpp", "chat.cpp"},
      {R"(C:\Users\alice\src\chat.cpp)", "chat.cpp"},
      {"mixed/dir\\file.cpp", "file.cpp"},
      {"chat.cpp", "chat.cpp"},
      {"/home/alice/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<Frame> frames(1);
    frames[0].filename = c.in;
    frames[0].package = c.in;
    scrub_stack(frames);
    EXPECT_EQ(frames[0].filename, c.out) << c.in;
    EXPECT_EQ(frames[0].package, c.out) << c.in;
  }
}

TEST(BeforeSend, GateFollowsTheDeliveryFlag) {
  auto delivery = std::make_shared<std::atomic<bool>>(false);
  BeforeSend hook = make_before_send(delivery);
  Event panic;
  Exception exception;
  exception.value = "panicked at /home/alice/src/main.cpp";
  panic.exceptions = {exception};
  EXPECT_FALSE(hook(panic).has_value());

  delivery->store(true);
  std::optional<Event> out = hook(panic);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exceptions.at(0).value, "Native application failure (details withheld)");
  EXPECT_EQ(out->message, "Native application failure");
  EXPECT_EQ(out->fingerprint, (std::vector<std::string>{"{{ default }}"}));
}

}  // namespace
}  // namespace vz::app::telemetry
