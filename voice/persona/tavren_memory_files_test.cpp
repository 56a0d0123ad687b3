#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/process/child_reaper.hpp"
#include "platform/desktop/reveal_directory.hpp"
#include "tests/support/error_of.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/persona/tavren_memory_test_support.hpp"

namespace vz::voice::testing {
namespace {

namespace fs = std::filesystem;
using Kind = TavrenMemoryErrorKind;
using Entries = std::vector<std::string>;
using vz::testing::error_of;

constexpr auto kNotes = TavrenMemoryTarget::Notes;
constexpr auto kBuilder = TavrenMemoryTarget::Builder;

std::string joined(const Entries& entries) {
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "" : "\n\u00a7\n") + entry;
  return text;
}

using PersonaMemory = PersonaFolderTest;

TEST_F(PersonaMemory, TheNotesBudgetHoldsToTheLastGraphemeWithItsSeparators) {
  // 2 entries of 1,098 and their separator: exactly 2,199; one more
  // entry of one character needs four more.
  put("MEMORY.md", joined({std::string(1'098, 'a'), std::string(1'098, 'b')}));
  const TavrenMemoryService memory = open();
  EXPECT_EQ(memory.memory().notes.used, 2'199u);
  EXPECT_EQ(error_of(memory.remember(kNotes, "c")), TavrenMemoryError::full(2'199, 2'200));
  EXPECT_EQ(bytes_of("MEMORY.md"), joined({std::string(1'098, 'a'), std::string(1'098, 'b')}))
      << "a refused change keeps the file's bytes";

  fs::remove_all(folder());
  // "é" as e + combining acute is one grapheme and three bytes.
  std::string accents;
  for (int i = 0; i < 1'095; ++i) accents += "e\u0301";
  put("MEMORY.md", joined({std::string(1'098, 'a'), accents}));
  const TavrenMemoryService fits = open();
  auto full = fits.remember(kNotes, "  z  ");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->notes.used, 2'200u) << "exactly at the budget is accepted";
  EXPECT_EQ(full->notes.limit, 2'200u);
  EXPECT_EQ(full->notes.entries.back(), "z") << "stored trimmed";
  EXPECT_EQ(full->builder.limit, 1'375u);
}

TEST_F(PersonaMemory, RememberReplaceAndForgetFindOneEntry) {
  const TavrenMemoryService memory = open();
  for (const char* text : {"Works on the Orbit app", "Prefers dark mode", "Prefers dark mode", "Ships on Fridays"}) {
    ASSERT_TRUE(memory.remember(kBuilder, text).has_value()) << text;
  }
  EXPECT_EQ(memory.memory().builder.entries,
            (Entries{"Works on the Orbit app", "Prefers dark mode", "Ships on Fridays"}))
      << "remembering a text again adds nothing";

  EXPECT_EQ(error_of(memory.replace(kBuilder, "o", "x")).kind, Kind::MemoryAmbiguous);
  EXPECT_EQ(error_of(memory.replace(kBuilder, "tea", "x")).kind, Kind::MemoryNotFound);
  EXPECT_EQ(error_of(memory.replace(kBuilder, "ORBIT", "   ")).kind, Kind::MemoryEmpty);
  EXPECT_EQ(error_of(memory.replace(kBuilder, " ", "x")).kind, Kind::MemoryEmpty);
  EXPECT_EQ(error_of(memory.replace(kBuilder, "ORBIT", "key sk-abcdefghijklmnopqrstuvwxyz012345")).kind,
            Kind::InvalidRequest);
  auto replaced = memory.replace(kBuilder, "ORBIT", "  Works on the Comet app ");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->builder.entries[0], "Works on the Comet app") << "in its place, trimmed";

  auto forgot = memory.forget(kBuilder, "dark");
  ASSERT_TRUE(forgot.has_value());
  EXPECT_EQ(forgot->forgot, "Prefers dark mode") << "the whole entry, not the match";
  EXPECT_EQ(forgot->memory.builder.entries, (Entries{"Works on the Comet app", "Ships on Fridays"}));
  EXPECT_EQ(bytes_of("USER.md"), "Works on the Comet app\n\u00a7\nShips on Fridays");
  EXPECT_EQ(error_of(memory.forget(kBuilder, "  ")).kind, Kind::MemoryEmpty);
  EXPECT_EQ(error_of(memory.forget(kBuilder, "o")).kind, Kind::MemoryAmbiguous);
  EXPECT_EQ(error_of(memory.forget(kNotes, "Comet")).kind, Kind::MemoryNotFound) << "the other file";
}

TEST_F(PersonaMemory, AMatchInTwoEntriesOfTheSameTextForgetsTheFirst) {
  put("MEMORY.md", joined({"likes tea", "other", "likes tea"}));
  auto forgot = open().forget(kNotes, "TEA");
  ASSERT_TRUE(forgot.has_value());
  EXPECT_EQ(forgot->forgot, "likes tea");
  EXPECT_EQ(forgot->memory.notes.entries, (Entries{"other", "likes tea"}));
}

TEST_F(PersonaMemory, AHandWrittenMarkdownFileIsReadAndRewrittenInTheSeparatorForm) {
  put("MEMORY.md", "## Projects\n- Orbit is the main app\n* Comet is paused\n+ " + std::string(2'200, 'x'));
  const TavrenMemoryService memory = open();
  const TavrenMemoryView first = memory.memory();
  ASSERT_EQ(first.notes.entries.size(), 3u);
  EXPECT_GT(first.notes.used, first.notes.limit) << "a hand edit may exceed the budget";
  EXPECT_EQ(error_of(memory.remember(kNotes, "one more")).kind, Kind::MemoryFull);
  auto forgot = memory.forget(kNotes, "xxxx");
  ASSERT_TRUE(forgot.has_value()) << "forgetting is never refused for the budget";
  EXPECT_EQ(bytes_of("MEMORY.md"), joined(forgot->memory.notes.entries));
  EXPECT_EQ(forgot->memory.notes.entries.size(), 2u);
}

TEST_F(PersonaMemory, AnUnreadableMemoryFileIsLeftAloneAndBlocksWrites) {
  const fs::path elsewhere = app_data_.write("elsewhere.md", "someone else's notes");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string problem;
  };
  const Case cases[] = {
      {"not UTF-8", [&] { put("MEMORY.md", "caf\xe9"); }, "Couldn't read MEMORY.md."},
      {"a link",
       [&] {
         fs::create_directories(folder());
         fs::create_symlink(elsewhere, file("USER.md"));
       },
       "Couldn't read USER.md."},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    c.make();
    const TavrenMemoryService memory = open();
    const TavrenMemoryView view = memory.memory();
    EXPECT_TRUE(view.notes.entries.empty() && view.builder.entries.empty()) << c.what;
    EXPECT_EQ(view.problem, c.problem) << c.what;
    EXPECT_EQ(error_of(memory.remember(kNotes, "new")).kind, Kind::SaveFailed) << c.what;
    EXPECT_EQ(error_of(memory.forget_everything()).kind, Kind::SaveFailed) << c.what;
    EXPECT_EQ(memory.memory().problem, c.problem) << c.what;
  }
  EXPECT_EQ(vz::testing::read_file(elsewhere), "someone else's notes");
}

TEST_F(PersonaMemory, CredentialShapedTextIsNeverRemembered) {
  const TavrenMemoryService memory = open();
  for (const char* text : {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE",
                           "my token is ghp_abcdefghijklmn\nopqrstuvwxyz0123456789", "PASSWORD=\"hunter2hunter2\""}) {
    EXPECT_EQ(error_of(memory.remember(kNotes, text)).kind, Kind::InvalidRequest) << text;
  }
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PersonaMemory, ForgettingEverythingEmptiesBothFilesAndTheJournalAndCancelsAReview) {
  const TavrenMemoryService memory = open();
  auto emptied = memory.forget_everything();
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(folder_entries(), (std::set<std::string>{"MEMORY.md", "USER.md", "journal.json"}));
  EXPECT_EQ(bytes_of("USER.md"), "");
  EXPECT_EQ(bytes_of("journal.json"), "[]");
  memory.with_state([](TavrenMemoryState& state) { EXPECT_EQ(state.reflection.generation, 1u); });
  for (const fs::path& path : {file("MEMORY.md"), file("USER.md"), file("journal.json")}) {
    EXPECT_EQ(mode_of(path), 0600u) << path;
  }
}

TEST_F(PersonaMemory, AForgetEverythingThatFailsPartWayKeepsTheStepsBeforeIt) {
  const TavrenMemoryService memory = open();
  ASSERT_TRUE(memory.remember(kBuilder, "likes tea").has_value());
  ASSERT_TRUE(memory.remember(kNotes, "a note").has_value());
  fs::remove(file("MEMORY.md"));
  fs::create_directories(file("MEMORY.md") / "blocked");
  EXPECT_EQ(error_of(memory.forget_everything()).kind, Kind::SaveFailed);
  const TavrenMemoryView after = memory.memory();
  EXPECT_TRUE(after.builder.entries.empty()) << "USER.md was emptied first";
  EXPECT_EQ(bytes_of("USER.md"), "");
  EXPECT_EQ(after.notes.entries, Entries{"a note"});
  EXPECT_EQ(after.problem, "Couldn't save MEMORY.md.");
  memory.with_state([](TavrenMemoryState& state) { EXPECT_EQ(state.reflection.generation, 0u); });
}

// A stand-in for xdg-open: exits with the status it was made with.
fs::path opener(const vz::testing::TempDir& dir, int status) {
  const fs::path path =
      dir.write("bin-" + std::to_string(status) + "/xdg-open", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

TEST_F(PersonaMemory, RevealCreatesAPrivateFolderAndAnswersWhatTheOpenerDid) {
  core::SystemClock system;
  pty::ChildReaper reaper(system);
  vz::testing::TempDir tools;
  auto with = [&](std::string program) {
    return open([&reaper, program](const fs::path& folder) {
      return platform::reveal_directory_with(reaper.handle(), folder, program);
    });
  };
  ASSERT_TRUE(with(opener(tools, 0).string()).reveal().has_value());
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(error_of(with(opener(tools, 1).string()).reveal()).kind, Kind::SaveFailed);
  EXPECT_EQ(error_of(with((tools / "absent/xdg-open").string()).reveal()).kind, Kind::RevealUnavailable);
  EXPECT_EQ(error_of(open().reveal()).kind, Kind::RevealUnavailable) << "no opener at all";
}

}  // namespace
}  // namespace vz::voice::testing
