/*
 * Runs the adoption of chat setups against a database and checks both the tally of reasons and the
 * JSON left in the documents table. The fixture wraps each preference value in a single entry. Its
 * store and document helpers go to the table directly, so a test can plant a setup beforehand and
 * read the outcome without passing through the code under test.
 */
#include "import/legacy_swift_migration/chat_items/chat_setup_adoption.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/profile_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using profile::adopt_chat_thread_setups;
using Reason = MigrationReason;

class ChatSetups : public ProfileFixture {
 protected:
  std::uint64_t adopt(LegacySwiftPreference value, Tally& tally) {
    return run(adopt_chat_thread_setups(*persistence_, {{"vzen.chatThreadSetups", std::move(value)}}, tally));
  }
  // Gives the text "none" when the engine has no row, so a test can compare absence like any other
  // content.
  std::string document(std::string_view engine) {
    auto reader = database().read_lock();
    auto query = (*reader)->prepare("SELECT document_json FROM documents WHERE key = ?1");
    EXPECT_TRUE(query->bind_all("chat-thread-setup:" + std::string(engine)).has_value());
    if (!query->step().value_or(false)) return "none";
    return query->column_text(0).value_or("unreadable");
  }
  void store(std::string_view engine, std::string_view json) {
    auto writer = database().lock();
    auto insert = (*writer)->prepare(
        "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, 1, ?2, 0)");
    ASSERT_TRUE(insert->bind_all("chat-thread-setup:" + std::string(engine), json).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
};

// Builds count options with ids from o0 upwards: options(2) is [{"id": "o0", "value": "v"},{"id":
// "o1", "value": "v"}]. The doubled braces are how fmt writes a literal one.
std::string options(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += fmt::format(R"({}{{"id": "o{}", "value": "v"}})", i ? "," : "", i);
  return "[" + list + "]";
}

// The text case holds JSON that would be a setups object if it were raw data; it is refused for
// its type, before its content is parsed.
TEST_F(ChatSetups, RefuseAPreferenceThatIsNoSetupsObjectOnce) {
  const std::vector<std::pair<std::string, LegacySwiftPreference>> refused = {
      {"a boolean", true},
      {"a text holding setups", std::string(R"({"claude": {"mode": "readOnly"}})")},
      {"an array", PreferenceData{"[]"}},
      {"not JSON", PreferenceData{"{claude"}},
      {"empty bytes", PreferenceData{""}},
      {"trailing text", PreferenceData{"{} {}"}},
  };
  for (const auto& [label, value] : refused) {
    Tally tally;
    EXPECT_EQ(adopt(value, tally), 0u) << label;
    EXPECT_EQ(tally.reasons, (std::map<Reason, std::uint32_t>{{Reason::PreferenceInvalid, 1}})) << label;
  }
  // No entry at all and an object with no members both adopt nothing and, unlike the cases above,
  // leave no reason.
  Tally none;
  EXPECT_EQ(run(adopt_chat_thread_setups(*persistence_, {}, none)), 0u);
  EXPECT_EQ(adopt(PreferenceData{" {} "}, none), 0u);
  EXPECT_TRUE(none.reasons.empty());
}

TEST_F(ChatSetups, JudgeEachMemberOnItsOwn) {
  // The members fail at different steps, but each must give exactly one reason. The id "a\tb"
  // decodes to a text with a tab, a control character; 33 options are one over the limit, and so
  // are 257 bytes of model. The value of twenty quote marks ends its text early, so there the
  // whole preference fails to parse.
  const std::vector<std::pair<std::string, Reason>> members = {
      {R"("claude-code": {"mode": "readOnly"})", Reason::PreferenceNotRepresentable},
      {R"("gemini": {"mode": "readOnly"})", Reason::PreferenceNotRepresentable},
      {R"("codex": {"model": "x"})", Reason::PreferenceInvalid},
      {R"("codex": {"model": "", "mode": "readOnly"})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "effort": "high"})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "sometimes"})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": null})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "providerOptions": null})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "providerOptions": [{"id": "effort"}]})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "providerOptions": [{"id": null, "value": "v"}]})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "mode": "readOnly"})", Reason::PreferenceInvalid},
      {R"("codex": ["gpt", [], "readOnly", 1])", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "providerOptions": )" + options(33) + "}", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "providerOptions": [{"id": "a\tb", "value": "v"}]})", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "model": ")" + std::string(257, 'm') + "\"}", Reason::PreferenceInvalid},
      {R"("codex": {"mode": "readOnly", "providerOptions": [{"id": "x", "value": ")" + std::string(20, '"') + "\"}]}",
       Reason::PreferenceInvalid},
  };
  for (const auto& [member, reason] : members) {
    Tally tally;
    EXPECT_EQ(adopt(PreferenceData{"{" + member + "}"}, tally), 0u) << member;
    EXPECT_EQ(tally.reasons, (std::map<Reason, std::uint32_t>{{reason, 1}})) << member;
  }
  EXPECT_EQ(document("codex"), "none");
}

