// Transcript search: the request's rules, matching and snippets on threads
// in memory, and the page scan over chats stored in a real main database
// file.

#include "persistence/history/transcript_search.hpp"

#include <gtest/gtest.h>

#include "libs/core/text/unicode.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/history/transcript_match.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/json_text.hpp"

namespace vz::persistence {
namespace {

using chat_testing::chat_id;
using chat_testing::general_thread;
using vz::testing::error_of;

// A valid request for the general chats from the first page on; the tests then change the one
// field they are about.
TranscriptSearchRequest request_for(std::string query, std::uint64_t limit = 20) {
  TranscriptSearchRequest request;
  request.request_id = chat_id(4242);
  request.query = std::move(query);
  request.limit = limit;
  return request;
}

// "ok", or the failure's kind and sentence.
std::string verdict(const TranscriptSearchRequest& request) {
  auto valid = validate(request);
  if (valid) return "ok";
  const domain::CommandError reply = domain::to_command_error(valid.error());
  return std::string(reply.code) + " " + std::string(reply.message);
}

// The default id differs from the "item-1" that the threads here already hold, so an added item
// does not repeat it.
domain::ChatItem item(domain::ChatItemKind kind, std::string text, std::string id = "item-2") {
  domain::ChatItem made = chat_testing::chat_item(std::move(id), std::move(text));
  made.kind = kind;
  return made;
}

using vz::testing::repeat;

const std::atomic<bool> kNotCancelled{false};

// Each case spoils a fresh valid request, and the exact sentence shows which rule decided.
TEST(TranscriptSearchRequestRules, TheQueryLimitAndCursorAreCheckedInOrder) {
  const std::string invalid = "invalid_request The transcript search request is invalid.";
  const std::string bad_cursor = "invalid_request The transcript search cursor is invalid.";
  struct Case {
    const char* name;
    std::function<void(TranscriptSearchRequest&)> change;
    std::string expected;
  };
  // A 129-byte cursor breaks the request's own length rule. One of 128 bytes passes it and fails
  // later as a cursor, because its id is 126 bytes long and the most is 100. "17:a:b" splits at
  // the first colon, so its id is "a:b". 9223372036854775808 is one more than a signed 64-bit
  // number can hold, while its negative is the smallest that fits. The last case breaks two rules
  // at once to show that the schema version is judged before the limit.
  const std::vector<Case> cases = {
      {"a padded capitalised word", [](auto& r) { r.query = "  Deploy  "; }, "ok"},
      {"white space only", [](auto& r) { r.query = " \u3000 "; }, invalid},
      {"a tab between words", [](auto& r) { r.query = "deploy\tnow"; }, invalid},
      {"256 characters", [](auto& r) { r.query = std::string(256, 'q'); }, "ok"},
      {"257 characters", [](auto& r) { r.query = std::string(257, 'q'); }, invalid},
      {"100 three-byte characters", [](auto& r) { r.query = repeat("\u20ac", 100); }, "ok"},
      {"1,025 bytes", [](auto& r) { r.query = repeat("\u20ac", 255) + "xx"; }, invalid},
      {"limit 0", [](auto& r) { r.limit = 0; }, invalid},
      {"limit 21", [](auto& r) { r.limit = 21; }, invalid},
      {"nil request id", [](auto& r) { r.request_id = core::Uuid(); }, invalid},
      {"nil profile id", [](auto& r) { r.profile_id = core::Uuid(); }, invalid},
      {"empty cursor", [](auto& r) { r.after_id = ""; }, invalid},
      {"129-byte cursor", [](auto& r) { r.after_id = "1:" + std::string(127, 'x'); }, invalid},
      {"128-byte cursor", [](auto& r) { r.after_id = "1:" + std::string(126, 'x'); }, bad_cursor},
      {"plus sign", [](auto& r) { r.after_id = "+17:abc"; }, "ok"},
      {"minus sign", [](auto& r) { r.after_id = "-17:abc"; }, "ok"},
      {"colon inside the id", [](auto& r) { r.after_id = "17:a:b"; }, "ok"},
      {"sign alone", [](auto& r) { r.after_id = "+:abc"; }, bad_cursor},
      {"two signs", [](auto& r) { r.after_id = "+-1:abc"; }, bad_cursor},
      {"empty number", [](auto& r) { r.after_id = ":abc"; }, bad_cursor},
      {"empty id", [](auto& r) { r.after_id = "17:"; }, bad_cursor},
      {"no colon", [](auto& r) { r.after_id = "17"; }, bad_cursor},
      {"beyond 64 bits", [](auto& r) { r.after_id = "9223372036854775808:a"; }, bad_cursor},
      {"the smallest time", [](auto& r) { r.after_id = "-9223372036854775808:a"; }, "ok"},
      {"a newer schema first", [](auto& r) { r.supported_schema_version = 2, r.limit = 0; },
       "unsupported_schema This state was written by a newer Velmora build."},
  };
  for (const Case& c : cases) {
    TranscriptSearchRequest request = request_for("deploy");
    c.change(request);
    EXPECT_EQ(verdict(request), c.expected) << c.name;
  }
}

TEST(TranscriptSearchRequestRules, TheReaderRefusesUnknownKeysAndThePageWritesItsFourKeys) {
  // Leaves out the scope and the cursor, which must then read as none and not as a failure.
  const core::Json good = core::Json::parse(
      R"({"supportedSchemaVersion":1,"requestId":"00000000-0000-4000-8000-000000000001","query":"a","limit":3})");
  auto read = read_transcript_search_request(good, "$");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->profile_id, std::nullopt);
  EXPECT_EQ(read->after_id, std::nullopt);
  core::Json extra = good;
  extra["sql"] = "DROP TABLE chat_threads";
  EXPECT_FALSE(read_transcript_search_request(extra, "$").has_value());

