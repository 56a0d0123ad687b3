/*
 * Starts real `/bin/sh` programs through `NativeProviderProcess` and compares the events, call
 * results and exit statuses with what each script must produce. The fixture's `start` spawns a
 * script on the fixture's own reaper, `output` takes the receiver, and `run` drives each awaitable
 * on `io_` from the test's thread. The reaper's side moves on by itself, while work bound to `io_`
 * waits until a test runs that context; several tests build on this difference. A process handle
 * has to stay alive while its output is read, since dropping the last one kills the session. The
 * last test feeds `OutputLineSplitter` directly, without a process.
 */
#include "agents/process/native_provider_process.hpp"
#include "tests/support/error_of.hpp"

#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;
using Event = ProviderOutputEvent;
using Output = ProviderOutputEvent::Output;
using StreamFailed = ProviderOutputEvent::StreamFailed;
using Exited = ProviderOutputEvent::Exited;

// Collects events until `recv` gives an empty optional, so it returns only once the channel has
// ended. A script that neither exits nor gets killed would keep it waiting.
asio::awaitable<std::vector<Event>> read_all(ProviderOutputReceiver& receiver) {
  std::vector<Event> events;
  while (auto event = co_await receiver.recv()) events.push_back(std::move(*event));
  co_return events;
}

// Takes a single event and leaves the rest queued; empty when the channel has ended. The receiver
// is held by reference, so it must outlive the awaitable.
asio::awaitable<std::optional<Event>> read_one(ProviderOutputReceiver& receiver) { co_return co_await receiver.recv(); }

// Takes the error out of a result that must have failed. On an unexpected success it records a
// test failure and returns `OperationFailed` only to have a value: a caller that compares with
// that same error still fails through the expectation.
template <typename T>
ProviderProcessError failure_of(const std::expected<T, ProviderProcessError>& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? ProviderProcessError::OperationFailed : result.error();
}

class ProviderProcessTest : public ::testing::Test {
 protected:
  // Spawns the script and returns its handle, or null with a recorded failure when the spawn
  // fails. Tests that depend on a grace or a drain time pass their own timings; the others use the
  // defaults.
  std::shared_ptr<NativeProviderProcess> start(ProviderInputMode mode, std::string script,
                                               ProviderProcessTimings timings = {}) {
    // `PATH` is the program's whole environment, nothing is inherited from the test run. Scripts
    // find `python3`, `setsid` and `sleep` through it.
    pty::ProcessCommand command{.program = "/bin/sh",
                                .arguments = {"-c", std::move(script)},
                                .working_directory = dir_.path(),
                                .environment = {{"PATH", "/usr/bin:/bin"}}};
    auto started = NativeProviderProcess::spawn_contained(std::move(command), mode,
                                                          ProviderProcessContext{reaper_.handle(), timings});
    EXPECT_TRUE(started.has_value());
    return started ? *started : nullptr;
  }
  // Takes the standard output on the reaper's loop. Only the first take of a process gives a
  // receiver, so call this once per process.
  ProviderOutputReceiver output(NativeProviderProcess& process) {
    auto taken = run(process.take_output());
    EXPECT_TRUE(taken.has_value());
    return std::move(*taken);
  }
  // Besides the given operation this gives a turn to whatever else waits on `io_`, such as a frame
  // spawned there earlier or a standard output reader bound to that executor.
  template <typename T>
  T run(asio::awaitable<T> operation) {
    return testing::run_to_completion(io_, std::move(operation));
  }
  // Runs a script from start to end. `process` stays in scope until the last event is read;
  // letting it go earlier would kill the session and change the exit status.
  std::vector<Event> events_of(ProviderInputMode mode, std::string script) {
    auto process = start(mode, std::move(script));
    auto receiver = output(*process);
    return run(read_all(receiver));
  }

  testing::TempDir dir_;
  core::SystemClock clock_;
  // Outlives the reaper, whose thread ends child waits holding its strands.
  asio::io_context io_;
  // Declared last and therefore destroyed first, while the clock it was given and `io_` still
  // exist.
  pty::ChildReaper reaper_{clock_};
};

