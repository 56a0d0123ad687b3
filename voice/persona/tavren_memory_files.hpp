#pragma once

// The file primitives of the persona folder and the credential check that
// every text the persona stores passes. The folder is private: it is
// created 0700 and each file is written 0600 from its creation, through a
// temporary file that is flushed and renamed over the target, so a file is
// never seen half-written.
//
// None of them takes the service lock; the service calls the file
// primitives while it holds it. They block on the file system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "voice/persona/tavren_memory_error.hpp"

namespace vz::voice {

// Every file of the folder is read whole, at most this many bytes.
inline constexpr std::size_t kPersonaFileMaxBytes = 1'048'576;

enum class MemoryReadFailure : std::uint8_t { NotFound, Other };

// The bytes of a file of the persona folder, read through the private-file
// checks. A missing folder or file is NotFound; a parent that is not a real
// directory, a file refused by the checks or changed while read, and every
// input/output error are Other.
std::expected<std::string, MemoryReadFailure> read_memory_file(const std::filesystem::path& path);

// Moves a damaged `name` aside within `folder` as
// "<stem>.corrupt-<UTC %Y%m%dT%H%M%SZ>.json". False, with the warning
// "tavren_memory.quarantine_failed", when the name is taken or the rename
// fails; the file then stays where it was.
bool quarantine(const std::filesystem::path& folder, std::string_view name, std::int64_t unix_seconds);
// The set-aside name for `name` at `unix_seconds`.
std::string quarantine_name(std::string_view name, std::int64_t unix_seconds);

// Replaces `folder/name` with `bytes`: the folder is created 0700 when
// missing and hardened when it exists; the temporary
// ".<name>.tmp-<32 hex>" is created exclusively, 0600, without following
// links, filled, flushed and renamed over the target; then the folder is
// flushed. Any failure is SaveFailed, removes the temporary file and
// leaves the target as it was.
std::expected<void, TavrenMemoryError> write_atomically(const std::filesystem::path& folder, std::string_view name,
                                                        std::string_view bytes);

// InvalidRequest when the text carries a private-key block or a credential
// (also once line breaks and quotation marks are taken out, so that a
// secret split over lines or quoted is still found).
std::expected<void, TavrenMemoryError> require_safe_memory(std::string_view text);

}  // namespace vz::voice
