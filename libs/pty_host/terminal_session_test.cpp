#include "libs/pty_host/terminal_session.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::pty {
namespace {

TerminalLaunch valid_launch() {
  return TerminalLaunch{.executable = "/bin/sh",
                        .arguments = {"-c", ""},
                        .working_directory = "/tmp",
                        .environment = {{"A", ""}, {"a", "x"}},
                        .columns = 80,
                        .rows = 24};
}

TEST(TerminalLaunch, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(TerminalLaunch&)> change;
    bool valid;
  };
  const std::string half(kMaxLaunchArgumentBytes / 2, 'x');
  const Case cases[] = {
      {"baseline with empty argument and value, names differing in case", [](TerminalLaunch&) {}, true},
      {"4096 arguments", [](TerminalLaunch& l) { l.arguments.assign(4096, "a"); }, true},
      {"4097 arguments", [](TerminalLaunch& l) { l.arguments.assign(4097, "a"); }, false},
      {"4096 environment entries",
       [](TerminalLaunch& l) {
         l.environment.clear();
         for (int i = 0; i < 4096; ++i) l.environment.emplace_back("V" + std::to_string(i), "");
       },
       true},
      {"4097 environment entries",
       [](TerminalLaunch& l) {
         l.environment.clear();
         for (int i = 0; i < 4097; ++i) l.environment.emplace_back("V" + std::to_string(i), "");
       },
       false},
      {"arguments exactly 1 MiB",
       [&](TerminalLaunch& l) {
         l.arguments = {half, half};
       },
       true},
      {"arguments 1 MiB + 1",
       [&](TerminalLaunch& l) {
         l.arguments = {half, half, "x"};
       },
       false},
      {"environment exactly 1 MiB, separators not counted",
       [&](TerminalLaunch& l) {
         l.environment = {{half.substr(1) + "N", half}};
       },
       true},
      {"environment 1 MiB + 1",
       [&](TerminalLaunch& l) {
         l.environment = {{half + "N", half}};
       },
       false},
      {"empty name",
       [](TerminalLaunch& l) {
         l.environment = {{"", "x"}};
       },
       false},
      {"name with =",
       [](TerminalLaunch& l) {
         l.environment = {{"A=B", "x"}};
       },
       false},
      {"repeated name",
       [](TerminalLaunch& l) {
         l.environment = {{"A", "1"}, {"A", "2"}};
       },
       false},
      {"NUL in value",
       [](TerminalLaunch& l) {
         l.environment = {{"A", std::string("x\0y", 3)}};
       },
       false},
      {"NUL in argument", [](TerminalLaunch& l) { l.arguments = {std::string("\0", 1)}; }, false},
      {"relative executable", [](TerminalLaunch& l) { l.executable = "sh"; }, false},
      {"NUL in working folder", [](TerminalLaunch& l) { l.working_directory = std::string("/tmp\0x", 6); }, false},
      {"columns 32767", [](TerminalLaunch& l) { l.columns = 32767; }, true},
      {"columns 32768", [](TerminalLaunch& l) { l.columns = 32768; }, false},
      {"columns 0", [](TerminalLaunch& l) { l.columns = 0; }, false},
      {"rows 32768", [](TerminalLaunch& l) { l.rows = 32768; }, false},
      {"rows 0", [](TerminalLaunch& l) { l.rows = 0; }, false},
  };
  for (const auto& c : cases) {
    TerminalLaunch launch = valid_launch();
    c.change(launch);
    auto result = launch.validate();
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), core::PlatformError::InvalidRequest) << c.name;
    }
  }
}

TEST(TerminalLaunch, JsonFormsAndRefusals) {
  auto json = to_json(valid_launch());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(core::write_json(*json), R"({"executable":"/bin/sh","arguments":["-c",""],"workingDirectory":"/tmp",)"
                                     R"("environment":[["A",""],["a","x"]],"columns":80,"rows":24})");
  auto back = read_terminal_launch(*json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, valid_launch());

  auto positional = core::parse_json(R"(["/bin/sh",["-c",""],"/tmp",[["A",""],["a","x"]],80,24])");
  auto from_array = read_terminal_launch(*positional);
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_array, valid_launch());

  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case refusals[] = {
      {R"({"executable":"/bin/sh","arguments":[],"workingDirectory":"/","environment":[],"columns":1,"rows":1,"x":1})",
       "$.x: unknown field"},
      {R"({"executable":"/bin/sh","arguments":[],"workingDirectory":"/","environment":[],"columns":65536,"rows":1})",
       "$.columns"},
      {R"({"arguments":[],"workingDirectory":"/","environment":[],"columns":1,"rows":1})", "executable"},
      {R"("launch")", "expected struct TerminalLaunch"},
  };
  for (const auto& c : refusals) {
    auto parsed = core::parse_json(c.text);
    ASSERT_TRUE(parsed.has_value());
    auto result = read_terminal_launch(*parsed);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_NE(result.error().to_string().find(c.fragment), std::string::npos) << result.error().to_string();
  }

  TerminalLaunch bad_path = valid_launch();
  bad_path.executable = "/bin/\xff";
  auto refused = to_json(bad_path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "path contains invalid UTF-8 characters");
}

TEST(TerminalExitStatus, JsonForms) {
  EXPECT_EQ(core::write_json(to_json(TerminalExitStatus{})), R"({"code":null,"signal":null})");
  EXPECT_EQ(core::write_json(to_json(TerminalExitStatus{-1, "SIGKILL"})), R"({"code":-1,"signal":"SIGKILL"})");
  auto empty = read_terminal_exit_status(*core::parse_json("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, TerminalExitStatus{});
  auto extra = read_terminal_exit_status(*core::parse_json(R"({"code":3,"future":true})"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->code, 3);
  auto wrong = read_terminal_exit_status(*core::parse_json("[]"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("struct TerminalExitStatus"), std::string::npos);
}

TEST(TerminalLaunch, EnvironmentPredicates) {
  struct Case {
    std::vector<EnvironmentEntry> environment;
    bool codex, claude, isolates;
  };
  const Case cases[] = {
      {{}, false, false, false},
      {{{"VELMORA_SSH_ASKPASS", "1"}}, false, false, true},
      {{{"VELMORA_SSH_ASKPASS", "true"}}, false, false, false},
      {{{"velmora_ssh_askpass", "1"}}, false, false, false},
      {{{"codex_home", ""}}, true, false, true},
      {{{"Claude_Config_Dir", "/x"}}, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_codex_environment(c.environment), c.codex);
    EXPECT_EQ(is_managed_claude_environment(c.environment), c.claude);
    EXPECT_EQ(isolates_inherited_environment(c.environment), c.isolates);
  }
}

}  // namespace
}  // namespace vz::pty
