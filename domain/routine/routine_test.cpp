/*
 * Pins down what a routine may contain and how it turns into JSON and back. The text rules come
 * first, then the checks on a whole record, then drafts, views and the JSON forms, so a failure
 * early on often explains later ones. Tests that need a whole record start from sample_routine(),
 * which is valid as built, and change a field or two so that the expected error has one cause.
 * Errors are compared by kind through error_of, or by a part of the message where a JSON reader
 * reports them. The tests share constants only and can run in any order.
 */
#include "domain/routine/routine.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

// The four identifiers differ from one another, so a writer or reader that swaps two identifier
// members shows up in the exact JSON texts below. The star takes the parsed value without a check,
// so these literals have to stay well-formed.
const core::Uuid kRoutineId = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");
const core::Uuid kRoutineAgentId = *core::Uuid::parse("22222222-2222-4222-8222-222222222222");
const core::Uuid kThreadId = *core::Uuid::parse("33333333-3333-4333-8333-333333333333");
const core::Uuid kRoutineWorkspaceId = *core::Uuid::parse("44444444-4444-4444-8444-444444444444");

using vz::testing::repeat;

// A record that passes Routine::validate with the optional run fields filled in. The times keep
// creation (1000) before the last run (4000) and the next run (5000), so a case can break one of
// these relations by moving a single value to 999. The weekday set 2 to 6 is the one the summary
// words as "weekdays".
Routine sample_routine() {
  return Routine{
      .id = kRoutineId,
      .agent_id = kRoutineAgentId,
      .name = "Digest",
      .prompt = "Summarise yesterday's tickets.",
      .cadence = *RoutineCadence::clock(9, 0, RoutineWeekdays{2, 3, 4, 5, 6}),
      .enabled = true,
      .author = RoutineAuthor::Agent,
      .workspace_id = kRoutineWorkspaceId,
      .created_at_unix_ms = 1'000,
      .next_run_at_unix_ms = 5'000,
      .last_run_at_unix_ms = 4'000,
      .last_run_thread_id = kThreadId,
      .last_error = std::nullopt,
  };
}

// Two limits apply to a name at once: visible characters and bytes. 160 emoji are 640 bytes and
// pass, and one more breaks the character limit.
TEST(RoutineText, NameRules) {
  const std::string emoji = "\U0001F600";                                   // 4 bytes, one cluster
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one cluster
  EXPECT_TRUE(validate_name("Digest").has_value());
  EXPECT_TRUE(validate_name(repeat(emoji, 160)).has_value());
  EXPECT_EQ(error_of(validate_name(repeat(emoji, 161))), RoutineError::NameInvalid);
  // Sixty families are only 60 visible characters, far under 160, so this count shows that the
  // refusal on the next line cannot come from the visible length. It comes from the size of 60
  // times 18 bytes, which places the byte limit somewhere from 640 to 1,079.
  EXPECT_EQ(core::grapheme_count(repeat(family, 60)), 60u);
  EXPECT_EQ(error_of(validate_name(repeat(family, 60))), RoutineError::NameInvalid);  // 1,080 bytes
  // Validation does not trim: outer white space is an error here, and removing it is the job of
  // the callers that normalise first, such as RoutineDraft::create.
  EXPECT_EQ(error_of(validate_name(" Digest")), RoutineError::NameInvalid);
  EXPECT_EQ(error_of(validate_name("")), RoutineError::NameInvalid);
  EXPECT_EQ(error_of(validate_name("Di\tgest")), RoutineError::NameInvalid);
  // C3 opens a two-byte UTF-8 sequence, but the "g" after it is no continuation byte, so the text
  // is malformed and must be refused.
  EXPECT_EQ(error_of(validate_name("Di\xC3gest")), RoutineError::NameInvalid);
}

