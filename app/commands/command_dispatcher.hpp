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
// Every call is a separate task: calls of one command run concurrently and
// may answer in any order. Nothing waits for or cancels a task; stopping the
// shared runtime ends the ones still running (their calls get the shell's
// dropped-reply failure).

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"

namespace vz::app::commands {

inline constexpr std::string_view kMainWebView = "main";

struct DispatcherOptions {
  // Empty: the program's catalog. Entries must outlive every call.
  std::span<const CommandEntry> catalog = {};
};

class Dispatcher final : public shell::CommandHandler {
 public:
  // The bodies run on `app`'s runtime and reach its slots; failures go to
  // its failure reporter. `app` must outlive the dispatcher, and its
  // runtime be stopped before the entries of a custom catalog go away.
  explicit Dispatcher(AppState& app, DispatcherOptions options = {});

  // Main thread (the shell's). Never blocks and never waits for a body.
  bool handle(shell::CommandCall call, shell::CommandResponder respond) override;
  // The largest cap of the catalog.
  std::size_t max_arguments_bytes() const override { return max_arguments_bytes_; }

  // The catalog entry of exactly this name; allocates nothing.
  const CommandEntry* find(std::string_view name) const;

 private:
  AppState& app_;
  std::shared_ptr<domain::FailureReporter> reporter_;
  std::vector<const CommandEntry*> by_name_;
  std::size_t max_arguments_bytes_ = 0;
};

// Steps 2 to 7 for a call whose entry is known, as its task runs them.
boost::asio::awaitable<shell::CommandReply> run_call(const CommandEntry& entry, shell::CommandCall call, AppState& app,
                                                     std::shared_ptr<domain::FailureReporter> reporter);

}  // namespace vz::app::commands
