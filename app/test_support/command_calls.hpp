#pragma once

// Commands called as a window's page calls them, through the program's
// dispatcher. Header-only; tests only.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/commands/command_dispatcher.hpp"

namespace vz::app::testing {

// The answer to come; the call is expected to be handled.
inline std::future<shell::CommandReply> send_command(commands::Dispatcher& dispatcher, std::string command,
                                                     std::string arguments, std::string label = "main") {
  auto answer = std::make_shared<std::promise<shell::CommandReply>>();
  auto future = answer->get_future();
  EXPECT_TRUE(dispatcher.handle({std::move(command), std::move(arguments), std::move(label), nullptr},
                                [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
  return future;
}

// The answer, waited for at most a minute.
inline shell::CommandReply call_command(commands::Dispatcher& dispatcher, std::string command, std::string arguments,
                                        std::string label = "main") {
  auto future = send_command(dispatcher, std::move(command), std::move(arguments), std::move(label));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

}  // namespace vz::app::testing
