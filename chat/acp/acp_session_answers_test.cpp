/*
 * Feeds literal JSON answers to the readers of a session answer and compares what comes back with
 * tables of expected results. Models and current ids are first flattened to short strings, so a
 * row can state its whole expectation as text, while the mode selector and its choices are
 * compared directly. The rows dwell on precedence between the two answer shapes and on members of
 * the wrong type, which must read as absent. The last test goes through the domain parser first,
 * because the stored form is built from a parsed entry.
 */
#include "chat/acp/acp_session_answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::chat::acp {
namespace {

using core::Json;

// Joins the models as "id=name (description)". A missing description leaves the parentheses out,
// while an empty one would print as "()", so the two stay apart.
std::string describe_models(const std::vector<persistence::StoredAcpModel>& models) {
  std::string out;
  for (const auto& model : models) {
    if (!out.empty()) out += ", ";
    out += model.id + "=" + model.name;
    if (model.description) out += " (" + *model.description + ")";
  }
  return out;
}

// The quotes make a present but empty id print as '', which cannot be mistaken for "none".
std::string describe_current(const std::optional<std::string>& current) {
  return current ? "'" + *current + "'" : "none";
}

// The list and the current id fall back separately. A "models" object with currentModelId 7 and no
// availableModels takes both from the selector, whereas an availableModels array without a usable
// entry yields an empty list and still leaves the current id to the selector.
TEST(AcpSessionAnswersTest, ModelsAndCurrentModelComeFromTheModelsObjectBeforeConfigOptions) {
  struct Case {
    std::string name;
    std::string answer;
    std::string models;
    std::string current;
  };
  // The second choice has no name, so rows that fall back to this selector also show the value
  // standing in for the name.
  const std::string selector =
      R"({"category":"model","id":"m","currentValue":"fast","options":[{"value":"fast","name":"Fast"},{"value":"slow"}]})";
  const std::vector<Case> cases = {
      {"both shapes",
       R"({"models":{"availableModels":[{"modelId":"a","name":"A","description":"first"},{"modelId":"b"}],"currentModelId":"b"},"configOptions":[)" +
           selector + "]}",
       "a=A (first), b=b", "'b'"},
      {"models without qualifying entries",
       R"({"models":{"availableModels":[{"name":"x"},{"modelId":""},{"modelId":5},"m"]},"configOptions":[)" + selector +
           "]}",
       "", "'fast'"},
      {"models object without availableModels", R"({"models":{"currentModelId":7},"configOptions":[)" + selector + "]}",
       "fast=Fast, slow=slow", "'fast'"},
      {"models not an object", R"({"models":[1],"configOptions":[)" + selector + "]}", "fast=Fast, slow=slow",
       "'fast'"},
      {"empty current model id", R"({"models":{"availableModels":[],"currentModelId":""}})", "", "''"},
      {"name and description of the wrong type",
       R"({"models":{"availableModels":[{"modelId":"m1","name":3,"description":false}]}})", "m1=m1", "none"},
      {"first model selector without currentValue wins",
       R"({"configOptions":[{"category":"mode","currentValue":"x"},{"category":"model","options":[]},{"category":"model","currentValue":"late","options":[{"value":"late"}]}]})",
       "", "none"},
      {"selector current value not a string",
       R"({"configOptions":[{"category":"model","currentValue":1,"options":[{"value":"v"}]}]})", "v=v", "none"},
      {"id model is not a model selector",
       R"({"configOptions":[{"id":"model","currentValue":"x","options":[{"value":"x"}]}]})", "", "none"},
      {"not an object", "[1,2]", "", "none"},
      {"null", "null", "", "none"},
  };
  for (const auto& c : cases) {
    const Json answer = Json::parse(c.answer);
    EXPECT_EQ(describe_models(models_from_session_response(answer)), c.models) << c.name;
    EXPECT_EQ(describe_current(current_model_id_from_session_response(answer)), c.current) << c.name;
  }
}

// The position in the array decides, not which member matched: an id match and a category match
// are tried in both orders and the earlier one wins. The bare string "mode" is passed over because
// it is not an object.
TEST(AcpSessionAnswersTest, TheModeSelectorIsTheFirstOptionWithModeAsCategoryOrId) {
  struct Case {
    std::string answer;
    std::optional<std::string> expected_id;
  };
  const std::vector<Case> cases = {
      {R"({"configOptions":[{"id":"other","category":"mode"},{"id":"mode","category":"x"}]})", "other"},
      {R"({"configOptions":[{"id":"mode","category":"x"},{"id":"other","category":"mode"}]})", "mode"},
      {R"({"configOptions":["mode",{"id":"m2","category":"model"},{"id":"m3","category":"mode"}]})", "m3"},
      {R"({"configOptions":[{"id":"a","category":"model"}]})", std::nullopt},
      {R"({"configOptions":{"id":"mode"}})", std::nullopt},
      {R"({"modes":{}})", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json answer = Json::parse(c.answer);
    // The pointer leads into `answer`, which therefore has to outlive the checks below.
    const Json* option = config_option(answer);
    if (!c.expected_id) {
      EXPECT_EQ(option, nullptr) << c.answer;
      continue;
    }
    ASSERT_NE(option, nullptr) << c.answer;
    EXPECT_EQ(option->at("id"), *c.expected_id) << c.answer;
  }
}

// A group's own empty value adds no choice, but its members are read: g1 and g2 come from inside,
// z from beside it. The value "deep" sits one group further down and is not reached.
TEST(AcpSessionAnswersTest, SelectValuesEnterGroupsOneLevelAndNameChoicesByValueWhenUnnamed) {
  struct Case {
    std::string option;
    std::vector<AcpChoice> expected;
  };
  const std::vector<Case> cases = {
      {R"({"options":[{"value":"a","name":"Ask"},{"value":"b"},{"value":"c","name":7}]})",
       {{"a", "Ask"}, {"b", "b"}, {"c", "c"}}},
      {R"({"options":[{"value":"","options":[{"value":"g1"},{"value":"g2","name":"G2"},"x",{"value":""}]},{"value":"z"}]})",
       {{"g1", "g1"}, {"g2", "G2"}, {"z", "z"}}},
      {R"({"options":[{"group":"outer","options":[{"options":[{"value":"deep"}]}]}]})", {}},
      {R"({"options":[1,"a",null,{"value":3}]})", {}},
      {R"({"options":{"value":"a"}})", {}},
      {R"(["a"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_values(Json::parse(c.option)), c.expected) << c.option;
}

TEST(AcpSessionAnswersTest, CursorModelEntriesAreStoredWithTheirOptionsInStoredForm) {
  std::set<std::string> taken;
  auto entry = domain::parse_cursor_model_entry(
      Json::parse(
          R"({"value":"m","configOptions":[{"id":"fast","type":"select","currentValue":"on","options":[{"value":"on","name":"On"}]}]})"),
      taken);
  ASSERT_TRUE(entry.has_value());
  const auto stored = stored_acp_model(*entry);
  // Comparing the dumped text pins the member order and the null description too. The input names
  // neither the model nor its option, so both take their id as name.
  EXPECT_EQ(
      persistence::to_json(stored).dump(),
      R"({"id":"m","name":"m","description":null,"configOptions":[{"id":"fast","name":"fast","description":"","currentValue":"on","options":[{"value":"on","name":"On"}]}]})");
}

}  // namespace
}  // namespace vz::chat::acp
