#include "tickets/command_line.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::tickets::mcp {
namespace {

constexpr std::string_view kId = "0b7e6a40-5e0b-4d8c-9a43-3f7f2f0e7a11";

TEST(CommandLine, ReadsTheTwoOptionPairsInEitherOrderAndRefusesTheRest) {
  const std::string id(kId);
  struct Case {
    std::vector<std::string> arguments;
    std::optional<CommandLineError> error;
  };
  const Case cases[] = {
      {{"mcp", "--directory", "/data/Tickets", "--connection", id}, std::nullopt},
      {{"mcp", "--connection", id, "--directory", "/data/Tickets"}, std::nullopt},
      // Any of the four UUID forms reads as one; the store then matches the text.
      {{"mcp", "--directory", "/d", "--connection", "{0B7E6A40-5E0B-4D8C-9A43-3F7F2F0E7A11}"}, std::nullopt},
      {{"mcp", "--directory", "Tickets", "--connection", id}, CommandLineError::Refused},
      {{"mcp", "--directory", "/d", "--connection", id, "extra"}, CommandLineError::Refused},
      {{"serve", "--directory", "/d", "--connection", id}, CommandLineError::Refused},
      {{"--directory", "/d", "mcp", "--connection", id}, CommandLineError::Refused},
      {{"mcp", "--directory=/d", "--connection", id}, CommandLineError::Refused},
      {{"mcp", "--directory", "/d", "--connection", "not-a-uuid"}, CommandLineError::Usage},
      {{"mcp", "--directory", "/d", "--connection", "\xff"}, CommandLineError::Usage},
      {{"mcp", "--directory", "/d"}, CommandLineError::Usage},
      {{"mcp", "--connection", id}, CommandLineError::Usage},
      {{"mcp", "--connection", id, "--directory"}, CommandLineError::Usage},
      {{"--help"}, CommandLineError::Usage},
      {{}, CommandLineError::Usage},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& argument : c.arguments) shown += argument + " ";
    auto parsed = parse_command_line(c.arguments);
    if (c.error) {
      EXPECT_FALSE(parsed.has_value()) << shown;
      if (!parsed) {
        EXPECT_EQ(parsed.error(), *c.error) << shown;
      }
    } else {
      ASSERT_TRUE(parsed.has_value()) << shown;
      EXPECT_EQ(parsed->directory, c.arguments[c.arguments[1] == "--directory" ? 2 : 4]);
      EXPECT_EQ(parsed->connection, c.arguments[c.arguments[1] == "--connection" ? 2 : 4]) << "kept as given";
    }
  }
}

}  // namespace
}  // namespace vz::tickets::mcp
