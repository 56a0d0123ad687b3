/*
 * Checks the address, the argument filter and the refusal decision as tables of inputs and
 * expected results. Only the functions without side effects are called, so no session bus is
 * needed and the test process is not ended.
 */
#include "platform/desktop/instance_slot_current.hpp"

#include <tuple>

#include <gtest/gtest.h>

namespace vz::platform::instance_slot_current {
namespace {

TEST(InstanceSlot, BusAddressFromIdentifier) {
  // The second row separates the two results: its hyphen stays in the bus name but becomes an
  // underscore in the path.
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> cases = {
      {"com.velmora.zenth", "com.velmora.zenth.SingleInstance", "/com/velmora/zenth/SingleInstance"},
      {"ab.cd-ef", "ab.cd-ef.SingleInstance", "/ab/cd_ef/SingleInstance"},
  };
  for (const auto& [identifier, name, path] : cases) {
    const BusAddress address = bus_address(identifier);
    EXPECT_EQ(address.bus_name, name);
    EXPECT_EQ(address.object_path, path);
  }
}

TEST(InstanceSlot, AppImageRuntimeOptionsDoNotCount) {
  // The prefix ends in a hyphen: "--appimage-" matches it exactly, while "--appimage" is one
  // character short and counts. An empty argument counts as well.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"--appimage-extract", false},
      {"--appimage-x", false},
      {"--appimage-", false},
      {"--appimage", true},
      {"-x", true},
      {"", true},
      {"file.txt", true},
  };
  for (const auto& [argument, counted] : cases) EXPECT_EQ(is_counted_argument(argument), counted) << argument;
}

TEST(InstanceSlot, RefusalDependsOnTheFirstCountedArgument) {
  const std::string plain = "Velmora Zenth is already running.\n";
  const std::string with_arguments =
      "Velmora Zenth is already running and does not accept command-line arguments.\n"
      "A program was started as Velmora Zenth by mistake. If it is a Python virtual environment, its python links "
      "to the Velmora AppImage: recreate the environment with /usr/bin/python3.\n";
  struct Case {
    std::vector<std::string> arguments;
    bool contact;
    int status;
  };
  // The last two rows hold the same arguments in both orders and give 64 each time, because a
  // runtime option is passed over wherever it stands.
  const std::vector<Case> cases = {
      {{}, true, 0},
      {{"--appimage-extract-and-run"}, true, 0},
      {{"--appimage-mount", "--appimage-offset"}, true, 0},
      {{"--appimage"}, false, 64},
      {{"-h"}, false, 64},
      {{"--appimage-mount", "project"}, false, 64},
      {{"project", "--appimage-mount"}, false, 64},
  };
  for (const Case& c : cases) {
    const Refusal refusal = refusal_for(c.arguments);
    EXPECT_EQ(refusal.contact_running_instance, c.contact);
    EXPECT_EQ(refusal.exit_status, c.status);
    // The status selects the expected text, which ties each message to its exit status.
    EXPECT_EQ(refusal.message, c.status == 0 ? plain : with_arguments);
  }
}

}  // namespace
}  // namespace vz::platform::instance_slot_current