TEST_F(ChatSetups, AdoptWhereNoSetupIsStoredAndKeepWhatIs) {
  store("cursor", R"({"mode":"fullAccess"})");
  const std::string setups = R"({"grok": {"mode": "x", "mode": "y"}, "grok": {"mode": "acceptEdits"},
      "claude": {"mode": "acceptEdits"},
      "codex": ["gpt-5", [{"id": "effort", "value": "high", "extra": 1}], "readOnly"],
      "cursor": {"mode": "readOnly"},
      "opencode": {"model": null, "providerOptions": )" + options(32) + R"(, "mode": "readOnly"}})";
  Tally tally;
  // The four are grok, claude, codex and opencode. The first grok setup repeats a member, but the
  // second one replaces it and does not; cursor keeps its stored document.
  EXPECT_EQ(adopt(PreferenceData{setups}, tally), 4u);
  EXPECT_EQ(tally.reasons, (std::map<Reason, std::uint32_t>{{Reason::RustDataExists, 1}}));
  EXPECT_EQ(document("claude"), R"({"mode":"acceptEdits"})");
  // The array form is stored as an object, and the option's extra member is gone.
  EXPECT_EQ(document("codex"), R"({"model":"gpt-5","providerOptions":[{"id":"effort","value":"high"}],"mode":"readOnly"})");
  EXPECT_EQ(document("cursor"), R"({"mode":"fullAccess"})");
  EXPECT_NE(document("opencode").find(R"("id":"o31")"), std::string::npos);

  Tally again;
  EXPECT_EQ(adopt(PreferenceData{setups}, again), 0u);
  EXPECT_EQ(again.reasons, (std::map<Reason, std::uint32_t>{{Reason::RustDataExists, 5}}));
}

// Each option passes the single limits with an id of 120 bytes and a value of 256. Stored, the 200
// backslashes take 400 bytes, so an option needs at least 120 + 400 + 56 = 576 bytes and 32 of
// them 18,432, above the 16,384 allowed.
TEST_F(ChatSetups, ASetupTooLargeToStoreIsTargetUnavailable) {
  std::string list;
  for (int i = 0; i < 32; ++i) {
    list += fmt::format(R"({}{{"id": "{}", "value": "{}"}})", i ? "," : "", std::string(120, 'i'),
                        std::string(200, '\\') + std::string(56, 'v'));
  }
  // Each backslash is written back escaped: the stored form doubles them.
  std::string escaped;
  // Without this doubling the parser would read the 200 backslashes as 100, and the stored setup
  // would fit.
  for (char c : list) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  Tally tally;
  EXPECT_EQ(adopt(PreferenceData{R"({"claude": {"mode": "readOnly", "providerOptions": [)" + escaped + "]}}"}, tally), 0u);
  EXPECT_EQ(tally.reasons, (std::map<Reason, std::uint32_t>{{Reason::TargetUnavailable, 1}}));
  EXPECT_EQ(document("claude"), "none");
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
