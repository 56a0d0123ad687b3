/*
 * Runs the field parsers over tables of inputs and compares each result, success or skip reason,
 * as a whole value. JSON cases pass through `row`, which parses the text, and `refused` builds the
 * failing result to compare with. Many tables put the last accepted value next to the first
 * refused one, so a limit moved by one shows up. The looped checks print the case's input when
 * they fail, which tells the entries of a table apart. No case depends on another, so entries can
 * be added or moved freely.
 */
#include "import/profile_folder/legacy_import_fields.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::import {
namespace {

using Skip = LegacySkipReason;

// KeepLast is what makes the repeated-key case below yield "last". Text that does not parse is
// recorded as a failure and replaced by an empty object, so the test goes on without reading a
// missing value.
core::Json row(std::string_view text) {
  auto parsed = core::parse_json(text, {.duplicates = core::DuplicateMembers::KeepLast});
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(core::Json::object());
}

// `T` cannot be deduced from the reason and has to be written out. It is the full value type, so
// an optional field needs refused<std::optional<bool>>, not refused<bool>.
template <typename T>
FieldResult<T> refused(Skip reason) {
  return std::unexpected(reason);
}

// Builds long JSON arrays: 63 times `" ",` followed by one more blank string makes 64 elements
// with no comma left at the end.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(BoundedVisible, ChecksBytesThenGraphemesThenVisibility) {
  // "e" with a combining acute accent: one cluster of three bytes.
  const std::string accented = "e\xCC\x81";
  struct Case {
    std::string text;
    // Clusters come before bytes here, as in the parameters of bounded_visible; TextBound has them
    // the other way round.
    std::size_t graphemes, bytes;
    LineBreaks breaks;
    bool passes;
  };
  // The first five rows sit at the byte and cluster bounds: two accented letters fit 6 bytes but
  // make two clusters where one is allowed. Rows with 10 and 10 leave room in both, so only
  // visibility can refuse them. The NUL row gives its length, 3, because a plain literal would end
  // at the NUL and test just "a".
  const Case cases[] = {
      {"", 0, 0, LineBreaks::Refused, true},
      {accented, 1, 3, LineBreaks::Refused, true},
      {accented, 1, 2, LineBreaks::Refused, false},  // the byte bound splits the cluster
      {accented + accented, 1, 6, LineBreaks::Refused, false},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, 8, LineBreaks::Refused, true},  // thumbs up with a skin tone
      {"a\tb", 10, 10, LineBreaks::Refused, false},
      {"a\tb\nc\r\nd", 10, 10, LineBreaks::Allowed, true},
      {std::string("a\0b", 3), 10, 10, LineBreaks::Allowed, false},
      {"a\x1B[0m", 10, 10, LineBreaks::Allowed, false},
      {"a\x7F", 10, 10, LineBreaks::Allowed, false},
      {"a\xC2\x85", 10, 10, LineBreaks::Allowed, false},  // U+0085, a C1 control
      {"a\xC2\xA0", 10, 10, LineBreaks::Refused, true},   // U+00A0 is visible
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_visible(c.text, c.graphemes, c.bytes, c.breaks), c.passes) << c.text;
  }
}

