/*
 * Checks the option parser, the model entry parser and the selection check with small JSON texts
 * and hand-built selections. Parsed options are folded into one line of text, so a whole result,
 * its order included, is compared as a string. An empty string then means that no option survived.
 * Most checks run from tables whose case name or entry text is printed on a mismatch.
 */
#include "domain/chat/cursor_model.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

using core::Json;

// Options as "id=current[value:name,...]".
std::string describe_options(const std::vector<CursorModelOption>& options) {
  // Option names and descriptions do not appear in this form, so a test that cares about them has
  // to look at the fields directly.
  std::string out;
  for (const auto& option : options) {
    if (!out.empty()) out += " ";
    out += option.id + "=" + option.current_value + "[";
    for (std::size_t i = 0; i < option.options.size(); ++i) {
      if (i > 0) out += ",";
      out += option.options[i].value + ":" + option.options[i].name;
    }
    out += "]";
  }
  return out;
}

// The arguments are pasted in without escaping, and the choices must already be a JSON array. The
// entry gets no "name", which makes the parser fall back to the id.
std::string select(std::string_view id, std::string_view current, std::string_view options) {
  return R"({"id":")" + std::string(id) + R"(","type":"select","currentValue":")" + std::string(current) +
         R"(","options":)" + std::string(options) + "}";
}

TEST(CursorModelTest, OptionIdentifiersAreTheClosedSetOfSeven) {
  for (std::string_view id :
       {"fast", "effort", "context", "thinking", "reasoning", "thought_level", "reasoning_effort"}) {
    EXPECT_TRUE(is_cursor_option_id(id)) << id;
  }
  // The match is exact: a capital letter or a trailing space is enough to miss.
  for (std::string_view id : {"model", "Effort", "", "fast "}) EXPECT_FALSE(is_cursor_option_id(id)) << id;
}

TEST(CursorModelTest, OnlyWellFormedOptionsAreRead) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expected;
  };
  // The second choice has no name, so its label is expected to be its value, "high".
  const std::string low_high = R"([{"value":"low","name":"Low"},{"value":"high"}])";
  // Choices v0 to v39, eight more than the 32 items that are looked at.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + R"({"value":"v)" + std::to_string(i) + R"("})";
  forty += "]";
  // Seven valid entries, one for each known id, followed by thirteen with an unknown id that yield
  // nothing.
  std::string twenty = "[";
  for (int i = 0; i < 20; ++i) {
    static const char* ids[] = {"fast",      "effort",        "context",         "thinking",
                                "reasoning", "thought_level", "reasoning_effort"};
    twenty += std::string(i ? "," : "") + (i < 7 ? select(ids[i], "a", R"([{"value":"a"}])") : R"({"id":"x"})");
  }
  twenty += "]";
  // In the group case, G opens into low and high, max is a plain item, and the last group opens
  // into an item that has only "options" and no value, so deep is not reached. In the value shapes
  // case, eight items leave two: the 64-byte text and "A-z.0_9"; the space, the slash, the 65
  // bytes, the empty text, the number and the bare string all fail.
  const std::vector<Case> cases = {
      {"not an object", "[1]", ""},
      {"absent", "{}", ""},
      {"null", R"({"configOptions":null})", ""},
      {"object", R"({"configOptions":{}})", ""},
      {"text", R"({"configOptions":"x"})", ""},
      {"plain", R"({"configOptions":[)" + select("effort", "high", low_high) + "]}", "effort=high[low:Low,high:high]"},
      {"first with the id taken even when it fails",
       R"({"configOptions":[{"id":"effort","type":"toggle","currentValue":"a","options":[{"value":"a"}]},)" +
           select("effort", "high", low_high) + "]}",
       ""},
      {"current value not among usable choices",
       R"({"configOptions":[)" + select("fast", "max", R"([{"value":"max x"},{"value":"on"}])") + "]}", ""},
      {"empty options", R"({"configOptions":[)" + select("fast", "on", "[]") + "]}", ""},
      {"groups flattened one level",
       R"({"configOptions":[)" +
           select(
               "effort", "max",
               R"([{"name":"G","options":[{"value":"low"},{"value":"high"}]},{"value":"max"},{"options":[{"options":[{"value":"deep"}]}]}])") +
           "]}",
       "effort=max[low:low,high:high,max:max]"},
      {"first 32 items and first of a repeated value",
       R"({"configOptions":[)" + select("context", "v0", forty) + "," +
           select("fast", "a", R"([{"value":"a","name":"First"},{"value":"a","name":"Second"}])") + "]}",
       [] {
         std::string s = "context=v0[";
         // Stops at v31, the last of the 32 items; the choices have no names, so each value stands
         // on both sides of the colon.
         for (int i = 0; i < 32; ++i)
           s += std::string(i ? "," : "") + "v" + std::to_string(i) + ":v" + std::to_string(i);
         return s + "] fast=a[a:First]";
       }()},
      {"value shapes",
       R"({"configOptions":[)" +
           select("thinking", std::string(64, 'a'),
                  R"([{"value":"a b"},{"value":"a/b"},{"value":")" + std::string(65, 'b') + R"("},{"value":")" +
                      std::string(64, 'a') + R"("},{"value":"A-z.0_9"},{"value":""},{"value":3},"s"])") +
           "]}",
       "thinking=" + std::string(64, 'a') + "[" + std::string(64, 'a') + ":" + std::string(64, 'a') +
           ",A-z.0_9:A-z.0_9]"},
      {"first 16 entries", R"({"configOptions":)" + twenty + "}",
       "fast=a[a:a] effort=a[a:a] context=a[a:a] thinking=a[a:a] reasoning=a[a:a] thought_level=a[a:a] "
       "reasoning_effort=a[a:a]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_options(cursor_model_options(Json::parse(c.answer))), c.expected) << c.name;

  // Twenty entries: only the first 16 are looked at.
  std::string late = R"({"configOptions":[)";
  // Sixteen entries with an unknown id fill the whole window, so the well-formed "fast" entry at
  // index 16 is not read. This shows that rejected entries count towards the bound.
  for (int i = 0; i < 16; ++i) late += R"({"id":"x"},)";
  late += select("fast", "a", R"([{"value":"a"}])") + "]}";
  EXPECT_EQ(describe_options(cursor_model_options(Json::parse(late))), "");
}