// Checks that the sequence numbers run 0, 1, 2 and so on over both streams together, and that the
// exit comes last. The `ASSERT` keeps `back()` off an empty vector, but it leaves this helper
// only; the calling test goes on.
void expect_numbered(const std::vector<Event>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence(), i);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<Exited>(events.back().value));
}

TEST_F(ProviderProcessTest, LinesFramingAndEndsTable) {
  constexpr auto out = ProviderStream::Stdout;
  constexpr auto err = ProviderStream::Stderr;
  const pty::TerminalExitStatus clean{.code = 0, .signal = std::nullopt};
  struct Case {
    const char* what;
    ProviderInputMode mode;
    const char* script;
    std::vector<Event> expected;
  };
  // The scripts that break a framing rule would go on to `sleep 100`, so their `Killed` status
  // shows that the failure itself ended the session. A death by signal is reported with code 1 and
  // the signal's name. In the plain text case `a\n\nb\r` gives three lines: `a`, an empty one, and
  // `b` with its CR, because a CR is dropped only in front of an LF.
  const std::vector<Case> cases = {
      {"a CR before the LF is dropped",
       ProviderInputMode::StdinChunk,
       R"(printf '{}\r\n')",
       {{Output{out, 0, "{}"}}, {Exited{clean, 1}}}},
      {"an empty line is not JSON",
       ProviderInputMode::StdinChunk,
       R"(printf '\n'; sleep 100)",
       {{StreamFailed{out, 0, ProviderStreamFailure::NotJson}}, {Exited{{.code = 1, .signal = "Killed"}, 1}}}},
      {"plain text keeps empty lines and a final CR",
       ProviderInputMode::PlainText,
       R"(printf 'a\n\nb\r')",
       {{Output{out, 0, "a"}}, {Output{out, 1, ""}}, {Output{out, 2, "b\r"}}, {Exited{clean, 3}}}},
      {"standard error is never JSON-checked",
       ProviderInputMode::None,
       R"(printf '\n' >&2)",
       {{Output{err, 0, ""}}, {Exited{clean, 1}}}},
      {"a line that is not UTF-8 ends the process",
       ProviderInputMode::PlainText,
       R"(printf '\377\n' >&2; sleep 100)",
       {{StreamFailed{err, 0, ProviderStreamFailure::NotUtf8}}, {Exited{{.code = 1, .signal = "Killed"}, 1}}}},
      {"an exit by a signal",
       ProviderInputMode::None,
       R"(echo '{"a":1}'; kill -TERM $$)",
       {{Output{out, 0, R"({"a":1})"}}, {Exited{{.code = 1, .signal = "Terminated"}, 1}}}},
      {"an exit code", ProviderInputMode::None, "exit 7", {{Exited{{.code = 7, .signal = std::nullopt}, 0}}}},
      {"input is closed at once in mode None",
       ProviderInputMode::None,
       R"(cat; echo '"eof"')",
       {{Output{out, 0, R"("eof")"}}, {Exited{clean, 1}}}},
  };
  for (const Case& c : cases) {
    const auto events = events_of(c.mode, c.script);
    EXPECT_EQ(events, c.expected) << c.what;
  }
}

