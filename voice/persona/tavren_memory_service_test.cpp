#include "voice/persona/tavren_memory_service.hpp"

#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "voice/persona/tavren_memory_files.hpp"
#include "voice/persona/tavren_memory_test_support.hpp"

namespace vz::voice::testing {
namespace {

namespace fs = std::filesystem;
using domain::TavrenPersona;
using Kind = TavrenMemoryErrorKind;
using vz::testing::error_of;

constexpr const char* kCorrupt =
    "Tavren's settings file couldn't be read. It was set aside and Tavren starts from its defaults.";
constexpr const char* kUnreadable = "Couldn't read Tavren's settings.";

using PersonaSettings = PersonaFolderTest;

TEST_F(PersonaSettings, AFirstStartHasTheDefaultsAndTheFirstWriteMakesAPrivateFolder) {
  const TavrenMemoryService memory = open();
  const TavrenPersonaView first = memory.persona();
  EXPECT_EQ(first.persona, TavrenPersona{});
  EXPECT_FALSE(first.read_only);
  EXPECT_EQ(first.problem, std::nullopt);
  EXPECT_FALSE(fs::exists(folder())) << "opening and reading create nothing";

  const mode_t old_mask = ::umask(0);
  TavrenPersona wanted;
  wanted.name = "  Tav  ";
  wanted.memory_enabled = true;
  wanted.reflection = domain::TavrenReflectionMode::Auto;
  auto updated = memory.update_persona(wanted);
  ::umask(old_mask);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->persona.name, "Tav");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file("persona.json")), 0600u) << "private from its creation, whatever the umask";
  EXPECT_EQ(bytes_of("persona.json"),
            "{\n  \"schemaVersion\": 1,\n  \"persona\": {\n    \"name\": \"Tav\",\n    \"voice\": \"marin\",\n"
            "    \"tone\": \"direct\",\n    \"brevity\": \"brief\",\n    \"builderName\": \"\",\n"
            "    \"language\": \"\",\n    \"instructions\": \"\",\n    \"memoryEnabled\": true,\n"
            "    \"reflection\": \"auto\"\n  }\n}");
  EXPECT_EQ(folder_entries(), std::set<std::string>{"persona.json"}) << "no temporary file left";
  EXPECT_EQ(open().persona().persona, updated->persona) << "read back at the next start";
}

TEST_F(PersonaSettings, WhatOpenMakesOfEachSettingsFile) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> problem;
    bool set_aside;
    bool read_only;
  };
  const Case cases[] = {
      {"blanks", " \n\t\r\f", std::nullopt, false, false},
      {"bad JSON", "{\"schemaVersion\": 1,", kCorrupt, true, false},
      {"no persona", R"({"schemaVersion": 1})", kCorrupt, true, false},
      {"an unknown voice", R"({"schemaVersion": 1, "persona": {"voice": "alto"}})", kCorrupt, true, false},
      {"a key twice", R"({"schemaVersion": 1, "schemaVersion": 1, "persona": {}})", kCorrupt, true, false},
      {"trailing text", R"({"schemaVersion": 1, "persona": {}} x)", kCorrupt, true, false},
      {"an empty persona", R"({"schemaVersion": 1, "persona": {}, "later": true})", std::nullopt, false, false},
      {"the array forms", R"([0, ["Ada", "stone"]])", std::nullopt, false, false},
      {"a newer schema", R"({"schemaVersion": 2, "persona": {"name": "Ada", "extra": 1}})", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    put("persona.json", c.bytes);
    const TavrenPersonaView view = open().persona();
    EXPECT_EQ(view.problem, c.problem) << c.what;
    EXPECT_EQ(view.read_only, c.read_only) << c.what;
    EXPECT_EQ(fs::exists(file("persona.json")), !c.set_aside) << c.what;
    if (c.set_aside) {
      EXPECT_EQ(folder_entries(), std::set<std::string>{"persona.corrupt-20231114T221320Z.json"}) << c.what;
    }
  }
}

TEST_F(PersonaSettings, ANewerSettingsFileIsShownAndNeverRewritten) {
  const std::string stored = R"({"schemaVersion": 2, "persona": {"name": "Ada"}})";
  put("persona.json", stored);
  const TavrenMemoryService memory = open();
  EXPECT_TRUE(memory.persona().read_only);
  EXPECT_EQ(memory.persona().persona.name, "Ada");
  EXPECT_EQ(error_of(memory.update_persona(TavrenPersona{})).kind, Kind::PersonaReadOnly);
  EXPECT_EQ(bytes_of("persona.json"), stored);
  EXPECT_TRUE(memory.remember(TavrenMemoryTarget::Notes, "the memory files stay writable").has_value());
}

TEST_F(PersonaSettings, ALinkedSettingsFileIsNotFollowedAndBlocksEveryWrite) {
  for (const bool hard : {false, true}) {
    fs::remove_all(folder());
    const fs::path elsewhere = app_data_.write("elsewhere.json", R"({"schemaVersion": 1, "persona": {"name": "X"}})");
    fs::create_directories(folder());
    if (hard) {
      fs::create_hard_link(elsewhere, file("persona.json"));
    } else {
      fs::create_symlink(elsewhere, file("persona.json"));
    }
    const TavrenMemoryService memory = open();
    const TavrenPersonaView view = memory.persona();
    EXPECT_EQ(view.persona, TavrenPersona{}) << hard;
    EXPECT_EQ(view.problem, kUnreadable) << hard;
    EXPECT_TRUE(view.read_only) << hard;
    TavrenPersona changed;
    changed.name = "Y";
    EXPECT_EQ(error_of(memory.update_persona(changed)).kind, Kind::SaveFailed);
    EXPECT_EQ(error_of(memory.remember(TavrenMemoryTarget::Builder, "likes tea")).kind, Kind::SaveFailed);
    EXPECT_EQ(error_of(memory.forget_everything()).kind, Kind::SaveFailed);
    EXPECT_EQ(memory.memory().problem, kUnreadable) << "a refused write keeps the problem";
    EXPECT_EQ(vz::testing::read_file(elsewhere), R"({"schemaVersion": 1, "persona": {"name": "X"}})");
    EXPECT_EQ(folder_entries(), std::set<std::string>{"persona.json"});
  }
}

