// Build tool: writes commands.ts, the front end's description of the command
// surface, from the command catalog. Usage: vz_commands_ts <output file>.
// The file is replaced only when its text changes, so the front end's build
// does not rerun for nothing.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/commands/command_data.hpp"
#include "app/commands/commands_ts.hpp"

namespace {

using namespace vz::app::commands;

#define VZ_BUILT(name, permission, arguments, check, cap, body) \
  CommandData{name, permission, arguments, Check::check, Runs::Task, cap},
#define VZ_UNBUILT(name, permission, arguments, check, cap) \
  CommandData{name, permission, arguments, Check::check, Runs::Task, cap},
#define VZ_SHELL(name, permission, arguments, body) \
  CommandData{name, permission, arguments, Check::None, Runs::MainThread, kShellCommandCap},

// A plain array: deducing a std::array of this many elements exceeds
// clang's fold-expression nesting limit (the fuzz preset builds this tool).
constexpr CommandData kCatalog[] = {
#include "app/commands/command_catalog.inc"
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vz_commands_ts <output file>\n");
    return 2;
  }
  const std::filesystem::path output = argv[1];
  const std::string text = commands_typescript(kCatalog);
  {
    std::ifstream existing(output, std::ios::binary);
    if (existing && std::string(std::istreambuf_iterator<char>(existing), {}) == text) return 0;
  }
  std::error_code error;
  std::filesystem::create_directories(output.parent_path(), error);
  const std::filesystem::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "vz_commands_ts: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::filesystem::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "vz_commands_ts: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
