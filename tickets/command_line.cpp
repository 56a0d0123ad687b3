#include "tickets/command_line.hpp"

#include <optional>
#include <vector>

#include <CLI/CLI.hpp>

#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::tickets::mcp {
namespace {

constexpr std::size_t kArgumentCount = 5;  // mcp and two option pairs

struct Parsed {
  std::optional<std::string> directory;
  std::optional<std::string> connection;
  std::vector<std::string> words;  // everything that is not one of the options
};

std::optional<Parsed> parse(std::span<const std::string> arguments) {
  CLI::App app;
  app.set_help_flag();  // `--help` is just a word that is not allowed
  app.allow_extras();
  Parsed parsed;
  app.add_option("--directory", parsed.directory)->multi_option_policy(CLI::MultiOptionPolicy::TakeFirst);
  app.add_option("--connection", parsed.connection)->multi_option_policy(CLI::MultiOptionPolicy::TakeFirst);
  app.add_option("words", parsed.words);
  try {
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 reads from the back
    app.parse(reversed);
  } catch (const CLI::ParseError&) {
    return std::nullopt;
  }
  for (const std::string& extra : app.remaining()) parsed.words.push_back(extra);
  return parsed;
}

bool is_connection_id(const std::string& text) { return core::is_valid_utf8(text) && core::Uuid::parse(text); }

}  // namespace

std::expected<CommandLine, CommandLineError> parse_command_line(std::span<const std::string> arguments) {
  auto parsed = parse(arguments);
  if (!parsed || !parsed->directory || !parsed->connection || !is_connection_id(*parsed->connection)) {
    return std::unexpected(CommandLineError::Usage);
  }
  std::filesystem::path directory(*parsed->directory);
  const bool exact = arguments.size() == kArgumentCount && arguments.front() == "mcp" &&
                     parsed->words == std::vector<std::string>{"mcp"};
  if (!exact || !directory.is_absolute()) return std::unexpected(CommandLineError::Refused);
  return CommandLine{std::move(directory), std::move(*parsed->connection)};
}

}  // namespace vz::tickets::mcp
