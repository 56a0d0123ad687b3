#include "voice/persona/tavren_journal.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "tests/support/error_of.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/persona/tavren_memory_test_support.hpp"

namespace vz::voice::testing {
namespace {

namespace fs = std::filesystem;
using Kind = TavrenMemoryErrorKind;
using vz::testing::error_of;

TavrenJournalEntryInput call(std::string ended_at = "2024-05-01T09:30:00Z") {
  return {.ended_at = std::move(ended_at),
          .workspace = "orbit",
          .builder_turns = 4,
          .tools = {"open_file"},
          .summary = "Fixed the login test."};
}

std::string entry_json(int n) {
  return R"({"id":"0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e)" + std::to_string(10 + n) +
         R"(","endedAt":"2024-05-01T09:30:00Z","builderTurns":)" + std::to_string(n) +
         R"(,"tools":[],"summary":"call"})";
}

TEST(JournalEntry, RecordChecksEveryBoundAndNormalizesWhatItKeeps) {
  auto ok = [](TavrenJournalEntryInput input) { return journal_entry_of(input).has_value(); };
  auto with = [](auto change) {
    TavrenJournalEntryInput input = call();
    change(input);
    return input;
  };
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* what;
    TavrenJournalEntryInput input;
    bool accepted;
  };
  const Case cases[] = {
      {"no offset", call("2024-05-01T09:30:00"), false},
      {"not a time", call("yesterday"), false},
      {"a workspace of 255", with([](auto& i) { i.workspace = std::string(255, 'w'); }), true},
      {"a workspace of 256", with([](auto& i) { i.workspace = std::string(256, 'w'); }), false},
      {"10,000 turns", with([](auto& i) { i.builder_turns = 10'000; }), true},
      {"10,001 turns", with([](auto& i) { i.builder_turns = 10'001; }), false},
      {"32 tools", with([](auto& i) { i.tools.assign(32, "t"); }), true},
      {"33 tools", with([](auto& i) { i.tools.assign(33, "t"); }), false},
      {"a blank tool", with([](auto& i) { i.tools = {"  "}; }), false},
      {"a tool of 64 graphemes", with([&](auto& i) {
         i.tools = {[&] {
           std::string t;
           for (int k = 0; k < 64; ++k) t += family;
           return t;
         }()};
       }),
       true},
      {"a tool of 65", with([](auto& i) { i.tools = {std::string(65, 't')}; }), false},
      {"a key in the summary", with([](auto& i) { i.summary = "-----BEGIN PRIVATE KEY-----"; }), false},
      {"a token in the workspace", with([](auto& i) { i.workspace = "xoxb-123456789012-abcdefghijkl"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(c.input), c.accepted) << c.what;

  auto later = journal_entry_of(with([](auto& i) {
    i.ended_at = " 2024-05-01T21:15:30.987-04:00 ";
    i.workspace = "   ";
    i.tools = {" padded "};
    i.summary = std::string(500, 's');
  }));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->ended_at, "2024-05-02T01:15:30Z") << "in UTC, the fraction dropped";
  EXPECT_EQ(later->workspace, std::nullopt);
  EXPECT_EQ(later->tools, std::vector<std::string>{" padded "}) << "tools are kept as sent";
  EXPECT_EQ(later->summary, std::string(120, 's'));
  EXPECT_EQ(later->id.version(), 4);
}

TEST(JournalFile, ReadingSkipsBadElementsKeepsTheLastTwentyAndRefusesAnythingButAnArray) {
  auto one = read_journal_text("[" + entry_json(1) + R"(, {"id":"0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e90"}, 7])");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].builder_turns, 1u);
  EXPECT_EQ((*one)[0].workspace, std::nullopt) << "workspace may be missing";

  std::string many = "[";
  for (int n = 0; n < 25; ++n) many += (n ? "," : "") + entry_json(n);
  auto twenty = read_journal_text(many + "]");
  ASSERT_TRUE(twenty.has_value());
  ASSERT_EQ(twenty->size(), 20u);
  EXPECT_EQ(twenty->front().builder_turns, 5u);

  auto positional =
      read_journal_text(R"([["0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e90","2024-05-01T09:30:00Z",null,2,["a"],"s"]])");
  ASSERT_TRUE(positional && positional->size() == 1u);

  for (const char* bad : {"{}", "[1] x", "[", "\"[]\""}) EXPECT_FALSE(read_journal_text(bad).has_value()) << bad;
  EXPECT_EQ(journal_text({}), "[]");
  EXPECT_EQ(
      journal_text(*one),
      "[\n  {\n    \"id\": \"0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e11\",\n    \"endedAt\": \"2024-05-01T09:30:00Z\",\n"
      "    \"workspace\": null,\n    \"builderTurns\": 1,\n    \"tools\": [],\n    \"summary\": \"call\"\n  }\n]");
}

using PersonaJournal = PersonaFolderTest;

TEST_F(PersonaJournal, CallsAreRecordedOnlyWhileMemoryIsOnAndTheTwentyNewestStay) {
  const TavrenMemoryService memory = open();
  auto off = memory.record(call());
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->journal.empty());
  EXPECT_FALSE(fs::exists(file("journal.json"))) << "nothing recorded while memory is off";

  ASSERT_TRUE(memory.update_persona(domain::TavrenPersona{.memory_enabled = true}).has_value());
  for (std::uint32_t n = 1; n <= 21; ++n) {
    TavrenJournalEntryInput input = call();
    input.builder_turns = n;
    ASSERT_TRUE(memory.record(input).has_value()) << n;
  }
  const TavrenMemoryView view = memory.memory();
  ASSERT_EQ(view.journal.size(), 20u);
  EXPECT_EQ(view.journal.front().builder_turns, 2u) << "the oldest went";
  EXPECT_EQ(view.journal.back().builder_turns, 21u);
  EXPECT_EQ(mode_of(file("journal.json")), 0600u);
  EXPECT_EQ(open().memory().journal, view.journal) << "the file holds the same twenty";
  EXPECT_EQ(error_of(memory.record(call("2024-05-01 09:30"))).kind, Kind::InvalidRequest);
}

TEST_F(PersonaJournal, AJournalThatIsNotAnArrayIsSetAsideAtStartUp) {
  put("journal.json", R"({"entries": []})");
  const TavrenMemoryService memory = open();
  EXPECT_EQ(memory.memory().problem, "Tavren's call journal couldn't be read and was set aside.");
  EXPECT_FALSE(fs::exists(file("journal.json")));
  EXPECT_TRUE(fs::exists(file("journal.corrupt-20231114T221320Z.json")));
  ASSERT_TRUE(memory.update_persona(domain::TavrenPersona{.memory_enabled = true}).has_value());
  EXPECT_TRUE(memory.record(call()).has_value()) << "writes go on once the file was moved aside";
}

TEST_F(PersonaJournal, AnUnreadableJournalBlocksRecordingEvenWithMemoryOff) {
  put("journal.json", "[]");
  fs::create_hard_link(file("journal.json"), app_data_ / "second-link.json");
  const TavrenMemoryService memory = open();
  EXPECT_EQ(memory.memory().problem, "Couldn't read Tavren's call journal.");
  EXPECT_EQ(error_of(memory.record(call())).kind, Kind::SaveFailed);
}

}  // namespace
}  // namespace vz::voice::testing
