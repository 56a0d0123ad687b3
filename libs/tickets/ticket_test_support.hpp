#pragma once

// Helpers shared by the tickets library's tests.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "libs/tickets/record_integrity.hpp"
#include "libs/tickets/ticket_json.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::tickets {

inline void PrintTo(Error error, std::ostream* out) { *out << code(error); }

namespace testing {

using vz::testing::fixture_path;
using vz::testing::read_file;
using vz::testing::TempDir;

// The user at this computer, as the window's and the tool's own writes name them.
inline const TicketActor kLocal = TicketActor::local();

// The time the tests' mutations are made at.
inline constexpr std::string_view kNow = "2024-05-01T10:00:00.000Z";

// The error of a result that the test expects to have failed; nothing (and a
// test failure) when it holds a value.
template <typename T>
std::optional<Error> failure(const Result<T>& result) {
  if (result.has_value()) {
    ADD_FAILURE() << "expected a failure, the operation succeeded";
    return std::nullopt;
  }
  return result.error();
}

// Checks a result against the failure a case expects; nothing means success.
template <typename T>
void expect_outcome(const Result<T>& result, std::optional<Error> expected, const std::string& context) {
  if (expected) {
    EXPECT_EQ(failure(result), expected) << context;
  } else {
    EXPECT_TRUE(result.has_value()) << context;
  }
}

// The value of JSON text the test expects to be valid.
inline Json json(std::string_view text) {
  auto value = schema::decode(text, 1u << 30);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

inline constexpr std::string_view kCreated = "2024-01-01T00:00:00.000Z";

// A task record with all nineteen members, as a create would store it.
inline Json task_record(std::uint64_t number, std::string_view updated_at = kCreated) {
  Json task = json(R"({"description":"","state":"Backlog","priority":0,"labels":[],"blocks":[],"relatedTo":[],
                      "assignee":null,"delegate":null,"projectId":null,"parentId":null,"duplicateOf":null,
                      "archivedAt":null,"dueDate":null,"createdAt":"2024-01-01T00:00:00.000Z","revision":1})");
  task["id"] = "ZTH-" + std::to_string(number);
  task["uuid"] = workspace::uuid();
  task["title"] = "Task " + std::to_string(number);
  task["updatedAt"] = updated_at;
  return task;
}

// A project or label record.
inline Json named_record(std::string_view name) {
  Json record = Json::object();
  record["id"] = workspace::uuid();
  record["name"] = name;
  record["description"] = "";
  record["createdAt"] = kCreated;
  record["updatedAt"] = kCreated;
  record["revision"] = std::uint64_t{1};
  return record;
}

// A default document holding `tasks`, with `nextNumber` past the highest.
inline Json board_with(std::initializer_list<Json> tasks) {
  Json document = Workspace::create().value();
  std::uint64_t next = 1;
  for (const Json& task : tasks) {
    document["issues"].push_back(task);
    if (auto number = integrity::task_number(text_of(member(task, "id")))) next = std::max(next, *number + 1);
  }
  document["nextNumber"] = next;
  return document;
}

// Milliseconds that `body` took on the monotonic clock.
template <typename F>
std::chrono::milliseconds time_of(F&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace testing
}  // namespace vz::tickets
