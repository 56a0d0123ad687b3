#include "app/shell/shell_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vz::app::shell {
namespace {

// The values a page posts, made in a JavaScript context of their own. The
// engine sets up signal handlers for the whole process, which would stay
// for the tests that follow (the crash hook's among them): each case runs in
// a process of its own and says on standard error what went wrong.
void in_own_process(const std::function<std::string(JSCContext*)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = body(jsc_context_new());
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The caller owns nothing: the context keeps its values for the process.
JSCValue* evaluate(JSCContext* context, const std::string& script) {
  return jsc_context_evaluate(context, script.c_str(), -1);
}

// A size line of /proc/self/status (VmRSS: now, VmHWM: the peak since the
// last reset), in KiB.
std::optional<std::size_t> resident_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return std::nullopt;
}

TEST(CallIntake, TakesStringsOfAtMostTheCapInUtf8Bytes) {
  in_own_process([](JSCContext* context) {
    struct Case {
      std::string script;
      std::size_t cap;
      std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"'abc'", 3, "abc"},
        {"''", 0, ""},
        {"'abcd'", 3, std::nullopt},
        {"'\\u00e9\\u00e9'", 4, "\u00e9\u00e9"},
        // Three units, under the cap, yet six bytes of UTF-8.
        {"'\\u00e9\\u00e9\\u00e9'", 4, std::nullopt},
        {"'\\ud83d\\ude00'", 4, "\U0001F600"},
        {"'a\\u0000b'", 3, std::string("a\0b", 3)},
        {"42", 100, std::nullopt},
        {"({length: 1, toString() { return 'x'; }})", 100, std::nullopt},
        {"new String('x')", 100, std::nullopt},
    };
    std::string failures;
    for (const Case& c : cases) {
      const auto text = read_call_text(evaluate(context, c.script), c.cap);
      if (text != c.text) failures += c.script + " read as " + text.value_or("nothing") + "\n";
    }
    return failures;
  });
}

TEST(CallIntake, RefusesAnOverlongCallWithoutCopyingIt) {
  in_own_process([](JSCContext* context) -> std::string {
    // 2^28 units built by doubling: the engine keeps it as a tree of
    // halves, a few bytes, until someone asks for its characters (256 MiB,
    // and as much again in UTF-8).
    JSCValue* call = evaluate(context, "var s = '{}'; for (var i = 0; i < 27; ++i) s = s + s; s");
    if (jsc_value_to_int32(evaluate(context, "s.length")) != 1 << 28) return "the call is not 2^28 units long\n";
    const auto before = resident_kib("VmRSS:");
    // Restarts the peak resident size from the present one.
    std::ofstream("/proc/self/clear_refs") << "5";
    if (read_call_text(call, 64u << 20)) return "the overlong call was taken\n";
    const auto peak = resident_kib("VmHWM:");
    if (!before || !peak) return "no resident sizes\n";
    if (*peak >= *before + (64u << 10)) {
      return "the refused call's characters were produced: the peak grew by " + std::to_string(*peak - *before) +
             " KiB\n";
    }
    return {};
  });
}

}  // namespace
}  // namespace vz::app::shell
