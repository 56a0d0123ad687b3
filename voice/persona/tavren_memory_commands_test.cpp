#include "voice/persona/tavren_memory_commands.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;

const domain::CommandError kEmpty{"memory_empty", "Say what to remember."};
const domain::CommandError kInvalid{"invalid_request", "The request is invalid."};
const domain::CommandError kNotSaved{"internal_error", "Velmora could not save Tavren's memory."};

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class TavrenMemoryCommands : public account::testing::SignInFixture {
 protected:
  TavrenMemoryCommands() {
    session = std::make_shared<account::SignedInSession>(
        account::SignedInSession{service, std::make_shared<account::AuthenticatedResources>()});
    memory = open();
  }
  std::shared_ptr<TavrenMemoryService> open(FolderRevealer reveal = {}) {
    return std::make_shared<TavrenMemoryService>(TavrenMemoryService::open(
        app_data.path(), {.blocking = &runtime.blocking(), .clock = nullptr, .reveal = reveal}));
  }
  template <typename T>
  domain::CommandError failure(std::expected<T, domain::CommandFailure> reply) {
    return error_of(reply).error;
  }
  auto remember(std::string text, TavrenMemoryTarget target = TavrenMemoryTarget::Notes) {
    return run(tavren_memory_remember_body(session, memory, {.target = target, .text = std::move(text)}));
  }

  vz::testing::TempDir app_data;
  std::shared_ptr<account::SignedInSession> session;
  std::shared_ptr<TavrenMemoryService> memory;
};

TEST_F(TavrenMemoryCommands, TextsAreCheckedBeforeTheSignInAndCountedInGraphemes) {
  // Not signed in: the text checks answer first.
  EXPECT_EQ(failure(remember(" \t\n ")), kEmpty);
  EXPECT_EQ(failure(remember(std::string(301, 'x'))), kInvalid);
  EXPECT_EQ(failure(run(tavren_memory_replace_body(
                session, memory, {.target = TavrenMemoryTarget::Notes, .match = "", .text = std::string(400, 'x')}))),
            kEmpty);
  EXPECT_EQ(failure(run(tavren_memory_replace_body(
                session, memory, {.target = TavrenMemoryTarget::Notes, .match = std::string(400, 'x'), .text = ""}))),
            kInvalid)
      << "the match is checked before the text";
  EXPECT_EQ(failure(run(tavren_memory_forget_all_body(session, memory, {.confirmed_by_builder = false}))),
            (domain::CommandError{"invalid_request", "Forgetting everything requires explicit confirmation."}));
  EXPECT_EQ(failure(remember("fine")).code, "auth_required");
  EXPECT_FALSE(fs::exists(app_data / "Tavren"));

  sign_in();
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // one grapheme
  const std::string accented = "a\u0301\u0302";                             // one grapheme
  EXPECT_TRUE(remember("  " + repeated(family, 300) + "  ").has_value()) << "blanks around do not count";
  EXPECT_TRUE(remember(repeated(accented, 300)).has_value());
  EXPECT_EQ(failure(remember(repeated(family, 301))), kInvalid);
  EXPECT_EQ(failure(remember(repeated(accented, 301))), kInvalid);
}

TEST_F(TavrenMemoryCommands, EachFailureOfTheServiceHasItsOneCodeAndSentence) {
  sign_in();
  ASSERT_TRUE(remember("Works on Orbit", TavrenMemoryTarget::Builder).has_value());
  ASSERT_TRUE(remember("Works on Comet", TavrenMemoryTarget::Builder).has_value());
  auto replace = [&](std::string match, std::string text) {
    return run(tavren_memory_replace_body(session, memory,
                                          {.target = TavrenMemoryTarget::Builder, .match = match, .text = text}));
  };
  EXPECT_EQ(failure(replace("Works", "x")),
            (domain::CommandError{"memory_ambiguous", "More than one entry matches; be more specific."}));
  EXPECT_EQ(failure(replace("Nova", "x")), (domain::CommandError{"memory_not_found", "No entry matches that."}));
  EXPECT_EQ(failure(replace("Orbit", "-----BEGIN PRIVATE KEY-----")), kInvalid);
  EXPECT_EQ(failure(replace("Orbit", std::string(300, 'y') + " " + std::string(299, 'z'))), kInvalid);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(replace("Orbit", "Orbit " + std::string(290, 'o')).has_value());
  auto full = remember(std::string(300, 'f'), TavrenMemoryTarget::Builder);
  for (int i = 0; i < 3 && full; ++i) full = remember(std::string(299 - i, 'g'), TavrenMemoryTarget::Builder);
  EXPECT_EQ(failure(full), (domain::CommandError{"memory_full", "That would put the memory file over its limit."}));

  auto forgot =
      run(tavren_memory_forget_body(session, memory, {.target = TavrenMemoryTarget::Builder, .match = "comet"}));
  ASSERT_TRUE(forgot.has_value());
  EXPECT_EQ(forgot->forgot, "Works on Comet");

  for (TavrenMemoryErrorKind kind : {TavrenMemoryErrorKind::InvalidRequest, TavrenMemoryErrorKind::PersonaReadOnly,
                                     TavrenMemoryErrorKind::MemoryEmpty, TavrenMemoryErrorKind::MemoryAmbiguous,
                                     TavrenMemoryErrorKind::MemoryNotFound, TavrenMemoryErrorKind::MemoryFull,
                                     TavrenMemoryErrorKind::SaveFailed, TavrenMemoryErrorKind::RevealUnavailable}) {
    const domain::CommandError error = tavren_memory_command_error(TavrenMemoryError::of(kind));
    EXPECT_FALSE(error.code.empty());
    EXPECT_EQ(error.message.back(), '.');
  }
  EXPECT_EQ(tavren_memory_command_error(TavrenMemoryError::of(TavrenMemoryErrorKind::SaveFailed)), kNotSaved);
  EXPECT_EQ(
      tavren_memory_command_error(TavrenMemoryError::of(TavrenMemoryErrorKind::PersonaReadOnly)),
      (domain::CommandError{"persona_read_only",
                            "Tavren's settings were saved by a newer version of the app and can't be changed here."}));
}