TEST_F(PersonaSettings, ASetAsideNameAlreadyTakenLeavesTheFileAndBlocksWrites) {
  put("persona.json", "not json");
  put("persona.corrupt-20231114T221320Z.json", "damaged a second earlier");
  const TavrenMemoryService memory = open();
  EXPECT_EQ(memory.persona().problem, kCorrupt);
  EXPECT_TRUE(memory.persona().read_only);
  EXPECT_EQ(bytes_of("persona.json"), "not json");
  EXPECT_EQ(error_of(memory.update_persona(TavrenPersona{.name = "Z"})).kind, Kind::SaveFailed);
}

TEST_F(PersonaSettings, UpdatesAreNormalizedCheckedAndCancelAReviewOnlyWhenTheyChangeSomething) {
  const TavrenMemoryService memory = open();
  auto generation = [&] { return memory.with_state([](TavrenMemoryState& s) { return s.reflection.generation; }); };
  TavrenPersona requested;
  requested.name = std::string(30, 'n');
  requested.builder_name = " " + std::string(45, 'b');
  requested.instructions = std::string(600, 'i') + "   tail";
  auto updated = memory.update_persona(requested);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->persona.name, std::string(24, 'n')) << "cut, not refused";
  EXPECT_EQ(updated->persona.builder_name, std::string(40, 'b'));
  EXPECT_EQ(updated->persona.instructions, std::string(600, 'i'));
  EXPECT_EQ(generation(), 1u);

  const std::string written = bytes_of("persona.json");
  ASSERT_TRUE(memory.update_persona(requested).has_value());
  EXPECT_EQ(generation(), 1u) << "equal settings leave a review running";
  EXPECT_EQ(bytes_of("persona.json"), written);

  for (const std::string& secret :
       {std::string("-----BEGIN RSA PRIVATE KEY-----"), std::string("use ghp_abcdefghijklmnopqrstuvwxyz0123456789")}) {
    TavrenPersona unsafe = requested;
    unsafe.instructions = secret;
    EXPECT_EQ(error_of(memory.update_persona(unsafe)).kind, Kind::InvalidRequest) << secret;
  }
  EXPECT_EQ(bytes_of("persona.json"), written);
}

TEST_F(PersonaSettings, AFailedWriteKeepsTheOldStateAndTellsTheUser) {
  const TavrenMemoryService memory = open();
  ASSERT_TRUE(memory.update_persona(TavrenPersona{.name = "Ada"}).has_value());
  // A non-empty folder in the file's place: the rename over it fails.
  fs::remove(file("persona.json"));
  fs::create_directories(file("persona.json") / "inside");
  EXPECT_EQ(error_of(memory.update_persona(TavrenPersona{.name = "Bea"})).kind, Kind::SaveFailed);
  EXPECT_EQ(memory.persona().persona.name, "Ada");
  EXPECT_EQ(memory.persona().problem, "Couldn't save Tavren's settings.");
  EXPECT_EQ(folder_entries(), std::set<std::string>{"persona.json"}) << "the temporary file was removed";
  ASSERT_TRUE(memory.remember(TavrenMemoryTarget::Notes, "a later write clears it").has_value());
  EXPECT_EQ(memory.persona().problem, std::nullopt);
}

TEST_F(PersonaSettings, AnExistingOpenFolderIsMadePrivateByTheFirstWrite) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms(0755));
  ASSERT_TRUE(open().remember(TavrenMemoryTarget::Builder, "prefers short answers").has_value());
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file("USER.md")), 0600u);
}

TEST_F(PersonaSettings, CancellingAReviewAdvancesAndPublishesTheGeneration) {
  const TavrenMemoryService memory = open();
  memory.with_state([](TavrenMemoryState& state) {
    state.reflection.pending.emplace();
    state.reflection.pending->owner_key = "k";
    state.reflection.problem = ReflectionProblem{"k", "failed"};
  });
  memory.cancel_reflection();
  memory.with_state([](TavrenMemoryState& state) {
    EXPECT_EQ(state.reflection.generation, 1u);
    EXPECT_FALSE(state.reflection.pending.has_value());
    EXPECT_FALSE(state.reflection.problem.has_value());
    EXPECT_EQ(state.reflection.watch->get(), 1u);
  });
}

TEST(PersonaCredentialCheck, RefusesKeysAndSecretsHiddenByLineBreaksOrQuotes) {
  struct Case {
    const char* text;
    bool safe;
  };
  const Case cases[] = {
      {"prefers tabs over spaces", true},
      {"keeps the key under the mat", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", false},
      {"ends with PRIVATE KEY----- only", false},
      {"token ghp_abcdefghijklmnopqrstuvwxyz0123456789", false},
      {"token ghp_abcdefghijklmn\nopqrstuvwxyz0123456789", false},
      {"token \"ghp_abcdefghijklmn\"'opqrstuvwxyz0123456789'", false},
      {"API_KEY=\r\nsupersecretvalue123", false},
  };
  for (const Case& c : cases) EXPECT_EQ(require_safe_memory(c.text).has_value(), c.safe) << c.text;
}

}  // namespace
}  // namespace vz::voice::testing
