#pragma once

// The command dispatcher: the shell's handler of every admitted call.
//
// One call, in this order; the first step that fails answers it:
//   1. the name is looked up byte for byte in the catalog (no trimming, no
//      case folding, no prefix or alias); no match: not handled, and the
//      shell answers with its own not-found failure;
//   2. the caller check of the command's line: a caller other than the main
//      window's web view gets the check's refusal before anything is read;
//   3. the command's byte cap on the arguments text;
//   4. the arguments text is parsed strictly (repeated members refused) and
//      must be an object; a command without arguments ignores it unread;
//   5. the state the body takes: "state not registered" at once, no wait;
//   6. the body's arguments, each read from its member: argument error;
//   7. the body; its value is encoded as the reply, and its failure's
//      telemetry report (if any) is sent here, once, and nowhere else.
// Steps 2 to 7 run in a task of their own on the shared runtime: the main
// thread only looks the name up and hands the call over. The shell's own
// window commands are the exception: they run at once on the main thread,
// against the calling window, under a cap of a few KiB.
//
// Every call is a task of its own, owned by the dispatcher: calls of one
// command run concurrently and may answer in any order. Every call is
// answered exactly once. One that cannot finish (cancelled by `drain` or by
// the dispatcher going, refused once a drain has begun, or dropped by a
// stopped runtime) is answered with the shell's own failure
// (`kCallNotFinished`), and its command is logged ("command.call_unfinished"),
// so that a save cut short by a quit is reported, never silently lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "libs/core/clock.hpp"

namespace vz::app::commands {

inline constexpr std::string_view kMainWebView = "main";

// How long cancelled calls get to end and be answered after a drain's
// deadline (a call waiting on blocking work ends only when that work does).
inline constexpr std::chrono::milliseconds kCancelledCallsWait{250};

// The answer of a call that did not finish; the same as the shell's answer
// to a reply that was never sent.
inline constexpr domain::CommandError kCallNotFinished{"internal_error", "Velmora could not complete that operation."};

struct DispatcherOptions {
  // Empty: the program's catalog. Entries must outlive every call.
  std::span<const CommandEntry> catalog = {};
};

class Dispatcher final : public shell::CommandHandler {
 public:
  // The bodies run on `app`'s runtime and reach its slots; failures go to
  // its failure reporter. `app` must outlive the dispatcher, and its
  // runtime be stopped before the entries of a custom catalog go away.
  explicit Dispatcher(CommandHost& app, DispatcherOptions options = {});
  // Cancels the calls still running (each is answered as it ends).
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Main thread (the shell's). Never blocks and never waits for a body.
  bool handle(shell::CommandCall call, shell::CommandResponder respond) override;
  // The largest cap of the catalog.
  std::size_t max_arguments_bytes() const override { return max_arguments_bytes_; }

  // The catalog entry of exactly this name; allocates nothing.
  const CommandEntry* find(std::string_view name) const;

  // The quit's stop of the calls: from now on a new call is answered with
  // `kCallNotFinished` at once; the calls still running may finish until
  // `deadline` on `clock`, then the rest are cancelled and this waits for
  // them to end and be answered, at most `kCancelledCallsWait` longer. True when every call finished in
  // time. Runs on any executor; once is enough (later drains find nothing).
  boost::asio::awaitable<bool> drain(const core::Clock& clock, core::SteadyTime deadline);
  // Task calls handed over and not yet answered. Any thread.
  std::size_t calls_running() const;
  // Calls of a command of the catalog made so far. Any thread.
  std::uint64_t calls_made() const { return calls_made_.load(std::memory_order_relaxed); }

  // The bookkeeping of the calls handed over (command_dispatcher.cpp).
  struct Calls;

 private:
  CommandHost& app_;
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<domain::FailureReporter> reporter_;
  std::vector<const CommandEntry*> by_name_;
  std::size_t max_arguments_bytes_ = 0;
  std::atomic<std::uint64_t> calls_made_{0};
};

// `drain` of a dispatcher that may be gone (nothing to wait for then).
boost::asio::awaitable<bool> drain_calls(std::weak_ptr<Dispatcher> dispatcher, const core::Clock& clock,
                                         core::SteadyTime deadline);

// Steps 2 to 7 for a call whose entry is known, as its task runs them.
boost::asio::awaitable<shell::CommandReply> run_call(const CommandEntry& entry, shell::CommandCall call, CommandHost& app,
                                                     std::shared_ptr<domain::FailureReporter> reporter);

}  // namespace vz::app::commands