TEST(TextFields, OptionalAndRequiredStrings) {
  // Bytes come first: 16 bytes and 8 clusters. "123456789" therefore fits the byte bound and is
  // refused for its ninth cluster.
  const TextBound bound{16, 8};
  // Each text goes through both parsers, which shows where they part: absent and blank texts
  // succeed as optional and fail as required.
  struct Case {
    std::string_view json;
    FieldResult<std::optional<std::string>> optional;
    FieldResult<std::string> required;
  };
  // A bare std::nullopt is a success that holds no value; a failure is always spelled with
  // `refused`. The row with outer spaces and a line break expects every character back, since
  // neither parser trims its result.
  const Case cases[] = {
      {R"({})", std::nullopt, refused<std::string>(Skip::InvalidShape)},
      {R"({"k": null})", std::nullopt, refused<std::string>(Skip::InvalidShape)},
      {R"({"k": 5})", refused<std::optional<std::string>>(Skip::InvalidShape), refused<std::string>(Skip::InvalidShape)},
      {R"({"k": "  "})", std::optional<std::string>("  "), refused<std::string>(Skip::InvalidShape)},
      {R"({"k": " a\r\nb "})", std::optional<std::string>(" a\r\nb "), std::string(" a\r\nb ")},
      {R"({"k": "a\u0000b"})", refused<std::optional<std::string>>(Skip::LimitExceeded),
       refused<std::string>(Skip::LimitExceeded)},
      {R"({"k": "\u001b[31m"})", refused<std::optional<std::string>>(Skip::LimitExceeded),
       refused<std::string>(Skip::LimitExceeded)},
      {R"({"k": "123456789"})", refused<std::optional<std::string>>(Skip::LimitExceeded),
       refused<std::string>(Skip::LimitExceeded)},
      {R"({"k": "first", "k": "last"})", std::optional<std::string>("last"), std::string("last")},
  };
  for (const Case& c : cases) {
    const core::Json value = row(c.json);
    EXPECT_EQ(optional_string(value, "k", bound), c.optional) << c.json;
    EXPECT_EQ(required_string(value, "k", bound), c.required) << c.json;
  }
}

TEST(ScalarFields, BooleansUuidsAndCounts) {
  // The one value that all five accepted spellings below must give.
  const auto id = core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  struct BoolCase {
    std::string_view json;
    FieldResult<std::optional<bool>> expected;
  };
  // BoolCase is named in each entry so that the type of the braced list can be deduced. 1 and
  // "true" are refused because nothing is converted to a boolean.
  for (const BoolCase& c : {BoolCase{R"({})", std::nullopt}, BoolCase{R"({"k": null})", std::nullopt},
                            BoolCase{R"({"k": false})", false}, BoolCase{R"({"k": true})", true},
                            BoolCase{R"({"k": 1})", refused<std::optional<bool>>(Skip::InvalidShape)},
                            BoolCase{R"({"k": "true"})", refused<std::optional<bool>>(Skip::InvalidShape)}}) {
    EXPECT_EQ(optional_bool(row(c.json), "k"), c.expected) << c.json;
  }

  struct UuidCase {
    std::string_view json;
    FieldResult<std::optional<core::Uuid>> expected;
  };
  const auto bad_id = refused<std::optional<core::Uuid>>(Skip::InvalidId);
  // Text that is no usable UUID is invalid-id, while 42 has the wrong JSON type and is
  // invalid-shape. The entry with a leading space shows that this parser does not trim.
  const UuidCase uuids[] = {
      {R"({})", std::nullopt},
      {R"({"k": null})", std::nullopt},
      {R"({"k": "67e55044-10b1-426f-9247-bb680e5fe0c8"})", id},
      {R"({"k": "67E55044-10B1-426F-9247-BB680E5FE0C8"})", id},
      {R"({"k": "67e5504410b1426f9247bb680e5fe0c8"})", id},
      {R"({"k": "{67e55044-10b1-426f-9247-bb680e5fe0c8}"})", id},
      {R"({"k": "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})", id},
      {R"({"k": "67e5504410b1426f9247bb680e5fe0c"})", bad_id},  // 31 digits
      {R"({"k": "00000000-0000-0000-0000-000000000000"})", bad_id},
      {R"({"k": " 67e55044-10b1-426f-9247-bb680e5fe0c8"})", bad_id},
      {R"({"k": 42})", refused<std::optional<core::Uuid>>(Skip::InvalidShape)},
  };
  for (const UuidCase& c : uuids) EXPECT_EQ(optional_uuid(row(c.json), "k"), c.expected) << c.json;

  struct CountCase {
    std::string_view json;
    FieldResult<std::optional<std::uint64_t>> expected;
  };
  const auto bad_count = refused<std::optional<std::uint64_t>>(Skip::InvalidShape);
  // 18446744073709551615 is 2^64 - 1, the largest value the result can hold, and one more is
  // refused. 5.0 and 5e2 are whole numbers in value but are refused for the way they are written.
  const CountCase counts[] = {
      {R"({})", std::nullopt},
      {R"({"k": 0})", std::uint64_t{0}},
      {R"({"k": 18446744073709551615})", std::uint64_t{18'446'744'073'709'551'615u}},
      {R"({"k": 18446744073709551616})", bad_count},
      {R"({"k": -1})", bad_count},
      {R"({"k": 5.0})", bad_count},
      {R"({"k": 5e2})", bad_count},
      {R"({"k": "5"})", bad_count},
  };
  for (const CountCase& c : counts) EXPECT_EQ(optional_usize(row(c.json), "k"), c.expected) << c.json;
}

