// When a program's life ends: with its exit, with an end of its tree that
// succeeded, or with the end of its output stream; never with an end that
// failed. The program is a scripted stand-in whose output the test writes.

#include "agents/process/life_bound_process.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/task_set.hpp"
#include "tests/support/async_test.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;

// A program whose output the test writes and whose end succeeds or fails
// as told.
class ScriptedProcess final : public ProviderProcess {
 public:
  core::Uuid id() const override { return id_; }
  asio::awaitable<std::optional<ProviderOutputReceiver>> take_output() override {
    co_return ProviderOutputReceiver(channel);
  }
  asio::awaitable<ProviderResult> write_ndjson_frame(std::string) override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> write_stdin_chunk(std::string) override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> close_stdin() override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> interrupt() override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> terminate_process_tree() override {
    if (end_fails) co_return std::unexpected(ProviderProcessError::OperationFailed);
    co_return ProviderResult{};
  }

  std::shared_ptr<ProviderEventChannel> channel = std::make_shared<ProviderEventChannel>(8);
  bool end_fails = false;

 private:
  core::Uuid id_ = core::Uuid::v4();
};

// A life that writes down how it ended.
struct RecordedHold final : ProgramHold {
  explicit RecordedHold(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
  void ended(std::optional<std::int32_t> exit_code) override {
    log->push_back(exit_code ? "ended " + std::to_string(*exit_code) : "ended");
  }
  std::shared_ptr<std::vector<std::string>> log;
};

ProviderOutputEvent line(std::string text) {
  return {ProviderOutputEvent::Output{ProviderStream::Stdout, 0, std::move(text)}};
}
ProviderOutputEvent exit_event(std::int32_t code) {
  return {ProviderOutputEvent::Exited{pty::TerminalExitStatus{.code = code, .signal = std::nullopt}, 1}};
}

TEST(LifeBoundProcess, ALifeEndsWithTheProgramNeverWithAFailedEnd) {
  struct Row {
    const char* name;
    bool end_fails;
    // After the end of the tree: what the program still writes, and
    // whether its stream then ends.
    std::vector<ProviderOutputEvent> then;
    bool stream_ends;
    std::vector<std::string> held;   // the log after the end, before `then`
    std::vector<std::string> ended;  // the log at the close
  };
  const Row rows[] = {
      {"an end that succeeds ends the life", false, {}, false, {"ended"}, {"ended"}},
      {"a failed end keeps the life until the exit", true, {line("still here"), exit_event(3)}, false, {}, {"ended 3"}},
      {"a failed end keeps it until the stream ends", true, {line("still here")}, true, {}, {"ended"}},
      {"a failed end of a program that never leaves keeps it", true, {line("still here")}, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    auto inner = std::make_shared<ScriptedProcess>();
    inner->end_fails = row.end_fails;
    auto program = std::make_shared<LifeBoundProcess>(inner, ProgramLife(std::make_unique<RecordedHold>(log)));
    auto output = vz::testing::run_to_completion(io, program->take_output());
    ASSERT_TRUE(output);
    EXPECT_EQ(vz::testing::run_to_completion(io, program->terminate_process_tree()).has_value(), !row.end_fails);
    auto holds = std::make_shared<core::TaskSet>(io.get_executor());
    holds->start(hold_until_exited(program, std::move(*output)), "test.hold");
    io.restart();
    io.poll();
    EXPECT_EQ(*log, row.held);
    for (const ProviderOutputEvent& event : row.then) (void)inner->channel->try_send(event);
    if (row.stream_ends) inner->channel->close();
    io.restart();
    io.poll();
    EXPECT_EQ(*log, row.ended);
    EXPECT_EQ(program->life_ended(), !row.ended.empty());
    program->exited(0);
    io.restart();
    io.poll();
    const std::vector<std::string> last = row.ended.empty() ? std::vector<std::string>{"ended 0"} : row.ended;
    EXPECT_EQ(*log, last) << "a later exit ends a held life, an ended one stays ended";
    EXPECT_EQ(holds->running(), 0u);
  }
}

}  // namespace
}  // namespace vz::agents
