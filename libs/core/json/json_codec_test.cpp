/*
 * Describes small local types with codec builders, then checks the exact JSON text written, the
 * values read back and the full text of each error. The descriptions are constexpr objects at
 * namespace scope, and the tests drive them through write(), read() and typescript(). Reading
 * takes a parsed Json, and a path passed to it becomes the start of the error text. The last tests
 * use a codec::TypeScript collector instead, which gathers named definitions across calls and
 * hands out the pending expression through take_expression(). Since texts are compared whole,
 * reordering fields or renaming a record in a description changes the expected strings too.
 */
#include "libs/core/json/json_codec.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace vz::core {
namespace {

// The error a result holds; fails the test when it holds a value.
template <typename T>
JsonError failure(const std::expected<T, JsonError>& result) {
  // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
  // value. The default JsonError returned below lets the caller's own comparison run as well.
  EXPECT_FALSE(result.has_value()) << "expected an error";
  return result ? JsonError{} : result.error();
}

enum class Shade : std::uint8_t { Light, Dark };
// Each enumerator is paired with its text, so the order here does not decide which name belongs to
// which value. The order does show in error messages and in the front end's list of choices.
constexpr std::pair<Shade, std::string_view> kShades[] = {{Shade::Light, "light"}, {Shade::Dark, "dark"}};

struct Inner {
  std::string label;
  bool operator==(const Inner&) const = default;
};

// One member for each kind of field codec under test. The defaults matter: a reader that leaves
// flag or note untouched must end up with true and an empty optional.
struct Sample {
  Uuid id;
  std::string name;
  std::uint16_t width = 0;
  std::optional<std::int32_t> code;
  Shade shade = Shade::Light;
  Bytes blob;
  std::vector<std::string> tags;
  std::vector<Inner> inner;
  bool flag = true;
  std::optional<std::string> note;
  bool operator==(const Sample&) const = default;
};

enum class Size : std::uint8_t { Small, Large };
// The index is the enumerator's value: Size::Large is 1, so it is written as kSizes[1], "large".
// Both lists must keep the same order.
constexpr std::array<std::string_view, 2> kSizes = {"small", "large"};

TEST(JsonCodec, EnumerationsByPosition) {
  constexpr auto sizes = codec::enumeration<Size>(kSizes);
  EXPECT_EQ(write_json(sizes.write(Size::Large)), R"("large")");
  // An enumerator may also be spelled as an object with its name as the single key and null as the
  // value.
  EXPECT_EQ(sizes.read(*parse_json(R"({"small":null})"), "$"), Size::Small);
  EXPECT_EQ(failure(sizes.read(Json("tiny"), "$.size")).to_string(),
            "$.size: unknown variant `tiny`, expected one of `small`, `large`");
}

constexpr auto kInner = codec::record<Inner>("struct Inner", codec::field("label", &Inner::label));

// Field order sets both the order of written members and the index of each element in the array
// form. The minimum of 8 covers id to inner, so only flag and note may be left off an array; an
// empty code in fourth place still needs its null. The explicit -5..5 range replaces the one that
// int32 would give.
constexpr auto kSample = codec::record<Sample>(
    "struct Sample", {.positional = codec::Positional::Allowed, .positional_minimum = 8},
    codec::field("id", &Sample::id), codec::field("name", &Sample::name), codec::field("width", &Sample::width),
    codec::field("code", &Sample::code, codec::integer<std::int32_t>(-5, 5)),
    codec::field("shade", &Sample::shade, codec::enumeration(kShades)),
    codec::field("blob", &Sample::blob, codec::base64()), codec::field("tags", &Sample::tags),
    codec::field("inner", &Sample::inner, codec::array_of(codec::nested(kInner), 2)),
    codec::field("flag", &Sample::flag).defaulted(), codec::field("note", &Sample::note).omit_when_empty());

// Must stay equal to kSampleText. The two optionals are left empty on purpose, to show two
// outcomes: code is written as null, while note, marked omit_when_empty, does not appear.
Sample sample() {
  Sample s;
  s.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  s.name = "n";
  s.width = 80;
  s.shade = Shade::Dark;
  s.blob = to_bytes("hi");
  s.tags = {"a"};
  s.inner = {Inner{"x"}};
  return s;
}

constexpr const char* kSampleText =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","width":80,"code":null,"shade":"dark",)"
    R"("blob":"aGk=","tags":["a"],"inner":[{"label":"x"}],"flag":true})";

TEST(JsonCodec, WritesInDescriptionOrderAndReadsBack) {
  EXPECT_EQ(write_json(kSample.write(sample())), kSampleText);
  auto read = kSample.read(*parse_json(kSampleText));
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, sample());
}