TEST(TimestampField, ReadsRfc3339WithAnOffsetFromTheEpochOn) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> millis;
  };
  // 2024-01-01 is day 19,723 after the epoch, and 19,723 * 86,400 = 1,704,067,200 seconds. 02:30
  // at +02:30 and 19:00 at -05:00 the evening before name that same instant. The leap second of
  // 2016 gives the first second of 2017. Around the epoch, an offset can move a time across it:
  // 01:00 at +01:00 is exactly 0, one second less is refused.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00.1239Z", 1'704'067'200'123},
      {"2024-01-01T00:00:00.1239876543Z", 1'704'067'200'123},  // ten fraction digits
      {"2024-01-01t00:00:00.5z", 1'704'067'200'500},
      {"2024-01-01T02:30:00+02:30", 1'704'067'200'000},
      {"2023-12-31T19:00:00-05:00", 1'704'067'200'000},
      {"2024-02-29T12:00:00Z", 1'709'208'000'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},  // a leap second
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:59:59+01:00", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},  // no offset
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_legacy_timestamp(c.text), c.millis) << c.text;
  }
  // 20 characters up to the dot, 45 digits and the Z make 66 bytes, two over the limit. The text
  // is well formed otherwise, so the length alone refuses it.
  const std::string long_fraction = "2024-01-01T00:00:00." + std::string(45, '1') + "Z";  // 66 bytes
  EXPECT_EQ(parse_legacy_timestamp(long_fraction), std::nullopt);
  // The two bytes of an accented letter fail the printable ASCII test before any part of the date
  // is read.
  EXPECT_EQ(parse_legacy_timestamp("2024-01-01T00:00:00.\xC3\xA9Z"), std::nullopt);

  EXPECT_EQ(optional_timestamp(row(R"({"k": null})"), "k"), std::nullopt);
  // The number equals the right count of seconds for 2024-01-01, yet only text is read as a time.
  // The reason is invalid-timestamp, where the other optional parsers report invalid-shape for a
  // wrong type.
  EXPECT_EQ(optional_timestamp(row(R"({"k": 1704067200})"), "k"),
            refused<std::optional<std::int64_t>>(Skip::InvalidTimestamp));
  EXPECT_EQ(optional_timestamp(row(R"({"k": "2024-01-01T00:00:00Z"})"), "k"), std::int64_t{1'704'067'200'000});
}

