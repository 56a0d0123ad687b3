#include "app/shell/shell_window.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vz::app::shell {
namespace {

// A JavaScript context of its own: the values a page posts are of this kind.
class CallIntake : public ::testing::Test {
 protected:
  ~CallIntake() override { g_object_unref(context_); }

  JSCValue* evaluate(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
    values_.emplace_back(value, g_object_unref);
    return value;
  }

  JSCContext* context_ = jsc_context_new();
  std::vector<std::unique_ptr<JSCValue, decltype(&g_object_unref)>> values_;
};

// A size line of /proc/self/status (VmRSS: now, VmHWM: the peak since the
// last reset), in KiB.
std::optional<std::size_t> resident_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return std::nullopt;
}

TEST_F(CallIntake, TakesStringsOfAtMostTheCapInUtf8Bytes) {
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
  for (const Case& c : cases) EXPECT_EQ(read_call_text(evaluate(c.script), c.cap), c.text) << c.script;
}

TEST_F(CallIntake, RefusesAnOverlongCallWithoutCopyingIt) {
  // 2^28 units built by doubling: the engine keeps it as a tree of halves,
  // a few bytes, until someone asks for its characters (256 MiB, and as
  // much again in UTF-8).
  JSCValue* call = evaluate("var s = '{}'; for (var i = 0; i < 27; ++i) s = s + s; s");
  ASSERT_EQ(jsc_value_to_int32(evaluate("s.length")), 1 << 28);
  const auto before = resident_kib("VmRSS:");
  ASSERT_TRUE(before.has_value());
  {
    // Restarts the peak resident size from the present one.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  EXPECT_EQ(read_call_text(call, 64u << 20), std::nullopt);
  const auto peak = resident_kib("VmHWM:");
  ASSERT_TRUE(peak.has_value());
  EXPECT_LT(*peak, *before + (64u << 10)) << "the refused call's characters were produced";
}

}  // namespace
}  // namespace vz::app::shell