TEST_F(TavrenMemoryCommands, SettingsJournalForgetAllAndRevealAnswerTheirViews) {
  sign_in();
  auto settings = run(tavren_persona_get_body(session, memory));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(core::write_json(describe(std::type_identity<TavrenPersonaView>{}).write(*settings).value()),
            R"({"persona":{"name":"","voice":"marin","tone":"direct","brevity":"brief","builderName":"",)"
            R"("language":"","instructions":"","memoryEnabled":false,"reflection":"review"},"readOnly":false,)"
            R"("problem":null})");
  domain::TavrenPersona on;
  on.memory_enabled = true;
  ASSERT_TRUE(run(tavren_persona_update_body(session, memory, {.persona = on})).has_value());

  TavrenJournalEntryInput entry;
  entry.ended_at = "2024-05-01T09:30:00+02:00";
  entry.builder_turns = 3;
  entry.summary = "ok";
  auto recorded = run(tavren_journal_record_body(session, memory, {.entry = entry}));
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->journal.size(), 1u);
  EXPECT_EQ(recorded->journal[0].ended_at, "2024-05-01T07:30:00Z");
  entry.builder_turns = 10'001;
  EXPECT_EQ(failure(run(tavren_journal_record_body(session, memory, {.entry = entry}))), kInvalid);

  auto emptied = run(tavren_memory_forget_all_body(session, memory, {.confirmed_by_builder = true}));
  ASSERT_TRUE(emptied.has_value());
  EXPECT_TRUE(emptied->journal.empty());

  memory = open([](const fs::path&) -> std::expected<void, core::PlatformError> { return {}; });
  EXPECT_TRUE(run(tavren_memory_reveal_body(session, memory)).has_value());
  memory = open([](const fs::path&) -> std::expected<void, core::PlatformError> {
    throw std::runtime_error("the opener broke");
  });
  EXPECT_EQ(failure(run(tavren_memory_reveal_body(session, memory))), kNotSaved)
      << "an operation that did not complete";
  EXPECT_TRUE(run(tavren_memory_read_body(session, memory)).has_value()) << "later operations go on";
}

TEST(TavrenMemoryRequests, TheReadersAreStrictAboutKeysTargetsAndNumbers) {
  auto reads = [](auto type, std::string_view text) {
    auto json = core::parse_json(text);
    return json && describe(type).read(*json, "$").has_value();
  };
  const std::type_identity<TavrenMemoryRememberRequest> remember;
  EXPECT_TRUE(reads(remember, R"({"target":"notes","text":"x"})"));
  EXPECT_TRUE(reads(remember, R"(["builder","x"])"));
  EXPECT_FALSE(reads(remember, R"({"target":"Notes","text":"x"})"));
  EXPECT_FALSE(reads(remember, R"({"target":"notes","text":"x","id":1})"));
  const std::type_identity<TavrenMemoryForgetAllRequest> forget_all;
  EXPECT_FALSE(reads(forget_all, R"({})"));
  EXPECT_FALSE(reads(forget_all, R"({"confirmedByBuilder":"yes"})"));
  const std::type_identity<TavrenJournalRecordRequest> journal;
  const std::string base = R"({"entry":{"endedAt":"2024-05-01T09:30:00Z","tools":[],"summary":"s","builderTurns":)";
  EXPECT_TRUE(reads(journal, base + "1}}"));
  EXPECT_TRUE(reads(journal, base + R"(1,"workspace":null}})"));
  for (const char* turns : {"-1", "1.5", "4294967296"}) EXPECT_FALSE(reads(journal, base + turns + "}}")) << turns;
  EXPECT_FALSE(reads(journal, base + R"(1,"mood":"ok"}})"));
  const std::type_identity<TavrenPersonaUpdateRequest> persona;
  EXPECT_TRUE(reads(persona, R"({"persona":{"name":"Tav","later":1}})"));
  EXPECT_FALSE(reads(persona, R"({"persona":{"voice":"alto"}})"));
}

}  // namespace
}  // namespace vz::voice
