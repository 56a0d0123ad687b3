#pragma once

// Helpers for tests that feed engine output lines to a parser and compare
// the events with a fixture of expected events.
//
// Fixture format: `<name>.jsonl` holds the engine's output lines as it wrote
// them; `<name>.events.jsonl` holds one JSON object per expected event, in
// order, the events of every line followed by those of `finish`. Items are
// written in their stored JSON form without null members and without an
// empty attachment list. Line N is fed with the time N, so an item's
// `createdAtUnixMs` names the line that made it.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/chat_engine_event.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::domain::stream_testing {

// An event as the fixtures write it. Plain (unordered) JSON, so member order
// does not matter when comparing.
inline nlohmann::json event_json(const ChatEngineEvent& event) {
  core::Json out = core::Json::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ChatEngineEvent::ResumeCursor>) {
          out["resumeCursor"] = e.resume_cursor;
        } else if constexpr (std::is_same_v<T, ChatEngineEvent::Item>) {
          core::Json item = to_json(e.item);
          core::Json trimmed = core::Json::object();
          for (auto it = item.begin(); it != item.end(); ++it) {
            if (it.value().is_null()) continue;
            if (it.key() == "attachments" && it.value().empty()) continue;
            trimmed[it.key()] = it.value();
          }
          out["item"] = std::move(trimmed);
        } else if constexpr (std::is_same_v<T, ChatEngineEvent::Delta>) {
          out["delta"] = {{"itemId", e.item_id}, {"text", e.delta_text}};
        } else if constexpr (std::is_same_v<T, ChatEngineEvent::Usage>) {
          out["usage"] = to_json(e.usage);
        } else if constexpr (std::is_same_v<T, ChatEngineEvent::EngineUsageTotal>) {
          out["engineUsageTotal"] = to_json(e.usage);
        } else if constexpr (std::is_same_v<T, ChatEngineEvent::ApprovalRequested>) {
          out["approvalRequested"] = to_json(e.approval);
        } else if constexpr (std::is_same_v<T, ChatEngineEvent::ApprovalResolved>) {
          out["approvalResolved"] = e.approval_id;
        } else if constexpr (std::is_same_v<T, ChatEngineEvent::Failed>) {
          out["failed"] = e.failure_message;
        } else {
          out["completed"] = e.success;
        }
      },
      event.value);
  return nlohmann::json::parse(core::write_json(out));
}

inline std::vector<nlohmann::json> events_json(const ChatEngineEvents& events) {
  std::vector<nlohmann::json> out;
  for (const auto& event : events) out.push_back(event_json(event));
  return out;
}

// The lines of a fixture as the parser sees them: split at line feeds, a
// carriage return left in place, no empty piece after the final line feed.
inline std::vector<std::string> fixture_lines(std::string_view relative) {
  const std::string text = vz::testing::read_file(vz::testing::fixture_path(relative));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<nlohmann::json> expected_events(std::string_view relative) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : fixture_lines(relative)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Feeds every line (line N at time N), then `finish`.
template <typename Parser>
ChatEngineEvents run_lines(Parser& parser, const std::vector<std::string>& lines, std::int32_t exit_code,
                           std::string_view stderr_tail) {
  ChatEngineEvents out;
  std::int64_t now = 0;
  for (const std::string& line : lines) {
    for (auto& event : parser.parse_line(line, ++now)) out.push_back(std::move(event));
  }
  for (auto& event : parser.finish(exit_code, stderr_tail)) out.push_back(std::move(event));
  return out;
}

inline void expect_events(const std::vector<nlohmann::json>& actual, const std::vector<nlohmann::json>& expected) {
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "event " << i << "\n  actual:   " << actual[i].dump()
                                      << "\n  expected: " << expected[i].dump();
  }
  for (std::size_t i = common; i < actual.size(); ++i) ADD_FAILURE() << "extra event " << i << ": " << actual[i].dump();
  for (std::size_t i = common; i < expected.size(); ++i) {
    ADD_FAILURE() << "missing event " << i << ": " << expected[i].dump();
  }
}

}  // namespace vz::domain::stream_testing
