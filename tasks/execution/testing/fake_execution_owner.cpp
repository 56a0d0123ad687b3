// Takes the ownership of the executions files of the folder named by its one
// argument, as a second copy of the desktop program would, and says so on
// standard output ("owned" or "busy" and a line feed). It keeps the
// ownership until its standard input reaches its end, then exits.

#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "libs/tickets/execution_files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto owner = vz::tickets::TicketExecutionFile::open(std::filesystem::path(argv[1]));
  std::fputs(owner ? "owned\n" : "busy\n", stdout);
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return owner ? 0 : 1;
}