// The order between the two streams is not fixed, so only the numbering, the total and the order
// within standard output are checked. Ten rounds of two lines plus the exit make 21 events.
TEST_F(ProviderProcessTest, BothStreamsInterleaveInOneGaplessSequence) {
  const auto events =
      events_of(ProviderInputMode::None, R"(for i in 1 2 3 4 5 6 7 8 9 10; do echo "$i"; echo "e$i" >&2; done)");
  expect_numbered(events);
  EXPECT_EQ(events.size(), 21u);
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (auto* line = std::get_if<Output>(&event.value); line && line->stream == ProviderStream::Stdout) {
      out.push_back(line->text);
    }
  }
  EXPECT_EQ(out, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST_F(ProviderProcessTest, NdjsonFramesReachTheProgramOnePerLine) {
  auto process = start(ProviderInputMode::NdjsonFrames,
                       R"(exec python3 -c 'import sys
for line in sys.stdin:
    sys.stdout.write(line)
    sys.stdout.flush()')");
  auto receiver = output(*process);
  struct Case {
    std::string frame;
    std::optional<ProviderProcessError> error;
  };
  // The refused frames are two values in one frame, a raw CR inside the frame, nothing at all, a
  // byte that no UTF-8 text contains, and one byte more than 16 MiB (16,777,216 + 1).
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"( {"k":[1,2]} )", std::nullopt},
      {"{} {}", ProviderProcessError::InvalidFrame},
      {"{\"a\":\r1}", ProviderProcessError::InvalidFrame},
      {"", ProviderProcessError::InvalidFrame},
      {"\xff", ProviderProcessError::InvalidFrame},
      {std::string(16'777'217, ' '), ProviderProcessError::InvalidFrame},
  };
  for (const Case& c : cases) {
    auto written = run(process->write_ndjson_frame(c.frame));
    if (c.error) {
      EXPECT_EQ(failure_of(written), *c.error) << c.frame.substr(0, 20);
    } else {
      EXPECT_TRUE(written.has_value());
    }
  }
  // The mode set at the start decides which write call is accepted: a chunk is refused here
  // although its text would fit.
  EXPECT_EQ(failure_of(run(process->write_stdin_chunk("x"))), ProviderProcessError::InvalidInputMode);
  // The echoed lines carry sequence 0 and 1, so nothing of the refused frames reached the program.
  // The blanks around the second frame come back unchanged: a frame is checked, not rewritten.
  auto first = run(read_one(receiver));
  auto second = run(read_one(receiver));
  EXPECT_EQ(std::get<Output>(first->value), (Output{ProviderStream::Stdout, 0, "{}"}));
  EXPECT_EQ(std::get<Output>(second->value), (Output{ProviderStream::Stdout, 1, R"( {"k":[1,2]} )"}));
  // End of input ends the program's loop, which gives exit code 0 and leaves the exit as the only
  // remaining event.
  ASSERT_TRUE(run(process->close_stdin()));
  auto rest = run(read_all(receiver));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(std::get<Exited>(rest[0].value).status.code, 0);
  // The frame is valid and the mode is right, so the error comes from the input being closed, not
  // from the checks on the frame.
  EXPECT_EQ(failure_of(run(process->write_ndjson_frame("{}"))), ProviderProcessError::OperationFailed);
}

