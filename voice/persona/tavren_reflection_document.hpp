#pragma once

// The call review's document of one account, "reflection-<owner key>.json"
// in the persona folder: whether the user switched review on, and the ids
// of the calls already claimed for review, so that no call is reviewed
// twice. The owner key is the SHA-256 of the account's user id, so no file
// name holds a readable id.
//
// The functions take the service state; the caller holds the service lock.
// They block on the file system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "voice/persona/tavren_memory_error.hpp"
#include "voice/persona/tavren_memory_target.hpp"

namespace vz::voice {

struct TavrenMemoryState;

inline constexpr std::size_t kReflectionReceiptsKept = 4'096;
inline constexpr std::size_t kReflectionDocumentMaxBytes = 256'000;

struct ReflectionDocument {
  std::uint8_t version = 1;
  bool enabled = false;
  std::vector<core::Uuid> receipts;  // oldest first

  friend bool operator==(const ReflectionDocument&, const ReflectionDocument&) = default;
};

// One proposed item as the window sees it: {"id","target","text","forget"}.
struct ReflectionItemView {
  core::Uuid id;
  TavrenMemoryTarget target = TavrenMemoryTarget::Notes;
  std::string text;
  bool forget = false;

  friend bool operator==(const ReflectionItemView&, const ReflectionItemView&) = default;
};
VZ_DESCRIBED(ReflectionItemView);

// {"enabled","pendingId","items","applied","problem"}: the pending review
// and problem only when they belong to the asking account.
struct ReflectionView {
  bool enabled = false;
  std::optional<core::Uuid> pending_id;
  std::vector<ReflectionItemView> items;
  std::uint64_t applied = 0;
  std::optional<std::string> problem;

  friend bool operator==(const ReflectionView&, const ReflectionView&) = default;
};
VZ_DESCRIBED(ReflectionView);

// 64 lower-case hex digits of the SHA-256 of `owner`'s bytes.
std::string owner_key(std::string_view owner);
// "reflection-" + owner key + ".json"
std::string reflection_document_name(std::string_view owner);

// The account's document: the default when there is none; PersonaReadOnly
// while the folder's writes are blocked or the settings are read-only, for
// a document of a newer version (left as it is), and for a damaged one
// that could not be set aside; a damaged one set aside (named by
// `unix_seconds`) reads as the default. SaveFailed when the file cannot be
// read.
std::expected<ReflectionDocument, TavrenMemoryError> read_reflection(TavrenMemoryState& state, std::string_view owner,
                                                                     std::int64_t unix_seconds);
// Compact JSON with `version`, `enabled`, `receipts` in that order.
std::expected<void, TavrenMemoryError> save_reflection(TavrenMemoryState& state, std::string_view owner,
                                                       const ReflectionDocument& document);
std::expected<ReflectionView, TavrenMemoryError> view_reflection(TavrenMemoryState& state, std::string_view owner,
                                                                 std::int64_t unix_seconds);

// The text of a document and back: nothing when the text is not a
// version-1 document.
std::string reflection_document_text(const ReflectionDocument& document);
std::optional<ReflectionDocument> read_reflection_document_text(std::string_view text);

}  // namespace vz::voice