TEST(JsonCodec, ReadsOtherSpellings) {
  // Every spelling here must give the same value as sample(). The array holds exactly the eight
  // required elements, so flag falls back to true and note stays empty. The ids differ in case and
  // in the urn:uuid: prefix, yet parse to the same Uuid.
  const std::pair<const char*, const char*> cases[] = {
      {"members in another order, upper-case id, flag absent",
       R"({"name":"n","id":"67E55044-10B1-426F-9247-BB680E5FE0C8","width":80,"shade":{"dark":null},"blob":"aGk=",)"
       R"("tags":["a"],"inner":[{"label":"x"}],"note":null})"},
      {"positional, trailing members left off",
       R"(["urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","n",80,null,"dark","aGk=",["a"],[{"label":"x"}]])"},
  };
  for (const auto& [what, text] : cases) {
    auto read = kSample.read(*parse_json(text));
    ASSERT_TRUE(read) << what << ": " << read.error().to_string();
    EXPECT_EQ(*read, sample()) << what;
  }
}

TEST(JsonCodec, RefusesWithTheMemberPath) {
  // Starts from a valid sample and changes one member, so the error can only come from that
  // member. A nullptr value removes the member, whereas the text "null" sets it to JSON null; the
  // two give different errors for name.
  const auto with = [](std::string_view member, const char* value) {
    Json json = kSample.write(sample());
    if (value == nullptr) {
      json.erase(std::string(member));
    } else {
      json[std::string(member)] = *parse_json(value);
    }
    return failure(kSample.read(json, "$.s")).to_string();
  };
  EXPECT_EQ(with("id", "\"67e55044\""), "$.s.id: invalid value: string, expected a UUID");
  // A missing member is reported at the path of the record, since there is no value at $.s.name to
  // point to.
  EXPECT_EQ(with("name", nullptr), "$.s: missing field `name`");
  EXPECT_EQ(with("name", "null"), "$.s.name: invalid type: null, expected a string");
  // The range comes from the member's type: 65535 is the largest uint16, and 65536 is the first
  // value refused rather than wrapped.
  EXPECT_EQ(with("width", "65536"), "$.s.width: invalid value: integer `65536`, expected an integer in 0..65535");
  // A number written with a fraction is refused by its JSON type, even when its value is whole.
  EXPECT_EQ(with("width", "1.0"), "$.s.width: invalid type: floating point, expected an integer in 0..65535");
  EXPECT_EQ(with("code", "6"), "$.s.code: invalid value: integer `6`, expected an integer in -5..5");
  EXPECT_EQ(with("shade", "\"dim\""), "$.s.shade: unknown variant `dim`, expected one of `light`, `dark`");
  // The same bytes as "aGk=" without the padding, which the reader insists on.
  EXPECT_EQ(with("blob", "\"aGk\""), "$.s.blob: invalid value: not canonical padded base64");
  EXPECT_EQ(with("tags", "[1]"), "$.s.tags[0]: invalid type: integer, expected a string");
  // The limit of 2 given to array_of is reported for the array as a whole, not for the third
  // element.
  EXPECT_EQ(with("inner", R"([{"label":"a"},{"label":"b"},{"label":"c"}])"), "$.s.inner: more than 2 elements");
  EXPECT_EQ(with("inner", R"([{"label":"a","x":1}])"), "$.s.inner[0].x: unknown field");
  // defaulted() covers only an absent member. Accepting null as well takes defaulted_or_null(), as
  // in kLoose.
  EXPECT_EQ(with("flag", "null"), "$.s.flag: invalid type: null, expected a boolean");
  EXPECT_EQ(with("extra", "1"), "$.s.extra: unknown field");
  // One element is below the minimum of 8, but the message gives the full count of 10 fields.
  EXPECT_EQ(failure(kSample.read(*parse_json("[1]"))).to_string(),
            "$: invalid length 1, expected struct Sample with 10 elements");
}

