/*
 * Exercises is_codex_root on real files in a temporary Codex home. The fixture writes transcripts
 * below that home and builds the payloads, so a test states only the file's place, its id and its
 * source. Two ids steer the search: one of version 7 for the dated folders, one of another version
 * for the full walk.
 */
#include "agents/discovery/codex_root.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;

// 2025-03-07T12:00:00Z as a version 7 id.
constexpr std::string_view kTimeOrdered = "0195707a-0600-7abc-8def-0123456789ab";
// Version 4, so it carries no date and the roots are walked in full.
constexpr std::string_view kRandom = "3b241101-e2bb-4255-8caf-4136c566a962";

// The second record is there to be ignored: only the first line decides.
std::string meta(std::string_view id, std::string_view source = "cli") {
  return R"({"type":"session_meta","payload":{"id":")" + std::string(id) + R"(","source":")" + std::string(source) +
         "\"}}\n{\"type\":\"turn\"}\n";
}

class CodexRoot : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "codex"; }
  fs::path transcript(std::string_view relative, std::string_view id, std::string_view source = "cli") {
    return dir_.write("codex/" + std::string(relative), meta(id, source));
  }
  // Without a transcript_path the member is left out of the payload, so the answer rests on the
  // search alone.
  bool root(std::string_view id, std::optional<std::string> transcript_path = std::nullopt) {
    core::Json payload = core::Json::object();
    payload["session_id"] = std::string(id);
    if (transcript_path) payload["transcript_path"] = *transcript_path;
    return is_codex_root(home(), payload);
  }
  vz::testing::TempDir dir_;
};

// An array, a session_id of the wrong type and a string that is no UUID each stop before any
// folder is read.
TEST_F(CodexRoot, PayloadsWithoutAUsableSessionIdAreNotRoots) {
  EXPECT_FALSE(is_codex_root(home(), core::Json::array()));
  EXPECT_FALSE(is_codex_root(home(), core::Json::parse(R"({"session_id": 7})")));
  EXPECT_FALSE(is_codex_root(home(), core::Json::parse(R"({"session_id": "not-a-uuid"})")));
}

// The id dates from 7 March and the folder from 6 March, so the match comes from the offset of
// minus one day.
TEST_F(CodexRoot, TimeOrderedIdsAreLookedUpAroundTheirDay) {
  transcript("sessions/2025/03/06/rollout-2025-03-06-" + std::string(kTimeOrdered) + ".jsonl", kTimeOrdered);
  EXPECT_TRUE(root(kTimeOrdered));
  // In braces, upper case: the same id.
  EXPECT_TRUE(root("{0195707A-0600-7ABC-8DEF-0123456789AB}"));
}

// The days tried run from 6 to 8 March, so a file under 9 March is missed. The second file lies
// directly in a root and also shows that the name matches in upper case.
TEST_F(CodexRoot, ATimeOrderedIdTwoDaysAwayIsOnlyFoundDirectlyInARoot) {
  transcript("sessions/2025/03/09/r-" + std::string(kTimeOrdered) + ".jsonl", kTimeOrdered);
  EXPECT_FALSE(root(kTimeOrdered));
  transcript("archived_sessions/R-0195707A-0600-7ABC-8DEF-0123456789AB.JSONL", kTimeOrdered);
  EXPECT_TRUE(root(kTimeOrdered));
}

TEST_F(CodexRoot, OtherIdsAreFoundByWalkingTheRoots) {
  transcript("archived_sessions/x/y/z/rollout-" + std::string(kRandom) + ".jsonl", kRandom);
  EXPECT_TRUE(root(kRandom));
}

// Three refusals: a source other than "cli", a file outside the home, and a link in a root whose
// target is outside it.
TEST_F(CodexRoot, OnlyACommandLineSessionOfThisHomeCounts) {
  transcript("sessions/2025/03/07/r-" + std::string(kTimeOrdered) + ".jsonl", kTimeOrdered, "exec");
  EXPECT_FALSE(root(kTimeOrdered));
  const fs::path elsewhere = dir_.write("other/r-" + std::string(kRandom) + ".jsonl", meta(kRandom));
  EXPECT_FALSE(root(kRandom, elsewhere.string()));
  fs::create_directories(home() / "sessions");
  fs::create_symlink(elsewhere, home() / "sessions" / elsewhere.filename());
  EXPECT_FALSE(root(kRandom, (home() / "sessions" / elsewhere.filename()).string()));
  EXPECT_FALSE(root(kRandom));  // the scans pass links over
}

// The link resolves to a file that is itself inside a root and carries the id in its own name, so
// both checks hold for the target.
TEST_F(CodexRoot, ATranscriptReachedThroughALinkInsideARootIsAcceptedByItsPath) {
  const fs::path real = transcript("sessions/2025/01/01/r-" + std::string(kRandom) + ".jsonl", kRandom);
  fs::create_symlink(real, home() / "sessions" / ("link-" + std::string(kRandom) + ".jsonl"));
  EXPECT_TRUE(root(kRandom, (home() / "sessions" / ("link-" + std::string(kRandom) + ".jsonl")).string()));
}

// The padding sits before the last closing brace, so the line is valid JSON as a whole but loses
// that brace when cut at the limit.
TEST_F(CodexRoot, AFirstLineOverOneMebibyteIsCutAndRejected) {
  const std::string padding(kCodexFirstLineBytes, ' ');
  dir_.write(
      "codex/sessions/r-" + std::string(kRandom) + ".jsonl",
      R"({"type":"session_meta","payload":{"id":")" + std::string(kRandom) + R"(","source":"cli"})" + padding + "}\n");
  EXPECT_FALSE(root(kRandom));
}

}  // namespace
}  // namespace vz::agents
