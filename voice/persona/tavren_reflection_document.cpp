#include "voice/persona/tavren_reflection_document.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "voice/persona/tavren_memory_files.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice {
namespace {

namespace codec = core::codec;
using Kind = TavrenMemoryErrorKind;

// Every member required, no other, also as an array of the three values.
constexpr auto kDocument = codec::record<ReflectionDocument>(
    "ReflectionDocument", {.positional = codec::Positional::Allowed},
    codec::field("version", &ReflectionDocument::version), codec::field("enabled", &ReflectionDocument::enabled),
    codec::field("receipts", &ReflectionDocument::receipts));

constexpr auto kItemView = codec::record<ReflectionItemView>(
    "ReflectionItemView", codec::field("id", &ReflectionItemView::id),
    codec::field("target", &ReflectionItemView::target, codec::enumeration(kTavrenMemoryTargetNames)),
    codec::field("text", &ReflectionItemView::text), codec::field("forget", &ReflectionItemView::forget));

constexpr auto kReflectionView = codec::record<ReflectionView>(
    "ReflectionView", codec::field("enabled", &ReflectionView::enabled),
    codec::field("pendingId", &ReflectionView::pending_id),
    codec::field("items", &ReflectionView::items, codec::array_of(codec::nested(kItemView))),
    codec::field("applied", &ReflectionView::applied), codec::field("problem", &ReflectionView::problem));

// A document that names a newer format: left alone, never set aside.
bool newer_version(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kReflectionDocumentMaxBytes});
  if (!parsed || !parsed->is_object()) return false;
  auto version = parsed->find("version");
  return version != parsed->end() && version->is_number_unsigned() && version->get<std::uint64_t>() >= 2;
}

std::expected<ReflectionDocument, TavrenMemoryError> set_reflection_aside(TavrenMemoryState& state,
                                                                          const std::string& name,
                                                                          std::int64_t unix_seconds) {
  if (!quarantine(state.folder, name, unix_seconds)) {
    return std::unexpected(TavrenMemoryError::of(Kind::PersonaReadOnly));
  }
  return ReflectionDocument{};
}

}  // namespace

VZ_DESCRIBE(kItemView)
VZ_DESCRIBE(kReflectionView)

std::string owner_key(std::string_view owner) { return core::sha256_hex(owner); }

std::string reflection_document_name(std::string_view owner) { return "reflection-" + owner_key(owner) + ".json"; }

std::string reflection_document_text(const ReflectionDocument& document) {
  return core::write_json(kDocument.write(document));
}

std::optional<ReflectionDocument> read_reflection_document_text(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kReflectionDocumentMaxBytes});
  if (!parsed) return std::nullopt;
  auto document = kDocument.read(*parsed, "$");
  if (!document || document->version != 1) return std::nullopt;
  if (document->receipts.size() > kReflectionReceiptsKept) {
    document->receipts.erase(document->receipts.begin(),
                             document->receipts.end() - static_cast<std::ptrdiff_t>(kReflectionReceiptsKept));
  }
  return std::move(*document);
}

std::expected<ReflectionDocument, TavrenMemoryError> read_reflection(TavrenMemoryState& state, std::string_view owner,
                                                                     std::int64_t unix_seconds) {
  if (state.writes_blocked || state.settings_read_only) {
    return std::unexpected(TavrenMemoryError::of(Kind::PersonaReadOnly));
  }
  const std::string name = reflection_document_name(owner);
  const std::filesystem::path path = state.folder / name;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReflectionDocument{};
    return std::unexpected(TavrenMemoryError::of(Kind::SaveFailed));
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kReflectionDocumentMaxBytes) {
    return set_reflection_aside(state, name, unix_seconds);
  }
  auto bytes = core::read_bounded(path, kReflectionDocumentMaxBytes);
  if (!bytes) return std::unexpected(TavrenMemoryError::of(Kind::SaveFailed));
  if (newer_version(*bytes)) return std::unexpected(TavrenMemoryError::of(Kind::PersonaReadOnly));
  auto document = read_reflection_document_text(*bytes);
  if (!document) return set_reflection_aside(state, name, unix_seconds);
  return std::move(*document);
}

std::expected<void, TavrenMemoryError> save_reflection(TavrenMemoryState& state, std::string_view owner,
                                                       const ReflectionDocument& document) {
  return write_atomically(state.folder, reflection_document_name(owner), reflection_document_text(document));
}

std::expected<ReflectionView, TavrenMemoryError> view_reflection(TavrenMemoryState& state, std::string_view owner,
                                                                 std::int64_t unix_seconds) {
  auto document = VZ_TRY(read_reflection(state, owner, unix_seconds));
  ReflectionView view;
  view.enabled = document.enabled;
  const std::string key = owner_key(owner);
  const ReflectionRuntime& runtime = state.reflection;
  if (runtime.pending && runtime.pending->owner_key == key) {
    view.pending_id = runtime.pending->id;
    for (const ReflectionItem& item : runtime.pending->items) {
      view.items.push_back({.id = item.id, .target = item.target, .text = item.text, .forget = item.forget});
    }
  }
  if (runtime.problem && runtime.problem->owner_key == key) view.problem = runtime.problem->message;
  return view;
}

}  // namespace vz::voice