// Unlike a name, a prompt may hold tabs and line breaks, CRLF included, but only on the inside.
// Other controls stay forbidden, both the ASCII bell and U+0085, which lies outside ASCII and
// would slip past a check for bytes below 32.
TEST(RoutineText, PromptRules) {
  EXPECT_TRUE(validate_prompt("Check:\n\t- tickets\r\n- mail").has_value());
  EXPECT_EQ(error_of(validate_prompt("ring \a")), RoutineError::PromptInvalid);
  EXPECT_EQ(error_of(validate_prompt("next\u0085line")), RoutineError::PromptInvalid);
  EXPECT_EQ(error_of(validate_prompt("trailing\n")), RoutineError::PromptInvalid);
  EXPECT_TRUE(validate_prompt(std::string(64'000, 'a')).has_value());
  EXPECT_EQ(error_of(validate_prompt(std::string(64'001, 'a'))), RoutineError::PromptInvalid);
  // The byte limit has to leave room for 64,000 characters of four bytes. The family text further
  // down has just 14,600 clusters, so a cluster count alone would let it through, and the byte
  // limit must lie below 262,800.
  EXPECT_TRUE(validate_prompt(repeat("\U0001F600", 64'000)).has_value());  // 256,000 bytes
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(error_of(validate_prompt(repeat(family, 14'600))), RoutineError::PromptInvalid);  // 262,800 bytes
}

// The key makes names comparable regardless of case, accents, outer spaces and composed or
// decomposed spelling. It folds letter by letter and does not expand: "ß" does not become "ss" and
// "æ" stays one letter. "Ł" has no Unicode decomposition, so stripping combining marks alone would
// not yield the "l" expected here.
TEST(RoutineText, NameKey) {
  EXPECT_EQ(routine_name_key("Café Report"), routine_name_key("cafe report"));
  EXPECT_EQ(routine_name_key("\u00dcn\u00efcode \u00d6tter"), routine_name_key("unicode otter"));
  EXPECT_EQ(routine_name_key("cafe\u0301"), routine_name_key("caf\u00e9"));
  EXPECT_EQ(routine_name_key("  Łódź  "), "lodz");
  EXPECT_NE(routine_name_key("stra\u00dfe"), routine_name_key("strasse"));
  EXPECT_EQ(routine_name_key("\u00c6sir"), "\u00e6sir");
  EXPECT_EQ(routine_name_key("ΟΔΟΣ"), "οδοσ");  // one character at a time: no final-sigma form
}

// Turns any error text into one line that Routine::validate accepts. White space and control
// characters collapse into single spaces, the ends are trimmed, malformed bytes become U+FFFD, and
// a text with nothing left gets a fixed sentence.
TEST(RoutineText, NormalizeError) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", "The routine could not start."}, {" \t\n\u3000", "The routine could not start."},
      {"  disk\n\n full \t", "disk full"},  {"exit\x07status 1", "exit status 1"},
      {"bad \xFF byte", "bad \uFFFD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_error(c.input), c.expected) << c.input;

  // The joined text has 1,199 characters, with a "w" at odd positions and a space at even ones. A
  // cut at 512 would end on a space, which must be trimmed again, hence 511 and a final "w".
  std::string words;
  for (int i = 0; i < 600; ++i) words += i == 0 ? "w" : " w";
  const std::string summary = normalize_error(words);
  EXPECT_EQ(core::grapheme_count(summary), 511u);  // 256 words and 255 spaces
  EXPECT_EQ(summary.back(), 'w');

  const std::string long_text = repeat("\u00e9", 3000);  // 6,000 bytes
  const std::string clipped = normalize_error(long_text);
  EXPECT_EQ(clipped.size(), 1024u);  // 512 clusters
  const std::string wide = repeat("\U0001F600", 600);
  EXPECT_LE(normalize_error(wide).size(), kRoutineErrorMaxBytes);

  // Checks that the normaliser and the validator agree: whatever normalize_error returns must be
  // storable, including the clipped texts. In the last text U+0600 is a prepending character, so
  // by the Unicode cluster rules the space after it belongs to its cluster. The sample has a last
  // run, without which an error would be refused for another reason.
  Routine routine = sample_routine();
  for (const std::string& text : {std::string(""), words, long_text, wide, std::string("\u0600 x")}) {
    routine.last_error = normalize_error(text);
    EXPECT_TRUE(Routine::validate(routine).has_value()) << text.substr(0, 20);
  }
}

// Each case changes a fresh sample, so changes do not add up. Nil identifiers are reported with
// the same error kind as impossible times.
TEST(RoutineRecord, ValidateOrderAndRules) {
  EXPECT_TRUE(Routine::validate(sample_routine()).has_value());
  struct Case {
    const char* what;
    void (*change)(Routine&);
    RoutineError error;
  };
  const Case cases[] = {
      {"untrimmed name", [](Routine& r) { r.name = " Digest"; }, RoutineError::NameInvalid},
      {"empty prompt", [](Routine& r) { r.prompt = ""; }, RoutineError::PromptInvalid},
      {"non-canonical cadence",
       [](Routine& r) {
         // Built directly instead of through RoutineCadence::clock to get a weekday set that is
         // present but has no days. The stored form of "no day restriction" is an absent set, so
         // validation refuses this one, while RoutineDraft::create converts it.
         r.cadence = RoutineCadence{RoutineCadence::Clock{9, 0, RoutineWeekdays{}}};
       },
       RoutineError::WeekdaysNotCanonical},
      {"error with a control", [](Routine& r) { r.last_error = "a\nb"; }, RoutineError::ErrorSummaryInvalid},
      {"empty error", [](Routine& r) { r.last_error = ""; }, RoutineError::ErrorSummaryInvalid},
      {"nil id", [](Routine& r) { r.id = core::Uuid{}; }, RoutineError::TimestampsInvalid},
      {"nil agent", [](Routine& r) { r.agent_id = core::Uuid{}; }, RoutineError::TimestampsInvalid},
      {"nil workspace", [](Routine& r) { r.workspace_id = core::Uuid{}; }, RoutineError::TimestampsInvalid},
      {"nil thread", [](Routine& r) { r.last_run_thread_id = core::Uuid{}; }, RoutineError::TimestampsInvalid},
      {"negative creation", [](Routine& r) { r.created_at_unix_ms = -1; }, RoutineError::TimestampsInvalid},
      {"next before creation", [](Routine& r) { r.next_run_at_unix_ms = 999; }, RoutineError::TimestampsInvalid},
      {"last run before creation", [](Routine& r) { r.last_run_at_unix_ms = 999; }, RoutineError::TimestampsInvalid},
      {"error without a run",
       [](Routine& r) {
         // The thread is cleared along with the run time, otherwise the leftover thread would
         // already cause the refusal and the rule about errors would go untested.
         r.last_run_at_unix_ms.reset();
         r.last_run_thread_id.reset();
         r.last_error = "failed";
       },
       RoutineError::TimestampsInvalid},
      {"thread without a run", [](Routine& r) { r.last_run_at_unix_ms.reset(); }, RoutineError::TimestampsInvalid},
      {"name checked before times",
       [](Routine& r) {
         // Two rules are broken together to fix the order: the name error must win over the
         // identifier error.
         r.name = "";
         r.id = core::Uuid{};
       },
       RoutineError::NameInvalid},
  };
  for (const Case& c : cases) {
    Routine routine = sample_routine();
    c.change(routine);
    auto result = Routine::validate(routine);
    // The assertion has to come before error() is read, because reading the error of a result that
    // holds a value is undefined. It also ends the test, so cases after a failing one do not run.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

// Drafts and updates are trimmed and their cadence made canonical before the rules apply, so input
// that Routine::validate would refuse can succeed here. A name of two spaces still fails, since
// nothing is left after trimming. An interval of 60 seconds is too tight, while 900 is accepted.
TEST(RoutineDraftRecord, NormalizesBeforeChecking) {
  auto draft =
      RoutineDraft::create("  Digest ", "\n Do it \n", *RoutineCadence::clock(9, 0, std::nullopt), std::nullopt);
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->name, "Digest");
  EXPECT_EQ(draft->prompt, "Do it");
  auto empty_set = RoutineDraft::create("Digest", "Do it",
                                        RoutineCadence{RoutineCadence::Clock{9, 0, RoutineWeekdays{}}}, std::nullopt);
  ASSERT_TRUE(empty_set.has_value());
  EXPECT_EQ(empty_set->cadence, *RoutineCadence::clock(9, 0, std::nullopt));
  EXPECT_EQ(error_of(RoutineDraft::create("Digest", "Do it", RoutineCadence::interval(60), std::nullopt)),
            RoutineError::ScheduleTooTight);
  EXPECT_EQ(error_of(RoutineDraft::create("Digest", "Do it", RoutineCadence::interval(900), core::Uuid{})),
            RoutineError::WorkspaceIdInvalid);
  EXPECT_EQ(error_of(RoutineDraft::create("  ", "Do it", RoutineCadence::interval(900), std::nullopt)),
            RoutineError::NameInvalid);
  auto update =
      RoutineUpdate::normalize_and_validate({" A ", " B ", RoutineCadence::interval(900), kRoutineWorkspaceId});
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->name, "A");
}

// Both views are made from a full record. The summary leaves the prompt out and gives the cadence
// as words, while the launch intent puts a preamble and a blank line in front of the prompt.
TEST(RoutineViews, SummaryAndLaunchIntent) {
  const Routine routine = sample_routine();
  auto summary = Routine::summary(routine);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->cadence, "weekdays at 9:00");
  EXPECT_EQ(core::write_json(to_json(*summary)),
            R"({"schemaVersion":1,"id":"11111111-1111-4111-8111-111111111111",)"
            R"("agentId":"22222222-2222-4222-8222-222222222222","name":"Digest","cadence":"weekdays at 9:00",)"
            R"("enabled":true,"author":"agent","workspaceId":"44444444-4444-4444-8444-444444444444",)"
            R"("createdAtUnixMs":1000,"nextRunAtUnixMs":5000,"lastRunAtUnixMs":4000,)"
            R"("lastRunThreadId":"33333333-3333-4333-8333-333333333333","lastError":null})");

  auto intent = Routine::launch_intent(routine);
  ASSERT_TRUE(intent.has_value());
  EXPECT_TRUE(
      intent->prompt.starts_with("This is a scheduled run of your routine \"Digest\", not a live conversation."))
      << intent->prompt;
  EXPECT_TRUE(
      intent->prompt.ends_with("The builder will read this transcript later.\n\nSummarise yesterday's tickets."));
  EXPECT_EQ(intent->scheduled_for_unix_ms, 5'000);
  EXPECT_EQ(intent->routine_id, kRoutineId);
  EXPECT_EQ(intent->workspace_id, kRoutineWorkspaceId);
  EXPECT_EQ(intent->schema_version, 1);

  // Both views validate first, so a record that breaks a rule yields that rule's error and no
  // partial view.
  Routine broken = routine;
  broken.name = "";
  EXPECT_EQ(error_of(Routine::summary(broken)), RoutineError::NameInvalid);
  EXPECT_EQ(error_of(Routine::launch_intent(broken)), RoutineError::NameInvalid);
}

// Parses and reads in one step. VZ_TRY hands a parse error straight back, so callers see malformed
// JSON and a broken routine rule through the same error type.
std::expected<Routine, core::JsonError> read_routine_text(std::string_view text) {
  auto json = VZ_TRY(core::parse_json(text));
  return read_routine(json);
}

// Member order and explicit nulls are part of the expected text. The workspace is cleared and an
// error set so that a null and a filled optional both pass through the round trip.
TEST(RoutineJson, WritesAndReadsBackByteForByte) {
  Routine routine = sample_routine();
  routine.workspace_id.reset();
  routine.last_error = "exit status 1";
  const std::string text = core::write_json(to_json(StoredRoutine{1, routine}));
  EXPECT_EQ(text, R"({"schemaVersion":1,"routine":{"id":"11111111-1111-4111-8111-111111111111",)"
                  R"("agentId":"22222222-2222-4222-8222-222222222222","name":"Digest",)"
                  R"("prompt":"Summarise yesterday's tickets.",)"
                  R"("cadence":{"kind":"clock","hour":9,"minute":0,"weekdays":[2,3,4,5,6]},"enabled":true,)"
                  R"("author":"agent","workspaceId":null,"createdAtUnixMs":1000,"nextRunAtUnixMs":5000,)"
                  R"("lastRunAtUnixMs":4000,"lastRunThreadId":"33333333-3333-4333-8333-333333333333",)"
                  R"("lastError":"exit status 1"}})");
  auto back = parse_stored_routine(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->routine, routine);
  EXPECT_EQ(core::write_json(to_json(*back)), text);
}

// The routine store, the book's revision and the window's listing write a
// routine's text member by member; it must be the text of its JSON form.
TEST(RoutineJson, TheStreamedTextIsTheJsonFormsText) {
  // The three records cover what two writers could treat differently: escapes and characters
  // beyond ASCII, a fractional interval, absent optionals, and a clock without weekdays.
  Routine all_set = sample_routine();
  all_set.last_error = "exit \"1\"\n\u00e9 \U0001F600 </script>";
  all_set.prompt = "Line one\n\tLine two \\ \u2028";
  Routine none_set = sample_routine();
  none_set.cadence = RoutineCadence::interval(5'400.5);
  none_set.author = RoutineAuthor::Builder;
  none_set.enabled = false;
  none_set.workspace_id.reset();
  none_set.last_run_at_unix_ms.reset();
  none_set.last_run_thread_id.reset();
  Routine every_day = sample_routine();
  every_day.cadence = *RoutineCadence::clock(23, 59, std::nullopt);
  // A run before creation would fail validation, yet both writers must still produce the same
  // text: writing does not check the record.
  every_day.last_run_at_unix_ms = -1;
  for (const Routine& routine : {all_set, none_set, every_day}) {
    std::string text;
    core::StringSink sink(text);
    ASSERT_TRUE(write_routine_json(routine, sink));
    EXPECT_EQ(text, core::write_json(to_json(routine)));
  }
}

// The base lacks braces, name and author, so each row can complete it with its own members.
// Reading trims the name, then applies the record rules: an error without a last run is refused
// with the timestamp message. The last row gives "name" twice and must not read.
TEST(RoutineJson, ReadingTable) {
  const std::string base =
      R"("id":"11111111-1111-4111-8111-111111111111","agentId":"22222222-2222-4222-8222-222222222222",)"
      R"("prompt":"Do it","cadence":{"kind":"interval","seconds":3600},"enabled":false,)"
      R"("createdAtUnixMs":10,"nextRunAtUnixMs":20)";
  struct Case {
    std::string text;
    const char* error_part;  // nullptr: reads
  };
  const Case cases[] = {
      {"{" + base + R"(,"name":"Digest","author":"builder"})", nullptr},
      {"{" + base + R"(,"name":" Digest ","author":"builder","lastError":null,"workspaceId":null})", nullptr},
      {"{" + base + R"(,"name":"Digest"})", "missing field `author`"},
      {"{" + base + R"(,"name":"Digest","author":"user"})", "unknown variant"},
      {"{" + base + R"(,"name":"Digest","author":"builder","extra":1})", "extra"},
      {"{" + base + R"(,"name":"","author":"builder"})", "Routine names must be 1 to 160 visible characters."},
      {"{" + base + R"(,"name":"Digest","author":"builder","lastError":"boom"})", "Routine timestamps are invalid."},
      {"{" + base + R"(,"name":"Digest","author":"builder","workspaceId":"00000000-0000-0000-0000-000000000000"})",
       "Routine timestamps are invalid."},
      {"{" + base + R"(,"name":"Digest","author":"builder","workspaceId":"not-a-uuid"})", "UUID"},
      {"{" + base + R"(,"name":"Digest","author":"builder","name":"Other"})", ""},
  };
  for (const Case& c : cases) {
    auto result = read_routine_text(c.text);
    if (c.error_part == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().to_string();
      EXPECT_EQ(result->name, "Digest");
      EXPECT_FALSE(result->last_error.has_value());
      EXPECT_FALSE(result->enabled);
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_NE(result.error().to_string().find(c.error_part), std::string::npos) << result.error().to_string();
    }
  }
}

// Reading repairs an untidy summary instead of refusing it, although Routine::validate rejects a
// line break in one. The last run at 15 lies after creation at 10 and is needed for an error to be
// allowed at all.
TEST(RoutineJson, ErrorSummaryIsNormalizedOnReading) {
  const std::string text =
      R"({"id":"11111111-1111-4111-8111-111111111111","agentId":"22222222-2222-4222-8222-222222222222",)"
      R"("name":"Digest","prompt":"Do it","cadence":{"kind":"interval","seconds":3600},"enabled":true,)"
      R"("author":"agent","createdAtUnixMs":10,"nextRunAtUnixMs":20,"lastRunAtUnixMs":15,)"
      R"("lastError":"  disk\n\n full "})";
  auto routine = read_routine_text(text);
  ASSERT_TRUE(routine.has_value()) << routine.error().to_string();
  EXPECT_EQ(routine->last_error, "disk full");
}

// White space may follow the document, other text may not, and unknown or missing envelope members
// are refused. 65536 is one more than an unsigned 16-bit number can hold. Version 7 still parses
// and is passed on, so telling versions apart is left to the caller.
TEST(RoutineJson, StoredDocumentIsStrict) {
  const Routine routine = sample_routine();
  const std::string inner = core::write_json(to_json(routine));
  EXPECT_TRUE(parse_stored_routine(R"({"schemaVersion":1,"routine":)" + inner + "}  \n").has_value());
  EXPECT_FALSE(parse_stored_routine(R"({"schemaVersion":1,"routine":)" + inner + "} x").has_value());
  EXPECT_FALSE(parse_stored_routine(R"({"routine":)" + inner + "}").has_value());
  EXPECT_FALSE(parse_stored_routine(R"({"schemaVersion":65536,"routine":)" + inner + "}").has_value());
  EXPECT_FALSE(parse_stored_routine(R"({"schemaVersion":1,"routine":)" + inner + R"(,"more":true})").has_value());
  auto other_version = parse_stored_routine(R"({"schemaVersion":7,"routine":)" + inner + "}");
  ASSERT_TRUE(other_version.has_value());
  EXPECT_EQ(other_version->schema_version, 7);
}

// Members left out of a draft come back as explicit nulls when it is written, as weekdays and
// workspaceId show. An update follows the same rules, reports them through the JSON error message
// and cannot do without a cadence.
TEST(RoutineJson, DraftAndUpdateForms) {
  auto json = core::parse_json(R"({"name":" Digest","prompt":"Do it","cadence":{"kind":"clock","hour":7,"minute":5}})");
  ASSERT_TRUE(json.has_value());
  auto draft = read_routine_draft(*json);
  ASSERT_TRUE(draft.has_value()) << draft.error().to_string();
  EXPECT_EQ(draft->name, "Digest");
  EXPECT_EQ(core::write_json(to_json(*draft)),
            R"({"name":"Digest","prompt":"Do it","cadence":{"kind":"clock","hour":7,"minute":5,"weekdays":null},)"
            R"("workspaceId":null})");
  auto nil_workspace = core::parse_json(R"({"name":"D","prompt":"P","cadence":{"kind":"interval","seconds":900},)"
                                        R"("workspaceId":"00000000-0000-0000-0000-000000000000"})");
  auto refused = read_routine_update(*nil_workspace);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("The routine workspace identifier is invalid."), std::string::npos);
  auto missing_cadence = core::parse_json(R"({"name":"D","prompt":"P"})");
  EXPECT_FALSE(read_routine_update(*missing_cadence).has_value());
}

}  // namespace
}  // namespace vz::domain