// -- Policies ------------------------------------------------------------------------

struct Loose {
  std::optional<std::string> a;
  bool b = false;
  bool operator==(const Loose&) const = default;
};

// The Omit policy applies to the record's optionals, so a needs no omit_when_empty() of its own.
// The policy does not touch b, which is a plain bool and is written even when false.
constexpr auto kLoose = codec::record<Loose>(
    "struct Loose", {.unknown = UnknownMembers::Ignore, .empty_optional = codec::EmptyOptional::Omit},
    codec::field("a", &Loose::a), codec::field("b", &Loose::b).defaulted_or_null());

TEST(JsonCodec, PolicyIgnoresUnknownMembersAndOmitsEmptyOptionals) {
  auto read = kLoose.read(*parse_json(R"({"x":1,"b":null})"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, Loose{});
  EXPECT_EQ(write_json(kLoose.write(Loose{})), R"({"b":false})");
  // The array form has to be allowed explicitly; without that, an array is a wrong type whatever
  // its length.
  EXPECT_EQ(failure(kLoose.read(*parse_json("[null,true]"))).to_string(),
            "$: invalid type: sequence, expected struct Loose");
}

// -- Fallible writes and custom hooks ----------------------------------------------------

struct Checked {
  std::string text;
  bool operator==(const Checked&) const = default;
};

std::expected<std::string, JsonError> read_checked_text(const Json& value, const std::string& path) {
  return codec::read_string(value, path);
}

constexpr auto kChecked = codec::record<Checked>(
    "struct Checked",
    codec::field("text", &Checked::text, codec::custom<std::string>(read_checked_text, [](const std::string& text) {
                   // Both arms spell out the same expected type, which becomes the return type of
                   // the lambda and marks the hook as one that can fail.
                   return text.empty() ? std::expected<Json, JsonError>(std::unexpected(JsonError{"$", "empty"}))
                                       : std::expected<Json, JsonError>(Json(text));
                 })));

TEST(JsonCodec, AFallibleHookMakesTheWriterFallible) {
  // Whether a write can fail is part of the record's type. One hook returning std::expected is
  // enough to make write() return one too, hence the value() below, where kSample.write() gives
  // its Json directly.
  static_assert(decltype(kChecked)::fallible);
  EXPECT_EQ(write_json(kChecked.write(Checked{"t"}).value()), R"({"text":"t"})");
  EXPECT_EQ(failure(kChecked.write(Checked{})).message, "empty");
}

// -- Tagged variants --------------------------------------------------------------------

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Say {
  Inner inner;
  bool operator==(const Say&) const = default;
};
// Inner is reachable both directly and inside Say, with the same body text, so only the tag tells
// the two apart.
struct Message {
  std::variant<Ping, Say, Inner> value;
  bool operator==(const Message&) const = default;
};
constexpr std::array<std::string_view, 3> kMessageNames = {"ping", "say", "inner"};

// The names, the codecs and the variant's alternatives are matched by index, so all three lists
// must change together. Say is read and written through its inner member, which makes its body
// {"label":"a"} with no extra "inner" level.
constexpr auto kMessage = codec::adjacent("adjacently tagged enum Message", &Message::value, "type", "body",
                                          kMessageNames, codec::unit<Ping>("expected no body"),
                                          codec::alternative(&Say::inner, kInner), codec::alternative(kInner));

TEST(JsonCodec, AdjacentlyTaggedVariants) {
  const std::pair<Message, const char*> canonical[] = {
      {Message{Ping{}}, R"({"type":"ping"})"},
      {Message{Say{Inner{"a"}}}, R"({"type":"say","body":{"label":"a"}})"},
      {Message{Inner{"b"}}, R"({"type":"inner","body":{"label":"b"}})"},
  };
  for (const auto& [message, text] : canonical) {
    EXPECT_EQ(write_json(kMessage.write(message)), text);
    // Comparing the result with a plain value is true only when it holds a value, so an error
    // fails here without a separate check.
    EXPECT_EQ(kMessage.read(*parse_json(text)), message);
  }
  // The body may come before the tag that says how to read it.
  EXPECT_EQ(kMessage.read(*parse_json(R"({"body":{"label":"a"},"type":"say"})")), Message{Say{Inner{"a"}}});
  // The array form is tag, then body. A unit's body is null here, while the object form above
  // leaves it out; an empty object is refused below.
  EXPECT_EQ(kMessage.read(*parse_json(R"(["ping",null])")), Message{Ping{}});

  const std::pair<const char*, const char*> refused[] = {
      {R"({"type":"ping","body":{}})", "$.body: invalid type: object, expected no body"},
      {R"({"type":"say"})", "$: missing field `body`"},
      {R"({"type":"shout","body":1})", "$.type: unknown variant `shout`, expected one of `ping`, `say`, `inner`"},
      {R"({"type":"ping","x":1})", "$.x: unknown field"},
      {R"({"type":"say","body":{"label":1}})", "$.body.label: invalid type: integer, expected a string"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(failure(kMessage.read(*parse_json(text))).to_string(), error);
}

struct Route {
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct Page {
    std::string name;
    std::optional<std::uint32_t> line;
    bool operator==(const Page&) const = default;
  };
  std::variant<Home, Page> value;
  bool operator==(const Route&) const = default;
};
constexpr std::array<std::string_view, 2> kRouteNames = {"home", "page"};

// The tag sits among the record's own members. In the array form it comes first and is not counted
// in positional_minimum: ["page","p"] has one element after the tag, which meets the minimum of 1
// and leaves line empty. Unknown members are ignored for home only, as that policy belongs to each
// alternative's record.
constexpr auto kRoute = codec::internal(
    "Route", &Route::value, "kind", kRouteNames,
    codec::record<Route::Home>("Route", {.unknown = UnknownMembers::Ignore, .positional = codec::Positional::Allowed}),
    codec::record<Route::Page>("Route", {.positional = codec::Positional::Allowed, .positional_minimum = 1},
                               codec::field("name", &Route::Page::name), codec::field("line", &Route::Page::line)));

TEST(JsonCodec, InternallyTaggedVariants) {
  EXPECT_EQ(write_json(kRoute.write(Route{Route::Home{}})), R"({"kind":"home"})");
  EXPECT_EQ(write_json(kRoute.write(Route{Route::Page{"p", 3}})), R"({"kind":"page","name":"p","line":3})");
  const std::pair<const char*, Route> read[] = {
      {R"({"kind":"home","other":1})", Route{Route::Home{}}},
      {R"({"name":"p","kind":"page"})", Route{Route::Page{"p", std::nullopt}}},
      {R"(["page","p",3])", Route{Route::Page{"p", 3}}},
      {R"(["page","p"])", Route{Route::Page{"p", std::nullopt}}},
  };
  for (const auto& [text, route] : read) {
    auto got = kRoute.read(*parse_json(text));
    ASSERT_TRUE(got) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, route) << text;
  }
  // The tag must be inside an object or array; a bare "page" is not accepted as a short form.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"name":"p"})", "$: missing field `kind`"},
      {R"({"kind":"page","name":"p","x":1})", "$.x: unknown field"},
      {R"("page")", "$: invalid type: string, expected tagged record Route"},
      {R"({"kind":1})", "$.kind: invalid type: integer, expected a tag string"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(failure(kRoute.read(*parse_json(text))).to_string(), error);
}

}  // namespace
}  // namespace vz::core

namespace vz::core {
namespace {

// -- Aliases, constants, read order, members left out when empty -----------------------------

struct Runtime {
  Uuid pane_id;
  std::string name;
  bool busy = false;
  std::int64_t count = 0;
  bool operator==(const Runtime&) const = default;
};

// Two orders are at work: members are written as described here, with the constant kind first, but
// checked on reading in read_order, which decides the error reported when several members are
// wrong. Writing uses paneId, and pane_id is accepted on reading only. For omit_when_empty, false
// and 0 count as empty.
constexpr auto kRuntime = codec::record<Runtime>("Runtime", codec::constant("kind", "launch"),
                                                 codec::field("paneId", &Runtime::pane_id).also_read_as("pane_id"),
                                                 codec::field("name", &Runtime::name),
                                                 codec::field("busy", &Runtime::busy).defaulted().omit_when_empty(),
                                                 codec::field("count", &Runtime::count).omit_when_empty())
                              .read_order({"name", "kind", "paneId", "busy", "count"});

TEST(JsonCodec, AliasesConstantsReadOrderAndOmittedMembers) {
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(write_json(kRuntime.write(Runtime{id, "n", false, 0})),
            R"({"kind":"launch","paneId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n"})");
  EXPECT_EQ(write_json(kRuntime.write(Runtime{id, "n", true, 2})),
            R"({"kind":"launch","paneId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","busy":true,"count":2})");
  auto snake = kRuntime.read(*parse_json(R"({"kind":"launch","pane_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                                         R"("name":"n","count":2})"));
  ASSERT_TRUE(snake) << snake.error().to_string();
  EXPECT_EQ(*snake, (Runtime{id, "n", false, 2}));

  // Giving both spellings of one member is an error even when their values agree. The path shows
  // the spelling found, and the message shows the main name.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind":"launch","paneId":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"("pane_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","count":0})",
       "$.pane_id: duplicate field `paneId`"},
      {R"({"kind":"land","paneId":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"n","count":0})",
       "$.kind: unknown variant `land`, expected one of `launch`"},
      // Read in the order given: the missing name is found before the wrong kind.
      {R"({"kind":1,"paneId":"67e55044-10b1-426f-9247-bb680e5fe0c8","count":0})", "$: missing field `name`"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(failure(kRuntime.read(*parse_json(text))).to_string(), error);
}

struct Left {
  Uuid id;
  bool operator==(const Left&) const = default;
};
struct Right {
  std::string label;
  bool operator==(const Right&) const = default;
};
using Side = std::variant<Left, Right>;
constexpr std::array<std::string_view, 2> kSideNames = {"left", "right"};

// No member pointer is passed, because the variant is itself the value instead of a member of a
// struct like Route.
constexpr auto kSide =
    codec::internal<Side>("Side", "kind", kSideNames,
                          codec::record<Left>("Side", {.positional = codec::Positional::Allowed},
                                              codec::field("leftId", &Left::id).also_read_as("left_id")),
                          codec::record<Right>("Side", codec::field("label", &Right::label)));

TEST(JsonCodec, AVariantThatIsTheValueItself) {
  EXPECT_EQ(write_json(kSide.write(Side{Right{"r"}})), R"({"kind":"right","label":"r"})");
  EXPECT_EQ(kSide.read(*parse_json(R"(["left","67e55044-10b1-426f-9247-bb680e5fe0c8"])")),
            Side{Left{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")}});
  EXPECT_EQ(kSide.read(*parse_json(R"({"left_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","kind":"left"})")),
            Side{Left{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")}});
}

// -- The front end's checks ------------------------------------------------------------

std::string definitions_of(const codec::TypeScript& ts) {
  // Keeps the collector's order, so the tests also fix that a definition comes after the ones it
  // refers to, as with Inner before Sample.
  std::string out;
  for (const auto& definition : ts.definitions()) out += definition.name + " = " + definition.expression + "\n";
  return out;
}

TEST(JsonCodecTypeScript, RecordsBecomeNamedChecksWithTheirOptionalMembersApart) {
  codec::TypeScript ts;
  kSample.typescript(ts);
  EXPECT_EQ(ts.take_expression(), "Sample");
  // Optionals go into the second object by their inner type, while flag stays in the first
  // although it has a default. The array limit of 2 and the base64 rule do not appear in these
  // checks.
  EXPECT_EQ(definitions_of(ts),
            "Inner = c.object({\"label\": c.string}, {})\n"
            "Sample = c.object({\"id\": c.string, \"name\": c.string, \"width\": c.integer(0, 65535), "
            "\"shade\": c.oneOf([\"light\", \"dark\"]), \"blob\": c.string, \"tags\": c.array(c.string), "
            "\"inner\": c.array(Inner), \"flag\": c.boolean}, {\"code\": c.integer(-5, 5), \"note\": c.string})\n");
  // A description written again is named, not defined again.
  kInner.typescript(ts);
  EXPECT_EQ(ts.take_expression(), "Inner");
  EXPECT_EQ(ts.definitions().size(), 2u);
}

TEST(JsonCodecTypeScript, TaggedVariantsAndRecordsThatShareAName) {
  codec::TypeScript ts;
  kMessage.typescript(ts);
  kRoute.typescript(ts);
  // The variant takes the name Route before its alternatives are visited, so their records,
  // described under the same name, become Route2 and Route3. They are still listed first because
  // Route refers to them. Inner is defined once for its two uses.
  EXPECT_EQ(definitions_of(ts),
            "Inner = c.object({\"label\": c.string}, {})\n"
            "AdjacentlyTaggedEnumMessage = c.adjacent(\"type\", \"body\", {\"ping\": null, \"say\": Inner, "
            "\"inner\": Inner})\n"
            "Route2 = c.object({}, {})\n"
            "Route3 = c.object({\"name\": c.string}, {\"line\": c.integer(0, 4294967295)})\n"
            "Route = c.tagged(\"kind\", {\"home\": Route2, \"page\": Route3})\n");
}

TEST(JsonCodecTypeScript, ARecordThatHoldsItselfIsNamedLazilyAndWideIntegersAreClipped) {
  codec::TypeScript ts;
  // Only the address is used, as the identity that tells the collector both requests for Tree mean
  // the same definition.
  const int tree = 0;
  // A std::function, so that the body can pass itself on by reference. The nested named() call
  // meets Tree while it is still being defined and yields c.lazy(() => Tree), which ends the
  // recursion.
  std::function<void(codec::TypeScript&)> define = [&](codec::TypeScript& t) {
    t.append("c.array(");
    t.named("Tree", &tree, define);
    t.append(")");
  };
  ts.named("Tree", &tree, define);
  EXPECT_EQ(definitions_of(ts), "Tree = c.array(c.lazy(() => Tree))\n");
  EXPECT_EQ(ts.take_expression(), "Tree");
  // The int64 range is cut to plus or minus 2^53 - 1, the largest span in which a JavaScript
  // number holds every integer exactly.
  codec::integer<std::int64_t>().typescript(ts);
  EXPECT_EQ(ts.take_expression(), "c.integer(-9007199254740991, 9007199254740991)");
  EXPECT_EQ(codec::TypeScript::quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

}  // namespace
}  // namespace vz::core
