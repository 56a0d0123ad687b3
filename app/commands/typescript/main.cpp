// Build tool: writes commands.ts, the front end's contract with the core,
// from the program's command catalog. Usage: vz_commands_ts <output file>.
// The file is kept in the source tree (the front end builds before the
// program that would generate it); a test of the app checks it is current.
// The file is replaced only when its text changes.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/commands/command_catalog.hpp"
#include "app/commands/commands_ts.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vz_commands_ts <output file>\n");
    return 2;
  }
  const std::filesystem::path output = argv[1];
  const std::string text = vz::app::commands::commands_typescript(vz::app::commands::command_catalog());
  {
    std::ifstream existing(output, std::ios::binary);
    if (existing && std::string(std::istreambuf_iterator<char>(existing), {}) == text) return 0;
  }
  const std::filesystem::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "vz_commands_ts: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "vz_commands_ts: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
