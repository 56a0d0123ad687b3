// Holds a lock of a ticket storage folder from a second process, as a second
// copy of a program would, and says so on standard output:
//   fake_ticket_lock_holder owner FOLDER   takes the ownership of the
//                                          folder's executions files:
//                                          "owned" or "busy";
//   fake_ticket_lock_holder lock FILE MS   takes an exclusive lock on FILE
//                                          (made when missing): "held", and
//                                          lets go after MS milliseconds
//                                          (0: never).
// Each answer ends in a line feed. It keeps what it took until its standard
// input reaches its end (or the time has passed), then exits.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"
#include "libs/tickets/execution_files.hpp"

namespace {

void say(const char* answer) {
  std::fputs(answer, stdout);
  std::fflush(stdout);
}

// Until standard input ends, or `limit` has passed (none: no limit).
void hold_until_input_ends(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int timeout = -1;
    if (limit.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&input, 1, timeout);
    if (ready < 0) continue;  // EINTR
    if (ready == 0) return;
    char byte = 0;
    if (::read(STDIN_FILENO, &byte, 1) <= 0) return;
  }
}

int own(const std::filesystem::path& folder) {
  auto owner = vz::tickets::TicketExecutionFile::open(folder);
  say(owner ? "owned\n" : "busy\n");
  hold_until_input_ends(std::chrono::milliseconds(0));
  return owner ? 0 : 1;
}

int lock(const std::filesystem::path& file, std::chrono::milliseconds hold) {
  vz::core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return 1;
  say("held\n");
  hold_until_input_ends(hold);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "owner" && argc == 3) return own(argv[2]);
  if (mode == "lock" && argc == 4) return lock(argv[2], std::chrono::milliseconds(std::stoll(argv[3])));
  return 2;
}
