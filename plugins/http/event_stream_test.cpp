// Event-stream completion fed as a server sends it: whole, in chunks of
// every size, split inside characters, lines and events.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "plugins/http/event_stream.hpp"
#include "plugins/http/plugin_http.hpp"

namespace vz::plugins {
namespace {

using core::Json;

// Feeds `stream` in pieces of `piece` bytes; the offset at which
// completion was first reported, or none.
std::optional<std::size_t> completes_at(std::string_view stream, const Json& id, std::size_t piece) {
  SseCompletion completion;
  std::string buffer;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    buffer.append(stream.substr(at, piece));
    if (completion.update(buffer, id)) return buffer.size();
  }
  return std::nullopt;
}

struct StreamCase {
  std::string_view name;
  std::string stream;
  Json id;
  std::optional<std::size_t> complete_after;  // bytes
};

TEST(SseCompletion, ReportsTheFirstCompleteAnswerToTheIdWhateverTheChunking) {
  const std::string answer = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  const StreamCase cases[] = {
      {"one event", answer + ": ping\n\n", 1, answer.size()},
      {"closed with CR LF", "data: {\"id\":1,\"result\":{}}\r\n\r\n", 1, 30},
      {"closed with a lone LF after CR LF", "data: {\"id\":1,\"result\":{}}\r\n\n", 1, 29},
      {"no closing blank line", "data: {\"id\":1,\"result\":{}}\n", 1, std::nullopt},
      {"string id against number", "data: {\"id\":\"1\",\"result\":{}}\n\n", 1, std::nullopt},
      {"number against string id", "data: {\"id\":1,\"result\":{}}\n\n", "1", std::nullopt},
      {"string ids", "data: {\"id\":\"a\",\"error\":{}}\n\n", "a", 29},
      {"1.0 against 1", "data: {\"id\":1.0,\"result\":{}}\n\n", 1, std::nullopt},
      {"neither result nor error", "data: {\"id\":1,\"method\":\"x\"}\n\n", 1, std::nullopt},
      {"two data lines", "data: {\"id\":1,\ndata: \"result\":{}}\n\n", 1, 35},
      {"other events first", "event: message\nid: 7\ndata: {\"method\":\"n\"}\n\ndata: {\"id\":2,\"result\":0}\n\n"
                             "data: {\"id\":1,\"result\":{}}\n\n", 1, 98},
      {"leading blank lines", "\n\n\ndata: {\"id\":1,\"result\":{}}\n\n", 1, 31},
      {"data without a space", "data:{\"id\":1,\"result\":{}}\n\n", 1, 27},
      {"key written with an escape", "data: {\"\\u0069d\":1,\"result\":{}}\n\n", 1, 33},
      {"not json", "data: {\"id\":1,\n\ndata: {\"id\":1,\"result\":1}\n\n", 1, 43},
  };
  for (const StreamCase& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.stream.size()}) {
      EXPECT_EQ(completes_at(c.stream, c.id, piece).has_value(), c.complete_after.has_value()) << c.name << " / " << piece;
    }
    // Whole, completion is seen at once; byte by byte, right at the end of
    // the closing blank line.
    EXPECT_EQ(completes_at(c.stream, c.id, 1), c.complete_after) << c.name;
  }
}

TEST(SseCompletion, WaitsForACharacterSplitAcrossChunksAndGivesUpOnInvalidUtf8) {
  const std::string stream = "data: {\"id\":1,\"result\":\"\xE2\x82\xAC\"}\n\n";
  SseCompletion completion;
  std::string buffer = stream;
  buffer.pop_back();
  EXPECT_FALSE(completion.update(buffer, 1));
  buffer.push_back('\n');
  EXPECT_TRUE(completion.update(buffer, 1));

  // Complete event, then a character cut short: not yet on a boundary.
  SseCompletion waiting;
  std::string cut = "data: {\"id\":1,\"result\":1}\n\n\xE2\x82";
  EXPECT_FALSE(waiting.update(cut, 1));
  cut += "\xAC";
  EXPECT_TRUE(waiting.update(cut, 1));

  SseCompletion broken;
  std::string bad = "data: \xFF\n\ndata: {\"id\":1,\"result\":1}\n\n";
  EXPECT_FALSE(broken.update(bad, 1));
  EXPECT_TRUE(broken.invalid);
  EXPECT_FALSE(broken.update(bad + "data: {\"id\":1,\"result\":1}\n\n", 1));
}

TEST(SseCompletion, ScansEachByteOnce) {
  SseCompletion completion;
  std::string buffer;
  for (int i = 0; i < 100; ++i) {
    buffer += "data: {\"method\":\"progress\"}\n\n";
    EXPECT_FALSE(completion.update(buffer, 1));
    EXPECT_EQ(completion.scan, buffer.size());
    EXPECT_EQ(completion.block_start, buffer.size());
  }
}

TEST(EventStreamType, NeedsTheFullTypeOfVisibleText) {
  EXPECT_TRUE(is_event_stream("text/event-stream"));
  EXPECT_TRUE(is_event_stream("text/event-stream; charset=utf-8"));
  EXPECT_FALSE(is_event_stream("text/event-strea"));
  EXPECT_FALSE(is_event_stream("Text/Event-Stream"));
  EXPECT_FALSE(is_event_stream("application/json"));
  EXPECT_FALSE(is_event_stream("text/event-stream\x01"));
}

TEST(RpcIdOfBody, CopiesTheIdOfAnyTypeFromAnObject) {
  EXPECT_EQ(rpc_id_of_body(R"({"jsonrpc":"2.0","id":7,"method":"x"})"), Json(7));
  EXPECT_EQ(rpc_id_of_body(R"({"id":"abc"})"), Json("abc"));
  EXPECT_EQ(rpc_id_of_body(R"({"id":null})"), Json(nullptr));
  EXPECT_EQ(rpc_id_of_body(R"({"id":{"a":1}})"), (Json{{"a", 1}}));
  EXPECT_EQ(rpc_id_of_body(R"({"method":"notifications/initialized"})"), std::nullopt);
  EXPECT_EQ(rpc_id_of_body(R"([{"id":1}])"), std::nullopt);
  EXPECT_EQ(rpc_id_of_body("not json"), std::nullopt);
}

TEST(SameJson, DistinguishesTypesAsWellAsValues) {
  EXPECT_TRUE(same_json(Json(1), Json(1u)));
  EXPECT_FALSE(same_json(Json(1), Json(1.0)));
  EXPECT_FALSE(same_json(Json(1), Json("1")));
  EXPECT_TRUE(same_json(Json{{"a", {1, 2}}}, Json{{"a", {1, 2}}}));
  EXPECT_FALSE(same_json(Json{{"a", {1, 2}}}, Json{{"a", {1, 2.0}}}));
}

}  // namespace
}  // namespace vz::plugins