TEST(StringArrayField, TrimsDropsBlanksAndRepeats) {
  // Equal bounds, so the text of 65 letters exceeds both by one; the bytes are tested first.
  const TextBound bound{64, 64};
  using Strings = std::vector<std::string>;
  struct Case {
    std::string json;
    FieldResult<Strings> expected;
  };
  // null is refused here although the optional parsers treat it as absent. " a" and "a " are equal
  // once trimmed, so one "a" is kept, at the place of the first. The count is taken before blanks
  // are dropped: 65 blanks are refused, while 64 pass and leave an empty list.
  const Case cases[] = {
      {R"({})", Strings{}},
      {R"({"k": null})", refused<Strings>(Skip::InvalidShape)},
      {R"({"k": "a"})", refused<Strings>(Skip::InvalidShape)},
      {R"({"k": [" a", "a ", "b", ""]})", Strings{"a", "b"}},
      {R"({"k": ["b", "a", "b"]})", Strings{"b", "a"}},
      {R"({"k": ["a", 1]})", refused<Strings>(Skip::InvalidShape)},
      {R"({"k": ["a\nb"]})", refused<Strings>(Skip::LimitExceeded)},
      {R"({"k": [")" + std::string(65, 'x') + R"("]})", refused<Strings>(Skip::LimitExceeded)},
      {R"({"k": [)" + repeat(R"(" ",)", 64) + R"(" "]})", refused<Strings>(Skip::LimitExceeded)},  // 65 blanks
      {R"({"k": [)" + repeat(R"(" ",)", 63) + R"(" "]})", Strings{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_string_array(row(c.json), "k", bound), c.expected) << c.json;
}

TEST(ChoiceFields, AreComparedExactly) {
  // Relies on the rule `choice` uses, that a name's index is the enumerator's value. The loop
  // shows that each name is found at its own index.
  for (std::size_t code = 0; code < kLegacyEngineCount; ++code) {
    EXPECT_EQ(parse_engine(std::string(kLegacyEngineNames[code])), static_cast<LegacyEngine>(code));
  }
  EXPECT_EQ(parse_engine(std::nullopt), LegacyEngine::Claude);
  EXPECT_EQ(parse_engine("Claude"), refused<LegacyEngine>(Skip::UnknownEnum));
  EXPECT_EQ(parse_engine(" claude"), refused<LegacyEngine>(Skip::UnknownEnum));

  // Written out pair by pair, so two names swapped in the parser's table would fail here; the
  // static_assert beside that table looks at ReadOnly alone.
  EXPECT_EQ(parse_run_mode("acceptEdits"), domain::ChatRunMode::AcceptEdits);
  EXPECT_EQ(parse_run_mode("fullAccess"), domain::ChatRunMode::FullAccess);
  EXPECT_EQ(parse_run_mode("readOnly"), domain::ChatRunMode::ReadOnly);
  EXPECT_EQ(parse_run_mode("readonly"), refused<domain::ChatRunMode>(Skip::UnknownEnum));

  EXPECT_EQ(parse_reflection("ask"), LegacyReflectionMode::Ask);
  EXPECT_EQ(parse_reflection("auto"), LegacyReflectionMode::Auto);
  EXPECT_EQ(parse_reflection("off"), LegacyReflectionMode::Off);
  EXPECT_EQ(parse_reflection("on"), refused<LegacyReflectionMode>(Skip::UnknownEnum));

  EXPECT_EQ(parse_chat_status("idle"), LegacyChatStatus::Idle);
  EXPECT_EQ(parse_chat_status("running"), LegacyChatStatus::Running);
  EXPECT_EQ(parse_chat_status("waiting"), LegacyChatStatus::Waiting);
  EXPECT_EQ(parse_chat_status("error"), LegacyChatStatus::Error);
  EXPECT_EQ(parse_chat_status("done"), refused<LegacyChatStatus>(Skip::UnknownEnum));

  // "agent" and "Agent" differ only in case, and the second is refused because nothing is folded.
  EXPECT_EQ(parse_author("builder"), LegacyRoutineAuthor::Builder);
  EXPECT_EQ(parse_author("agent"), LegacyRoutineAuthor::Agent);
  EXPECT_EQ(parse_author("Agent"), refused<LegacyRoutineAuthor>(Skip::UnknownEnum));
}

TEST(CadenceField, IntervalsAndClockTimes) {
  using Cadence = FieldResult<LegacyRoutineCadence>;
  // Shared by the many rows whose kind is known but whose members are missing, mistyped or out of
  // range.
  const auto shape = refused<LegacyRoutineCadence>(Skip::InvalidShape);
  struct Case {
    std::string_view json;
    Cadence expected;
  };
  // 900 and 31622400 are the ends of the interval range, and 899 and 31622401 lie just outside.
  // Seconds are read as a double, so 3600.0 passes; an hour must be a JSON integer, so 9.0 does
  // not. Weekdays form a set, so [7, 2, 1] equals {1, 2, 7}. Eight of them are limit-exceeded
  // because the size is tested before the repeated 1 is met, while [1, 1] is invalid-shape. An
  // unknown kind is unknown-enum, but a kind that is not text is invalid-shape.
  const Case cases[] = {
      {R"({"kind": "interval", "seconds": 900})", LegacyIntervalCadence{900}},
      {R"({"kind": "interval", "seconds": 3600.0})", LegacyIntervalCadence{3600}},
      {R"({"kind": "interval", "seconds": 31622400})", LegacyIntervalCadence{31'622'400}},
      {R"({"kind": "interval", "seconds": 899})", shape},
      {R"({"kind": "interval", "seconds": 31622401})", shape},
      {R"({"kind": "interval", "seconds": 3600.5})", shape},
      {R"({"kind": "interval", "seconds": "3600"})", shape},
      {R"({"kind": "interval"})", shape},
      {R"({"kind": "clock", "hour": 9, "minute": 30})", LegacyClockCadence{{}, 9, 30}},
      {R"({"kind": "clock", "hour": 23, "minute": 59, "weekdays": null})", LegacyClockCadence{{}, 23, 59}},
      {R"({"kind": "clock", "hour": 0, "minute": 0, "weekdays": [7, 2, 1]})", LegacyClockCadence{{1, 2, 7}, 0, 0}},
      {R"({"kind": "clock", "hour": 24, "minute": 0})", shape},
      {R"({"kind": "clock", "hour": 9, "minute": 60})", shape},
      {R"({"kind": "clock", "hour": -1, "minute": 0})", shape},
      {R"({"kind": "clock", "hour": 9.0, "minute": 0})", shape},
      {R"({"kind": "clock", "minute": 0})", shape},
      {R"({"kind": "clock", "hour": 9, "minute": 0, "weekdays": [1, 1]})", shape},
      {R"({"kind": "clock", "hour": 9, "minute": 0, "weekdays": [0]})", shape},
      {R"({"kind": "clock", "hour": 9, "minute": 0, "weekdays": [8]})", shape},
      {R"({"kind": "clock", "hour": 9, "minute": 0, "weekdays": "1"})", shape},
      {R"({"kind": "clock", "hour": 9, "minute": 0, "weekdays": [1, 2, 3, 4, 5, 6, 7, 1]})",
       refused<LegacyRoutineCadence>(Skip::LimitExceeded)},
      {R"({"kind": "cron"})", refused<LegacyRoutineCadence>(Skip::UnknownEnum)},
      {R"({"kind": "Clock"})", refused<LegacyRoutineCadence>(Skip::UnknownEnum)},
      {R"({"kind": 1})", shape},
      {R"({})", shape},
      {R"([])", shape},
      {R"(null)", shape},
  };
  for (const Case& c : cases) {
    // Held in a variable because parse_cadence takes a pointer to the value.
    const core::Json value = row(c.json);
    EXPECT_EQ(parse_cadence(&value), c.expected) << c.json;
  }
  // The null pointer stands for a row without the key, and gives the same reason as a JSON null.
  EXPECT_EQ(parse_cadence(nullptr), shape);
}

// The older application numbered weekdays 1 = Sunday ... 7 = Saturday, as
// this system's routine weekdays do: each number is carried unchanged.
TEST(CadenceField, EachWeekdayIsCarriedAsItsOwnNumber) {
  for (int day = 1; day <= 7; ++day) {
    // One day per pass, so a parser that counted from 0 or from another first day would fail with
    // the number printed.
    const core::Json value = row(R"({"kind": "clock", "hour": 8, "minute": 0, "weekdays": [)" +
                                 std::to_string(day) + "]}");
    const auto cadence = parse_cadence(&value);
    // ASSERT, not EXPECT: the next check dereferences the result and must not run on a failure.
    ASSERT_TRUE(cadence.has_value()) << day;
    EXPECT_EQ(std::get<LegacyClockCadence>(*cadence).weekdays, domain::RoutineWeekdays{static_cast<std::uint8_t>(day)});
  }
}

TEST(PathFunctions, NormalizeAndBasename) {
  const auto unsafe = refused<std::string>(Skip::UnsafePath);
  struct Case {
    std::string text;
    FieldResult<std::string> expected;
  };
  // A slash and 4,095 letters are exactly 4,096 bytes and pass; one more letter is refused. U+0080
  // and U+0085 are both control characters, but only U+0085 is white space, so at the end of a
  // path it is trimmed away before the visibility test. "~user/x" is refused because a home path
  // must begin with "~/".
  const Case cases[] = {
      {"/Users/ana/code", std::string("/Users/ana/code")},
      {"  /Users/ana/code/  ", std::string("/Users/ana/code")},
      {"/Users/ana/code//", std::string("/Users/ana/code")},
      {"~/code/", std::string("~/code")},
      {"~/", std::string("~")},
      {"/", unsafe},
      {"//", unsafe},
      {"", unsafe},
      {"   ", unsafe},
      {"~user/x", unsafe},
      {"a/../../b", unsafe},
      {"code", unsafe},
      {"/a\tb", unsafe},
      {"/a\xC2\x80", unsafe},
      {"/a\xC2\x85", std::string("/a")},  // U+0085 is white space, trimmed first
      {"/" + std::string(4'095, 'a'), std::string("/" + std::string(4'095, 'a'))},
      {"/" + std::string(4'096, 'a'), unsafe},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_legacy_path(c.text), c.expected) << c.text;

  EXPECT_EQ(legacy_basename("/Users/ana/code"), "code");
  EXPECT_EQ(legacy_basename("~/Mes Projets"), "Mes Projets");
  // Takes a path that was not normalized first: the trailing slashes are cut, and the search from
  // the end stops at the nearer of the doubled ones.
  EXPECT_EQ(legacy_basename("/a//b//"), "b");
  // Without a slash the whole text is the name, so the "~" that normalize_legacy_path makes of
  // "~/" stays "~".
  EXPECT_EQ(legacy_basename("~"), "~");
  EXPECT_EQ(legacy_basename("///"), "Workspace");
  EXPECT_EQ(legacy_basename(""), "Workspace");
}

}  // namespace
}  // namespace vz::import
