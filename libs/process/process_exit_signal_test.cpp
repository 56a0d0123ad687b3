/*
 * Checks the signal texts against a table of numbers, then against a real child that ends itself
 * by a signal, which also covers the conversion from the kernel's wait record.
 */
#include "libs/process/process_exit_signal.hpp"

#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/process/pty_process.hpp"

namespace vz::pty {
namespace {

TEST(ExitSignalText, NamesEverySignalThatCanEndAProcess) {
  const std::pair<int, std::string> cases[] = {
      {SIGKILL, "Killed"},
      {SIGSEGV, "Segmentation fault"},
      {SIGRTMIN, "SIGRTMIN"},
      {SIGRTMIN + 2, "SIGRTMIN+2"},
      {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
      {0, "Signal 0"},
      {SIGRTMAX + 1, "Signal " + std::to_string(SIGRTMAX + 1)},
  };
  for (const auto& [signal_number, text] : cases) EXPECT_EQ(describe_exit_signal(signal_number), text) << signal_number;
}

TEST(ExitSignalText, AProcessEndedByARealTimeSignal) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The default action is restored first, so that an inherited ignored signal cannot let `raise`
  // return. Should it return, `_exit(0)` gives a normal exit and the comparison below fails.
  if (child == 0) {
    ::signal(SIGRTMIN + 2, SIG_DFL);
    ::raise(SIGRTMIN + 2);
    ::_exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED), 0);
  EXPECT_EQ(exit_status_from_siginfo(info), (TerminalExitStatus{.code = 1, .signal = "SIGRTMIN+2"}));
}

}  // namespace
}  // namespace vz::pty