// A frame is written by its caller at once when nothing waits for the
// input writer; one bigger than the pipe goes partly at once and the rest
// through the writer, and every later frame waits behind it: each reaches
// the program whole and in order.
TEST_F(ProviderProcessTest, FramesWrittenAtOnceAndThroughTheWriterKeepTheirOrder) {
  // The program sleeps 0.2 s before its first read, so the pipe can fill, and then takes at most
  // 4096 bytes at a time with a pause after each. For every line it prints the keys and the length
  // with the line feed: `{"a":1}` gives `[["a"], 8]`.
  auto process = start(ProviderInputMode::NdjsonFrames,
                       R"(exec python3 -c 'import sys, json, time
time.sleep(0.2)
pending = b""
while True:
    chunk = sys.stdin.buffer.read1(4096)
    if not chunk:
        break
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        print(json.dumps([sorted(json.loads(line)), len(line) + 1]), flush=True)
    time.sleep(0.001)')");
  auto receiver = output(*process);
  // A bad frame is answered at once with its error. An empty optional means something else: the
  // frame was not taken, and the caller has to use the awaitable call.
  EXPECT_EQ(process->write_ndjson_frame_now("{} {}"),
            std::optional<ProviderResult>(std::unexpected(ProviderProcessError::InvalidFrame)));
  // With the text around the `x`s the line is longer than `PIPE_BUF`, so it could go into the pipe
  // in part and is left alone. None of it is written: no such line is among the four read at the
  // end.
  EXPECT_EQ(process->write_ndjson_frame_now(R"({"x":")" + std::string(PIPE_BUF, 'x') + R"("})"), std::nullopt);
  // Once the writer holds the pipe, a small frame goes at once.
  std::optional<ProviderResult> at_once;
  // An empty answer wrote nothing, so trying again cannot send the frame twice. The loop allows
  // about two seconds.
  for (int round = 0; round < 2000 && !at_once; ++round) {
    at_once = process->write_ndjson_frame_now(R"({"a":1})");
    if (!at_once) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(at_once, std::optional<ProviderResult>(ProviderResult{}));

  // 1,048,576 `b`s and 10 bytes around them, far more than a Linux pipe holds by default, so the
  // frame cannot be finished before the program reads.
  const std::string big = R"({"big":")" + std::string(1 << 20, 'b') + R"("})";
  std::optional<ProviderResult> big_written;
  // Spawned rather than passed to `run`, which would wait for its end; the test has to act while
  // this frame is half written. The callback refers to `big_written`, which is declared before it.
  asio::co_spawn(io_, process->write_ndjson_frame(big),
                 [&](std::exception_ptr, ProviderResult result) { big_written = result; });
  // The earlier `run` calls may have left the context stopped, and `poll` would then run nothing.
  // `poll` itself runs what is ready and does not wait, so the frame is begun and the test goes
  // on.
  io_.restart();
  io_.poll();
  ASSERT_FALSE(big_written.has_value());  // the program does not read yet
  // Refused while the big frame is with the writer, even though this one is small: a direct write
  // now would land in the middle of the big line.
  EXPECT_EQ(process->write_ndjson_frame_now(R"({"b":2})"), std::nullopt);
  // The program reads slowly now: the pipe has room again and again while
  // the rest of the big frame still waits for the writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // Queued behind the big frame, so its success means that the big one has been written too. These
  // two calls also run `io_`, which lets the callback set `big_written`.
  EXPECT_TRUE(run(process->write_ndjson_frame(R"({"b":2})")).has_value());
  EXPECT_TRUE(run(process->write_ndjson_frame(R"({"c":3})")).has_value());
  ASSERT_EQ(big_written, std::optional<ProviderResult>(ProviderResult{}));

  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    auto event = run(read_one(receiver));
    ASSERT_TRUE(event.has_value());
    lines.push_back(std::get<Output>(event->value).text);
  }
  // The program's own lengths show that no frame was cut or mixed with another: 1,048,586 + 1 for
  // the big one, 8 for each small one.
  EXPECT_EQ(lines, (std::vector<std::string>{R"([["a"], 8])", R"([["big"], )" + std::to_string(big.size() + 1) + "]",
                                             R"([["b"], 8])", R"([["c"], 8])"}));
}

TEST_F(ProviderProcessTest, OneStdinChunkOnly) {
  auto process =
      start(ProviderInputMode::StdinChunk, R"(python3 -c 'import sys, json; print(json.dumps(sys.stdin.read()))')");
  auto receiver = output(*process);
  // One byte over 8 MiB. This refusal and the one for the empty chunk do not use up the single
  // chunk, as the valid one after them is still accepted.
  EXPECT_EQ(failure_of(run(process->write_stdin_chunk(std::string(8'388'609, 'x')))),
            ProviderProcessError::InvalidFrame);
  EXPECT_EQ(failure_of(run(process->write_stdin_chunk(""))), ProviderProcessError::InvalidFrame);
  EXPECT_TRUE(run(process->write_stdin_chunk("the prompt\nwith two lines")));
  EXPECT_EQ(failure_of(run(process->write_stdin_chunk("again"))), ProviderProcessError::InvalidInputMode);
  EXPECT_EQ(failure_of(run(process->write_ndjson_frame("{}"))), ProviderProcessError::InvalidInputMode);
  // `sys.stdin.read()` returns only at the end of input, so without this the program would print
  // nothing and `read_all` would wait on.
  ASSERT_TRUE(run(process->close_stdin()));
  auto events = run(read_all(receiver));
  ASSERT_EQ(events.size(), 2u);
  // `json.dumps` writes the line feed as a backslash and an `n`, so the two-line prompt comes back
  // as one output line.
  EXPECT_EQ(std::get<Output>(events[0].value).text, R"("the prompt\nwith two lines")");
  EXPECT_FALSE(run(process->take_output()).has_value());
}

TEST_F(ProviderProcessTest, AnOversizedLineEndsTheProcess) {
  // 16 MiB of a JSON string plus its quotes: two bytes over the limit.
  auto events = events_of(ProviderInputMode::PlainText,
                          R"(python3 -c 'import sys; sys.stdout.write("\"" + "a" * 16777216 + "\"\n")'; sleep 100)");
  // The failure takes the place of the line, so nothing of its text is delivered. The script would
  // sleep on for 100 s; `Killed` shows that the failure ended it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<StreamFailed>(events[0].value),
            (StreamFailed{ProviderStream::Stdout, 0, ProviderStreamFailure::TooLong}));
  EXPECT_EQ(std::get<Exited>(events[1].value).status.signal, "Killed");
}

