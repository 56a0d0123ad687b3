#pragma once

// Reads one whole usage document (a Gemini session, a Droid settings file, a
// Cursor export, an OpenCode message) within the scan's remaining byte
// budget and a per-file cap of 32 MiB:
//  1. A file that cannot be opened or measured: no text, incomplete and
//     unreadable.
//  2. A file larger than the smaller of the budget and the cap is not read:
//     incomplete, and partial when it would fit the cap (a later scan with
//     more budget may read it).
//  3. A read failure: no text, the bytes read so far, incomplete and
//     unreadable.
//  4. A file that grew past the cap while it was read: no text, the cap
//     charged, incomplete, partial when the budget was below the cap.
//  5. Text that is not UTF-8: no text, nothing charged, no flag (the file
//     holds no usage).
// Blocking; any thread; the file is closed in every case.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vz::agents::agent_usage {

inline constexpr std::uint64_t kDocumentCapBytes = 33'554'432;

struct BoundedDocument {
  std::optional<std::string> text{};  // valid UTF-8; absent whenever a flag says why
  std::uint64_t bytes_read = 0;
  bool incomplete = false;
  bool partial = false;
  bool unreadable = false;
};

BoundedDocument bounded_document(const std::filesystem::path& path, std::uint64_t budget);

}  // namespace vz::agents::agent_usage