  TranscriptSearchPage page;
  page.results.push_back({chat_id(1), std::nullopt, "T", "S"});
  // Set to a value other than zero so that the exact text below would show it if it were written.
  page.rows_examined = 5;
  EXPECT_EQ(core::write_json(to_json(page)),
            R"({"results":[{"id":"00000000-0000-4000-8000-000000000001","profileId":null,"title":"T",)"
            R"("snippet":"S"}],"nextCursor":null,"cancelled":false,"omittedOversized":0})");
}

// The title needs every term of the query and a message needs just one, so a query can miss the
// title and still find the chat through a message.
TEST(TranscriptMatching, TitlesMatchEveryTermAndMessagesAnyTerm) {
  domain::ChatThread thread = general_thread(chat_id(1), 2'000, "Release checklist");
  // Replaces the items the helper made with one that matches no query below, so each hit comes
  // from the title or from the case's own items.
  thread.items = {chat_testing::chat_item("item-1", "nothing here")};
  struct Case {
    std::string query;
    std::vector<domain::ChatItem> items;
    std::optional<std::string> snippet;  // none: no hit
  };
  // "notes release" fails on the title, which lacks "notes", but the message holds that one word
  // and supplies the snippet. Of two messages with "noon" the later one in the list wins.
  // "STRASSE" lower-cases to "strasse" and not to "straße", so only the last word of that message
  // matches; the text is short enough to be shown whole.
  const std::vector<Case> cases = {
      {"checklist release", {}, "Release checklist"},  // every term, either order
      {"release notes", {}, std::nullopt},             // not every term
      {"notes release", {item(domain::ChatItemKind::Assistant, "the notes")}, "the notes"},
      {"DEPLOY", {item(domain::ChatItemKind::User, "Deploy at noon")}, "Deploy at noon"},
      {"secret", {item(domain::ChatItemKind::Tool, "secret")}, std::nullopt},
      {"secret", {item(domain::ChatItemKind::Reasoning, "secret")}, std::nullopt},
      {"secret", {item(domain::ChatItemKind::Command, "secret")}, std::nullopt},
      {"secret", {item(domain::ChatItemKind::Error, "secret")}, std::nullopt},
      {"secret", {item(domain::ChatItemKind::Note, "secret")}, std::nullopt},
      {"noon",
       {item(domain::ChatItemKind::User, "older noon", "a"), item(domain::ChatItemKind::User, "newer noon", "b")},
       "newer noon"},
      {"straße", {item(domain::ChatItemKind::User, "Die STRASSE und die Straße")}, "Die STRASSE und die Straße"},
  };
  for (const Case& c : cases) {
    domain::ChatThread candidate = thread;
    candidate.items.insert(candidate.items.end(), c.items.begin(), c.items.end());
    // match_thread expects a query already lower-cased, so "DEPLOY" has to be lowered here first.
    const auto hit = match_thread(candidate, lower_text(c.query), kNotCancelled);
    ASSERT_EQ(hit.has_value(), c.snippet.has_value()) << c.query;
    if (!hit) continue;
    EXPECT_EQ(hit->snippet, *c.snippet) << c.query;
    // The hit carries the chat's title even when the match was in a message.
    EXPECT_EQ(hit->title, "Release checklist");
    EXPECT_EQ(hit->id, thread.id);
  }
  // The title holds "release", so only the flag can be the reason for no hit.
  const std::atomic<bool> cancelled{true};
  EXPECT_FALSE(match_thread(thread, "release", cancelled).has_value());
}

// Positions are found in the lower-cased text but the snippet is cut from the original, counted in
// characters and not bytes; the texts here make those counts differ.
TEST(TranscriptMatching, SnippetsAreCutAroundTheMatchInCharacters) {
  const std::string wide = repeat("\u6f22", 500);        // three bytes, lower-cases to itself
  const std::string combining = repeat("e\u0301", 250);  // 500 characters
  // Each of these becomes an "i" and a combining dot, so "target" stands at character 1,000 of the
  // lowered text and must be mapped back to character 500 of the original.
  const std::string dotted = repeat("\u0130", 500);      // lower-cases to two characters
  // The embedding, override and isolate characters must go, while the plain right-to-left mark
  // U+200F is not one of them and stays.
  const std::string bidi = "\u202Eevil\u202C \u2067iso\u2069 \u200Fmark";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A snippet starts 80 characters before the match. With the match at character 500 it starts at
  // 420: 80 letters, the 6 of "target" and 154 more fill the 240. After the wide characters a
  // space counts as one of the 80, which leaves 79. Eighty characters of letter and accent are 40
  // pairs, so no accent loses its letter. A carriage return and a line feed become one space each,
  // hence the two spaces before "three".
  const std::vector<Case> cases = {
      {"match 10 characters in", "0123456789target and more", "0123456789target and more"},
      {"match at character 500", std::string(500, 'a') + "target" + std::string(500, 'z'),
       std::string(80, 'a') + "target" + std::string(154, 'z')},
      {"wide characters before", wide + " target", repeat("\u6f22", 79) + " target"},
      {"combining marks before", combining + "target", repeat("e\u0301", 40) + "target"},
      {"a capital dotted I before", dotted + "target", repeat("\u0130", 80) + "target"},
      {"line breaks", "one\ntwo\r\nthree\u2028target\ttab", "one two  three target tab"},
      {"bidi controls", bidi + " target", "evil iso \u200Fmark target"},
  };
  for (const Case& c : cases) {
    domain::ChatThread thread = general_thread(chat_id(1), 2'000, "Title");
    thread.items = {chat_testing::chat_item("item-1", c.text)};
    const auto hit = match_thread(thread, "target", kNotCancelled);
    ASSERT_TRUE(hit.has_value()) << c.name;
    EXPECT_EQ(hit->snippet, c.expected) << c.name;
    EXPECT_LE(core::scalar_count(hit->snippet), kSnippetChars) << c.name;
  }
  // The title is cleaned to 160 characters.
  domain::ChatThread long_title = general_thread(chat_id(1), 2'000, std::string(170, 't'));
  // Ten characters over the limit are cut, and the match in the title does not move the cut: a
  // title is kept from its start.
  EXPECT_EQ(match_thread(long_title, "tt", kNotCancelled)->title, std::string(160, 't'));
}

// Broken bytes become U+FFFD: kept raw, a stray lead byte and a stray
// continuation byte around a skipped control would join into one (U+0082).
TEST(TranscriptMatching, BrokenBytesAreReplacedAndNeverJoinIntoAControl) {
  // The middle bytes C2 82 are a well-formed U+0082, a control character, and are dropped; the
  // lone C2 before them and the lone 82 after them become one U+FFFD each.
  EXPECT_EQ(clean("a\xC2\xC2\x82\x82z", 50), "a\uFFFD\uFFFDz");
  // Each replacement counts towards the limit of 3, so "b" is cut off. The literal is split
  // because the hex escape would otherwise take in the letters "a" and "b" as digits.
  EXPECT_EQ(clean("\xFF\xFE" "ab", 3), "\uFFFD\uFFFDa");
}

// lower_text must agree with the library's full mapping, since match positions and terms both rest
// on it. The Greek text is there because a capital sigma lower-cases differently at the end of a
// word than inside one or alone, so a character cannot be lowered without its neighbours.
TEST(TranscriptMatching, LowerCasingGivesTheFullMappingOfTheWholeText) {
  for (const char* text : {"Plain ASCII Text", "Caf\u00c9 \u0130stanbul STRASSE Stra\u00dfe", "e\u0301 A\u030a",
                           "\u03a3\u039f\u03a6\u039f\u03a3 \u039f\u0394\u039f\u03a3a \u03a3",
                           "\u6f22\u5b57 ABC \U0001F600 \u0400\u0410", "bad \xff\xfe bytes \xc3"}) {
    EXPECT_EQ(lower_text(text), core::to_lower_full(text)) << text;
  }
}

// payload_may_match looks at the stored JSON text. It may say yes to a chat that has no hit, but a
// wrong no would lose one, so nearly all checks here are for yes.
TEST(TranscriptMatching, APayloadIsRuledOutOnlyWhenNoTermCanBeInIt) {
  domain::ChatThread thread = general_thread(chat_id(1), 2'000, "Title");
  thread.items = {chat_testing::chat_item("item-1", "She said \"quote\" and \\slash, ΟΔΟΣ\tend")};
  // JSON writes the quotes, the backslash and the tab of this message as escapes, so the stored
  // text does not hold these terms letter for letter.
  const std::string payload = domain::write_chat_thread_json(thread);
  // The two Greek queries differ only in their last letter, final or ordinary sigma; the capital
  // in the message could stand for either, so neither may be ruled out.
  for (const char* query :
       {"\"quote\"", "\\slash", "\u03bf\u03b4\u03bf\u03c2", "\u03bf\u03b4\u03bf\u03c3", "title", "SAID"}) {
    const SearchTerms terms = search_terms(query);
    EXPECT_TRUE(payload_may_match(payload, terms)) << query;
  }
  EXPECT_FALSE(payload_may_match(payload, search_terms("absent")));
  // In the raw literal the accented letters stay spelled as six-character escapes, a form of the
  // same text that must not be ruled out either.
  EXPECT_TRUE(payload_may_match(R"({"title":"\u00e9t\u00e9"})", search_terms("été")));
}

class TranscriptScan : public chat_testing::ChatStoreFile {
 protected:
  // A general chat updated at `updated`, with a message of `text`.
  domain::ChatThread chat(std::int64_t n, std::int64_t updated, std::string text = "a quiet note") {
    // Neither this title nor the default message holds "deploy", so a chat is a hit only when the
    // test gives it such a message.
    domain::ChatThread thread = general_thread(chat_id(n), updated, "Chat " + std::to_string(n));
    thread.items[0].text = std::move(text);
    return thread;
  }
  TranscriptSearchPage search(TranscriptSearchRequest request, const std::atomic<bool>& cancel = kNotCancelled) {
    auto page = search_transcripts(database(), request, cancel);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a page that arrived.
    EXPECT_TRUE(page.has_value()) << page.error().to_string();
    return page.value_or(TranscriptSearchPage{});
  }
  static std::vector<std::int64_t> hit_numbers(const TranscriptSearchPage& page) {
    std::vector<std::int64_t> numbers;
    // The last group of a UUID's text starts at character 24, so an id ending in 000000000060
    // gives 60. It is read as decimal, which suits only ids whose last group is all digits.
    for (const auto& hit : page.results) numbers.push_back(std::stoll(hit.id.to_string().substr(24)));
    return numbers;
  }
  static std::string cursor(std::int64_t n, std::int64_t updated) {
    return std::to_string(updated) + ":" + chat_id(n).to_string();
  }
};

TEST_F(TranscriptScan, APageExaminesSixtyFourChatsNewestFirst) {
  // Higher numbers are newer, and every tenth chat matches, so the hits come back as 60 down to
  // 10.
  for (int n = 1; n <= 64; ++n) store(chat(n, 10'000 + n, n % 10 == 0 ? "deploy it" : "quiet"));
  TranscriptSearchPage page = search(request_for("deploy"));
  EXPECT_EQ(hit_numbers(page), (std::vector<std::int64_t>{60, 50, 40, 30, 20, 10}));
  // The page is full at exactly 64 rows, but no chat is left after them, so there must be no
  // cursor to an empty page.
  EXPECT_EQ(page.next_cursor, std::nullopt);
  EXPECT_EQ(page.rows_examined, 64);

  store(chat(65, 5'000, "deploy it"));  // the oldest, 65th
  page = search(request_for("deploy"));
  EXPECT_EQ(page.results.size(), 6u);
  // The cursor names the last chat examined, number 1 at 10,000 + 1, and not the last hit, number
  // 10; otherwise the next page would read nine chats again.
  EXPECT_EQ(page.next_cursor, cursor(1, 10'001));
  TranscriptSearchRequest next = request_for("deploy");
  next.after_id = page.next_cursor;
  page = search(next);
  EXPECT_EQ(hit_numbers(page), (std::vector<std::int64_t>{65}));
  EXPECT_EQ(page.next_cursor, std::nullopt);
}

// With equal times the id alone sets the order, so a cursor that held only the time would skip or
// repeat chats.
TEST_F(TranscriptScan, ChatsOfOneTimeComeInIdOrderAndALimitStopsRightAfterAHit) {
  for (int n = 1; n <= 4; ++n) store(chat(n, 7'000, "deploy"));
  TranscriptSearchPage page = search(request_for("deploy", 1));
  EXPECT_EQ(hit_numbers(page), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(page.next_cursor, cursor(1, 7'000));
  std::vector<std::int64_t> all = hit_numbers(page);
  // Follows the cursors until a page has none; a chat lost or met twice between pages would show
  // in the collected list.
  while (page.next_cursor) {
    TranscriptSearchRequest next = request_for("deploy", 1);
    next.after_id = page.next_cursor;
    page = search(next);
    for (std::int64_t n : hit_numbers(page)) all.push_back(n);
  }
  EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(TranscriptScan, LargeChatsAreBoundedByThePagesBudget) {
  const std::size_t six_mib = 6 * 1024 * 1024;
  // Each chat is a little over 6,291,456 bytes, below the limit for one chat. Two take about 12.6
  // million of the page's 16,777,216, and a third would bring it to about 18.9 million.
  for (int n = 1; n <= 3; ++n) store(chat(n, 9'000 - n, "deploy " + std::string(six_mib, 'x')));
  domain::ChatThread oversized = chat(4, 8'000, "deploy " + std::string(4'500'000, 'y'));
  // The two messages together make over 9,000,000 bytes, past the 8,388,608 allowed for one chat,
  // though neither is that long alone.
  oversized.items.push_back(chat_testing::chat_item("item-2", std::string(4'500'000, 'z')));
  store(oversized);
  store(chat(5, 7'000, "deploy"));

  TranscriptSearchPage page = search(request_for("deploy"));
  EXPECT_EQ(hit_numbers(page), (std::vector<std::int64_t>{1, 2}));
  // The cursor stays at chat 2 (9,000 - 2), because a chat that did not fit was not examined and
  // must not be passed over.
  EXPECT_EQ(page.next_cursor, cursor(2, 8'998)) << "the third chat starts the next page";
  EXPECT_LE(page.bytes_examined, kSearchPageBytes);

  TranscriptSearchRequest next = request_for("deploy");
  next.after_id = page.next_cursor;
  page = search(next);
  // Chat 5 is found behind the oversized one, so an omitted chat neither ends the page nor uses up
  // its budget.
  EXPECT_EQ(hit_numbers(page), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(page.omitted_oversized, 1u) << "the 9 MB chat is counted, not read";
  EXPECT_EQ(page.next_cursor, std::nullopt);
}

// Every row here would match "deploy" or cannot be read, so only the check of a row against its
// payload keeps the three bad ones out.
TEST_F(TranscriptScan, RowsThatAreNotTheirChatsAreSkippedQuietly) {
  store(chat(1, 5'000, "deploy"));
  // The id needs letters, since upper-casing one made of digits would change nothing.
  const domain::ChatThread upper = general_thread(chat_testing::lettered_id(2), 6'000, "deploy");
  put_row(chat_testing::upper_case_text(upper.id), std::nullopt, 6'000, domain::write_chat_thread_json(upper));
  put_row(chat_id(3).to_string(), std::nullopt, 7'000, "{not json");
  // The row says 8,000 but the chat inside it says 1, so the two disagree about its time.
  put_row(chat_id(4).to_string(), std::nullopt, 8'000, domain::write_chat_thread_json(chat(4, 1, "deploy")));
  const TranscriptSearchPage page = search(request_for("deploy"));
  EXPECT_EQ(hit_numbers(page), (std::vector<std::int64_t>{1}));
  // Skipped rows still count as examined, and so towards the 64 of a page.
  EXPECT_EQ(page.rows_examined, 4);
}

TEST_F(TranscriptScan, AScopeIsOneAgentsChatsOrTheGeneralChats) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  store(chat(1, 5'000, "deploy"));
  domain::ChatThread theirs = chat_testing::agent_thread(chat_id(2), agent, 6'000);
  theirs.items[0].text = "deploy";
  store(theirs);
  // Both chats hold the word, so the scope alone decides which one is found.
  EXPECT_EQ(hit_numbers(search(request_for("deploy"))), (std::vector<std::int64_t>{1}));
  TranscriptSearchRequest scoped = request_for("deploy");
  scoped.profile_id = agent;
  const TranscriptSearchPage page = search(scoped);
  EXPECT_EQ(hit_numbers(page), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(page.results[0].profile_id, agent);
  scoped.profile_id = chat_id(901);
  // Calls the search directly, because the fixture's helper treats a failure as a failed test.
  EXPECT_EQ(error_of(search_transcripts(database(), scoped, kNotCancelled)).sentence(), "The agent no longer exists.");
}

TEST_F(TranscriptScan, ACancelledSearchAnswersAnEmptyPage) {
  for (int n = 1; n <= 3; ++n) store(chat(n, 5'000 + n, "deploy"));
  // Set before the search starts, over three chats that would all match, so the empty page can
  // come only from the flag.
  const std::atomic<bool> cancelled{true};
  const TranscriptSearchPage page = search(request_for("deploy"), cancelled);
  EXPECT_TRUE(page.cancelled);
  EXPECT_TRUE(page.results.empty());
  EXPECT_EQ(page.next_cursor, std::nullopt);
  EXPECT_EQ(page.omitted_oversized, 0u);
}

}  // namespace
}  // namespace vz::persistence