TEST_F(ProviderProcessTest, ASlowConsumerHoldsTheProgramBackAndLosesNothing) {
  const auto done = dir_ / "done";
  // 3000 lines of about 1000 bytes are roughly 3 MB, far more than the pipe and the channel hold
  // together. `done` is created only after the last line has been written, so its absence shows
  // that the program is still held back.
  auto process =
      start(ProviderInputMode::None,
            "pad=$(printf %01000d 0); i=0; while [ $i -lt 3000 ]; do echo \"[$i,\\\"$pad\\\"]\"; i=$((i + 1)); done; "
            "touch '" +
                done.string() + "'");
  auto receiver = output(*process);
  // Events wait unread in the channel, and the program cannot finish its output.
  while (receiver.queued() < 4) std::this_thread::yield();
  EXPECT_FALSE(process->exit_status().has_value());
  EXPECT_FALSE(std::filesystem::exists(done));
  // Sixteen lines at most wait for the consumer, those the receiver took
  // ahead of it included: with one taken, fifteen, and no more come.
  while (receiver.queued() < 8) std::this_thread::yield();
  auto first = run(read_one(receiver));
  ASSERT_TRUE(first.has_value());
  while (receiver.queued() < 15) std::this_thread::yield();
  // Gives the readers time to deliver more if the bound did not hold; the count must still be 15
  // afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(receiver.queued(), 15u);
  EXPECT_FALSE(std::filesystem::exists(done));
  auto events = run(read_all(receiver));
  // Puts the event read earlier back in front, so that the numbering can be checked from 0. 3000
  // lines and the exit make 3001 events, and index 2999 is the last line.
  events.insert(events.begin(), std::move(*first));
  ASSERT_EQ(events.size(), 3001u);
  expect_numbered(events);
  EXPECT_EQ(std::get<Output>(events[2999].value).text.substr(0, 6), "[2999,");
  EXPECT_TRUE(std::filesystem::exists(done));
}

TEST_F(ProviderProcessTest, DroppingTheReceiverEndsTheProgramAtItsNextLine) {
  // `yes` does not end by itself. The process handle outlives the block below, so the end can come
  // only from the dropped receiver and not from a dropped handle.
  auto process = start(ProviderInputMode::None, "yes '{}'");
  {
    auto receiver = output(*process);
    ASSERT_TRUE(run(read_one(receiver)).has_value());
  }
  // Killed by its session's stop, or by the broken pipe that the gone reader
  // left: either way it did not run on.
  const auto status = run(process->wait_exit());
  EXPECT_TRUE(status.signal.has_value() || status.code != 0);
}

TEST_F(ProviderProcessTest, WhatStaysInTheSessionDiesWithTheProgram) {
  // One child stays in the session; one leaves it with setsid and keeps
  // standard output open: it cannot hold back the end.
  auto process = start(ProviderInputMode::PlainText,
                       "sleep 1000 & echo $!; setsid sh -c 'echo $$; exec sleep 1000' & sleep 0.2; exit 3",
                       ProviderProcessTimings{.drain_after_exit = std::chrono::milliseconds(50)});
  auto receiver = output(*process);
  auto events = run(read_all(receiver));
  ASSERT_GE(events.size(), 3u);
  expect_numbered(events);
  EXPECT_EQ(std::get<Exited>(events.back().value).status.code, 3);
  const int in_session = std::stoi(std::get<Output>(events[0].value).text);
  const int escaped = std::stoi(std::get<Output>(events[1].value).text);
  // The exit has been read by now, so what stayed in the session must already be dead. The escaped
  // process must still live, which proves that the end did not wait for it to close the pipe; the
  // test then kills it itself.
  EXPECT_TRUE(vz::testing::process_gone(in_session));
  EXPECT_FALSE(vz::testing::process_gone(escaped));
  ::kill(escaped, SIGKILL);
}

