/*
 * Checks how staged scratchpad text becomes a note, first by handing strings to read_staged_note
 * and then by asking the service to read a real file. The string tests build their JSON from two
 * small helpers, one for a run and one for the version 2 note around it, so a case shows little
 * more than its runs. The file test works on a single path, where each step replaces what the
 * former one left there, so the order of its statements matters.
 */
#include "import/legacy_swift_migration/migration_scratchpad.hpp"

#include <string>

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

// Bold is fixed at true and the other two at false, so a run expected from this text ends in
// {true, false, false}.
std::string run_text(std::uint64_t location, std::uint64_t length) {
  return R"({"location":)" + std::to_string(location) + R"(,"length":)" + std::to_string(length) +
         R"(,"bold":true,"italic":false,"underline":false})";
}

// `runs` is the inside of the array, already joined by commas. The text has five units, so 5 is
// the largest end a run may reach.
std::string hello(std::string runs) { return R"({"schemaVersion":2,"text":"Hello","runs":[)" + runs + "]}"; }

TEST(StagedScratchpad, OnlyAWellFormedNoteIsOffered) {
  // Schema version 2 is expected for inputs of version 0 and 1 too: an older note is given back in
  // the current form, with no runs.
  const StagedNote plain{.schema_version = 2, .text = "Hello", .runs = {}};
  // A run's end is location + length, held against the 5 units of "Hello". {0, 2} and {2, 3} meet
  // at 2 and end at 5, so both stay; {3, 3} would end at 6, and {0, 3} with {2, 3} would share
  // unit 2. One bad run refuses the whole note, not just that run.
  const std::vector<std::tuple<const char*, std::string, std::optional<StagedNote>>> cases = {
      {"version 1", R"({"schemaVersion":1,"text":"Hello"})", plain},
      {"version 1 ignores runs", R"({"schemaVersion":1,"text":"Hello","runs":5})", plain},
      {"version 0", R"({"schemaVersion":0,"text":"Hello","other":[1]})", plain},
      {"version 2 without runs", R"({"schemaVersion":2,"text":"Hello"})", std::nullopt},
      {"version 2 with null runs", R"({"schemaVersion":2,"text":"Hello","runs":null})", std::nullopt},
      {"version null", R"({"schemaVersion":null,"text":"Hello"})", std::nullopt},
      {"text null", R"({"schemaVersion":1,"text":null})", std::nullopt},
      {"version 3", R"({"schemaVersion":3,"text":"Hello","runs":[]})", std::nullopt},
      {"version 1.0", R"({"schemaVersion":1.0,"text":"Hello"})", std::nullopt},
      {"no version", R"({"text":"Hello"})", std::nullopt},
      {"empty text", R"({"schemaVersion":2,"text":"","runs":[]})", std::nullopt},
      {"text not a string", R"({"schemaVersion":1,"text":5})", std::nullopt},
      {"not an object", R"(["Hello"])", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"one whole run", hello(run_text(0, 5)),
       StagedNote{.schema_version = 2, .text = "Hello", .runs = {{0, 5, true, false, false}}}},
      {"touching runs", hello(run_text(0, 2) + "," + run_text(2, 3)),
       StagedNote{.schema_version = 2, .text = "Hello", .runs = {{0, 2, true, false, false}, {2, 3, true, false, false}}}},
      {"a run as an array", hello("[1,2,false,true,true]"),
       StagedNote{.schema_version = 2, .text = "Hello", .runs = {{1, 2, false, true, true}}}},
      {"past the end", hello(run_text(3, 3)), std::nullopt},
      {"empty run", hello(run_text(1, 0)), std::nullopt},
      {"overlapping", hello(run_text(0, 3) + "," + run_text(2, 3)), std::nullopt},
      {"out of order", hello(run_text(3, 1) + "," + run_text(0, 1)), std::nullopt},
      {"location past the end", hello(run_text(6, 1)), std::nullopt},
      {"four members", hello(R"({"location":0,"length":1,"bold":true,"italic":false})"), std::nullopt},
      {"six members", hello(R"({"location":0,"length":1,"bold":true,"italic":false,"underline":false,"x":1})"),
       std::nullopt},
      {"an array of four", hello("[0,1,true,false]"), std::nullopt},
      {"an array of six", hello("[0,1,true,false,false,1]"), std::nullopt},
      {"a repeated member",
       hello(R"({"location":0,"location":0,"length":1,"bold":true,"italic":false,"underline":false})"), std::nullopt},
  };
  for (const auto& [name, text, expected] : cases) EXPECT_EQ(read_staged_note(text), expected) << name;
}

TEST(StagedScratchpad, PositionsCountUtf16Units) {
  // U+1F600 takes two UTF-16 units, "é" one.
  const std::string text = R"({"schemaVersion":2,"text":"\ud83d\ude00\u00e9","runs":[)";
  // The text holds 2 + 1 = 3 units, so a run ending at 3 is the longest accepted and one ending at
  // 4 is refused.
  EXPECT_TRUE(read_staged_note(text + run_text(0, 2) + "]}"));
  // This run ends between the two halves of the surrogate pair and is still accepted.
  EXPECT_TRUE(read_staged_note(text + run_text(0, 1) + "]}")) << "units, not characters";
  EXPECT_TRUE(read_staged_note(text + run_text(0, 3) + "]}"));
  EXPECT_FALSE(read_staged_note(text + run_text(0, 4) + "]}"));
  EXPECT_EQ(to_json(*read_staged_note(hello(run_text(0, 5)))),
            core::parse_json(R"({"schemaVersion":2,"text":"Hello","runs":[)" + run_text(0, 5) + "]}").value());
}

class ScratchpadFile : public ::testing::Test, public testing::MigrationFixture {};

TEST_F(ScratchpadFile, TheFileIsReadWithinItsBoundAndNeverThroughALink) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path file = folder() / "scratchpad.json";
  EXPECT_EQ(service_->staged_scratchpad(), std::nullopt) << "absent";
  std::string padded = R"({"schemaVersion":1,"text":"Hello"})";
  // Trailing spaces are legal after a JSON value, so the 34 bytes of the note can grow to the
  // limit without changing its meaning.
  padded.resize(kMaxScratchpadBytes, ' ');
  vz::testing::TempDir other;
  other.write("real.json", padded);
  // The link leads to a file that would be accepted in its own right, so a refusal here can come
  // from nothing but the link.
  std::filesystem::create_symlink(other / "real.json", file);
  EXPECT_EQ(service_->staged_scratchpad(), std::nullopt) << "a link";
  // Removes the link itself and leaves its target alone; with the link still there, the next write
  // could go through it to the other folder.
  std::filesystem::remove(file);
  dir_.write("data/legacy-swift-migration/scratchpad.json", padded);
  ASSERT_TRUE(service_->staged_scratchpad()) << "exactly 4 MiB";
  EXPECT_EQ(service_->staged_scratchpad()->text, "Hello");
  dir_.write("data/legacy-swift-migration/scratchpad.json", padded + " ");
  EXPECT_EQ(service_->staged_scratchpad(), std::nullopt) << "one byte more";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(service_->staged_scratchpad(), std::nullopt) << "a folder";
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