TEST(CursorModelTest, LabelsAreCutToFiveHundredTwelveCharactersOrFallBack) {
  std::string long_label;
  // Each of these characters takes two bytes in UTF-8, so a cut at 512 characters leaves 1024
  // bytes. A cut that counted bytes would leave half as much and fail the comparisons below.
  for (int i = 0; i < 600; ++i) long_label += "é";
  const Json answer = Json{
      {"configOptions", Json::array({Json{{"id", "fast"},
                                          {"type", "select"},
                                          {"currentValue", "on"},
                                          {"name", long_label},
                                          {"description", 5},
                                          {"options", Json::array({Json{{"value", "on"}, {"name", long_label}}})}}})}};
  auto options = cursor_model_options(answer);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].name, long_label.substr(0, 1024));
  // The description was given as the number 5, which is treated like a missing text and falls back
  // to the empty string.
  EXPECT_EQ(options[0].description, "");
  EXPECT_EQ(options[0].options[0].name, long_label.substr(0, 1024));
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(to_json(options[0]).dump(),
            R"({"id":"fast","name":")" + long_label.substr(0, 1024) +
                R"(","description":"","currentValue":"on","options":[{"value":"on","name":")" +
                long_label.substr(0, 1024) + R"("}]})");

  auto unnamed =
      cursor_model_options(Json::parse(R"({"configOptions":[)" + select("fast", "on", R"([{"value":"on"}])") + "]}"));
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].name, "fast");
}

TEST(CursorModelTest, ModelEntriesNeedAClean256ByteValueTakenOnce) {
  // One set serves the whole table, so the order of the cases matters: the second "gpt-9" is
  // refused only because the first has taken it.
  std::set<std::string> taken;
  struct Case {
    std::string entry;
    std::optional<std::string> expected;  // "id=name options"
  };
  // The expected text ends in a space when an entry has no options, because the separator is
  // written anyway. The tab and U+0085 reach the parser as JSON escapes, while U+00A0 stands in
  // the text as the character itself. The lengths 257 and 256 lie on either side of the bound.
  const std::vector<Case> cases = {
      {R"({"value":"gpt-9","name":"GPT 9","configOptions":[{"id":"fast","type":"select","currentValue":"on","options":[{"value":"on"}]}]})",
       "gpt-9=GPT 9 fast=on[on:on]"},
      {R"({"value":"gpt-9","name":"again"})", std::nullopt},
      {R"({"value":"sonnet-x"})", "sonnet-x=sonnet-x "},
      {R"({"value":"a b"})", std::nullopt},
      {R"({"value":"a\tb"})", std::nullopt},
      {"{\"value\":\"a\u00a0b\"}", std::nullopt},
      {R"({"value":"a\u0085b"})", std::nullopt},
      {R"({"value":")" + std::string(257, 'm') + R"("})", std::nullopt},
      {R"({"value":")" + std::string(256, 'm') + R"("})", std::string(256, 'm') + "=" + std::string(256, 'm') + " "},
      {R"({"value":""})", std::nullopt},
      {R"({"id":"x"})", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = parse_cursor_model_entry(Json::parse(c.entry), taken);
    std::optional<std::string> got;
    if (entry) got = entry->id + "=" + entry->name + " " + describe_options(entry->config_options);
    // The message shows just the first 60 bytes, since two entries are over 256 bytes long.
    EXPECT_EQ(got, c.expected) << c.entry.substr(0, 60);
  }
}

TEST(CursorModelTest, StoredSelectionsAreChecked) {
  // Without a value the selection holds a boolean, the case in which the check finds no string in
  // the variant.
  auto sel = [](std::string id, std::optional<std::string> value) {
    ChatProviderOptionSelection s;
    s.id = std::move(id);
    if (value) {
      s.value = *value;
    } else {
      s.value = true;  // not a text: no value for a Cursor option
    }
    return s;
  };
  struct Case {
    std::string name;
    std::vector<ChatProviderOptionSelection> selections;
    bool expected;
  };
  // The size is checked before any id, so this list is refused before its repeated ids are looked
  // at.
  std::vector<ChatProviderOptionSelection> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(sel("fast", "on"));
  // An empty list is valid, and one bad selection makes the whole list invalid. "A-z.0_9" has
  // every kind of character a value may hold.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"good", {sel("fast", "on"), sel("effort", "A-z.0_9")}, true},
      {"seventeen", seventeen, false},
      {"model", {sel("model", "x")}, false},
      {"repeated", {sel("fast", "on"), sel("fast", "off")}, false},
      {"no value", {sel("fast", std::nullopt)}, false},
      {"empty value", {sel("fast", "")}, false},
      {"64 bytes", {sel("fast", std::string(64, 'a'))}, true},
      {"65 bytes", {sel("fast", std::string(65, 'a'))}, false},
      {"slash", {sel("fast", "a/b")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_cursor_selections(c.selections), c.expected) << c.name;
}

}  // namespace
}  // namespace vz::domain