TEST_F(ProviderProcessTest, TerminationTable) {
  struct Case {
    const char* what;
    const char* script;
    const char* signal;
  };
  // A signal ignored by the shell is ignored by the `sleep` commands it starts as well, so in the
  // second case only the kill after the grace time ends the session.
  const Case cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 1000", "Terminated"},
      {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 1; done", "Killed"},
  };
  for (const Case& c : cases) {
    auto process = start(ProviderInputMode::PlainText, c.script,
                         ProviderProcessTimings{.terminate_grace = std::chrono::milliseconds(100)});
    auto receiver = output(*process);
    // `ready` is printed after the `trap` is set. Terminating before that line could hit a shell
    // that does not ignore the signal yet.
    ASSERT_TRUE(run(read_one(receiver)).has_value()) << c.what;
    EXPECT_TRUE(run(process->terminate_process_tree())) << c.what;
    // Read without waiting: the call above returns only after the exit status has been recorded.
    EXPECT_EQ(process->exit_status()->signal, c.signal) << c.what;
    // Once it has exited, nothing more is sent and every call succeeds.
    EXPECT_TRUE(run(process->terminate_process_tree())) << c.what;
    EXPECT_TRUE(run(process->interrupt())) << c.what;
  }
}

TEST_F(ProviderProcessTest, InterruptReachesTheProgramsGroup) {
  // The shell runs its trap once the current `sleep` has ended, so the short sleeps keep the
  // answer quick.
  auto process = start(ProviderInputMode::PlainText,
                       "trap 'echo interrupted; exit 0' INT; echo ready; while :; do sleep 0.05; done");
  auto receiver = output(*process);
  ASSERT_TRUE(run(read_one(receiver)).has_value());
  EXPECT_TRUE(run(process->interrupt()));
  auto events = run(read_all(receiver));
  // `ready` was read before the interrupt, which leaves the trap's line and the exit.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Output>(events[0].value).text, "interrupted");
  EXPECT_EQ(std::get<Exited>(events[1].value).status.code, 0);
}

