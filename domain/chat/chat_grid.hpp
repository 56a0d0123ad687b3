#pragma once

// Which chat threads the window shows side by side, in which order, and which
// one has the focus. Stored as the document "thread-grid"; saved by the
// window through a command and written by the Mac app migration.
//
// Plain value; any thread may use it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

inline constexpr std::uint16_t kThreadGridSchemaVersion = 1;
inline constexpr std::size_t kThreadGridMaxThreads = 6;

struct ThreadGridDocument {
  std::uint16_t schema_version = kThreadGridSchemaVersion;
  std::vector<core::Uuid> thread_ids;  // grid order
  core::Uuid focused_thread_id;

  // True when the schema version is 1, there are 1 to 6 thread ids, none nil
  // and no two equal, and the focused id is one of them. The failure has no
  // detail: saving answers "The thread layout is invalid." and loading treats
  // the document as damaged.
  [[nodiscard]] bool validate() const;

  friend bool operator==(const ThreadGridDocument&, const ThreadGridDocument&) = default;
};

// {"schemaVersion":1,"threadIds":[...],"focusedThreadId":"..."}
core::Json to_json(const ThreadGridDocument& document);
// Exactly the three members (or a three-element array in the same order);
// an unknown member is refused with an error naming it and the three expected.
std::expected<ThreadGridDocument, core::JsonError> read_thread_grid_document(const core::Json& value,
                                                                             const std::string& path = "$");

}  // namespace vz::domain
