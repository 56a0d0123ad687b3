#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// The command line of `velmora-tickets`:
//   mcp --directory <absolute storage folder> --connection <connection UUID>
// with the two option pairs in either order and nothing else.
namespace vz::tickets::mcp {

struct CommandLine {
  std::filesystem::path directory;
  std::string connection;  // as given: the store matches it byte for byte
};

enum class CommandLineError : std::uint8_t {
  Usage,    // no folder, or no connection id that reads as a UUID: show the usage line
  Refused,  // both given, but the rest is wrong (extra words, relative folder)
};

// `arguments` excludes the program name. The first `--directory` and the
// first `--connection` count.
std::expected<CommandLine, CommandLineError> parse_command_line(std::span<const std::string> arguments);

}  // namespace vz::tickets::mcp