// Where the standard output is read follows who takes it: onto the taker's
// executor it is read only there (what the program writes once the take is
// done arrives only when that executor runs, even after the program has
// ended and its drain has passed), and whichever way it is
// taken, and also when it is taken only after the program has ended, every
// line comes in order with the exit last; a process that left the session
// holding the pipe cannot hold back the end on either side.
TEST_F(ProviderProcessTest, OutputIsReadWhereItIsTakenAndLosesNothing) {
  enum class Take : std::uint8_t { Plain, OnExecutor, PlainAfterExit, OnExecutorAfterExit };
  const ProviderProcessTimings short_drain{.drain_after_exit = std::chrono::milliseconds(50)};
  struct Case {
    const char* what;
    const char* script;
    std::size_t lines;
    int code;
    bool escapes;  // its first line is the pid of the escaped process
  };
  // The first `sleep 0.2` lets a take finish before anything is written, which the check for an
  // empty queue needs. In the second script the outer shell fills in `$r`, while the escaped
  // `\$\$` stays for the inner shell, so the line holds the escaped process's own pid.
  const Case cases[] = {
      {"lines and an exit code", R"(sleep 0.2; printf '{"a":1}\n{"b":2}\n[3]\n'; exit 4)", 3, 4, false},
      // The program ends only once the escaped one has written its line.
      {"an escaped holder of the pipe",
       R"(sleep 0.2; r=$(mktemp -u); setsid sh -c "echo \$\$; : > $r; exec sleep 1000" & )"
       R"(while [ ! -e "$r" ]; do sleep 0.01; done; rm -f "$r"; exit 3)",
       1, 3, true},
  };
  for (const Case& c : cases) {
    // A fresh process for each way of taking the output, as it can be taken once only: eight runs
    // in all.
    for (Take take : {Take::Plain, Take::OnExecutor, Take::PlainAfterExit, Take::OnExecutorAfterExit}) {
      const std::string what = std::string(c.what) + ", taken " + std::to_string(static_cast<int>(take));
      auto process = start(ProviderInputMode::None, c.script, short_drain);
      const bool after_exit = take == Take::PlainAfterExit || take == Take::OnExecutorAfterExit;
      if (after_exit) {
        while (!process->exit_status()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const bool on_executor = take == Take::OnExecutor || take == Take::OnExecutorAfterExit;
      auto taken = on_executor ? run(process->take_output_on(io_.get_executor())) : run(process->take_output());
      ASSERT_TRUE(taken.has_value()) << what;
      // The second take asks for an executor whichever way the first was made: both calls share
      // the one receiver.
      EXPECT_FALSE(run(process->take_output_on(io_.get_executor())).has_value()) << what;
      // Nothing runs `io_` between the take and this check, so a queued event would mean that the
      // output was read on some other thread.
      if (take == Take::OnExecutor) {
        while (!process->exit_status()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the drain
        EXPECT_EQ(taken->queued(), 0u) << what;
      }
      // Runs `io_` at last; with `OnExecutor` the lines written long before are read from the pipe
      // here.
      auto events = run(read_all(*taken));
      // Done before the assertions, since a failing `ASSERT` leaves the test and the escaped
      // `sleep` would run on.
      if (c.escapes && !events.empty()) {
        if (auto* pid = std::get_if<Output>(&events.front().value)) ::kill(std::stoi(pid->text), SIGKILL);
      }
      expect_numbered(events);
      ASSERT_EQ(events.size(), c.lines + 1) << what;
      for (std::size_t i = 0; i < c.lines; ++i) EXPECT_TRUE(std::holds_alternative<Output>(events[i].value)) << what;
      EXPECT_EQ(std::get<Exited>(events.back().value).status.code, c.code) << what;
    }
  }
}

// With a limit of 8, `abc` is kept until `defgh` and its LF complete a line of exactly 8 bytes,
// which is allowed. `1234567` with its CR also counts 8 and loses the CR. The `x` without an LF
// comes out only from `finish`.
TEST(OutputLineSplitter, LimitsAndPieces) {
  OutputLineSplitter splitter(false, 8);
  auto first = splitter.feed(core::as_bytes("abc"));
  EXPECT_TRUE(first.lines.empty());
  auto second = splitter.feed(core::as_bytes("defgh\n1234567\r\nx"));
  EXPECT_EQ(second.lines, (std::vector<std::string>{"abcdefgh", "1234567"}));
  EXPECT_FALSE(second.failure);
  auto last = splitter.finish();
  EXPECT_EQ(last.lines, std::vector<std::string>{"x"});

  // The CR counts towards the limit although it would be dropped: 8 digits and the CR are 9 bytes.
  OutputLineSplitter with_cr(false, 8);
  EXPECT_EQ(with_cr.feed(core::as_bytes("12345678\r\n")).failure, ProviderStreamFailure::TooLong);
  // Nine bytes without an LF fail right away, so a line that does not end cannot grow in memory
  // without bound.
  OutputLineSplitter unterminated(false, 8);
  EXPECT_EQ(unterminated.feed(core::as_bytes("123456789")).failure, ProviderStreamFailure::TooLong);
  OutputLineSplitter json(true);
  // Lines before the bad one are still handed out together with the failure, and the `{}` after it
  // is not. The failure is final: a later feed of valid JSON gives no lines.
  auto mixed = json.feed(core::as_bytes("{}\n[1]\nnope\n{}\n"));
  EXPECT_EQ(mixed.lines, (std::vector<std::string>{"{}", "[1]"}));
  EXPECT_EQ(mixed.failure, ProviderStreamFailure::NotJson);
  EXPECT_TRUE(json.feed(core::as_bytes("{}\n")).lines.empty());
}

}  // namespace
}  // namespace vz::agents
