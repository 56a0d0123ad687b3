/*
 * Loads a legacy profile folder into owned strings and fingerprints the result, so a later run can
 * prove it saw the same bytes. PreflightSources::open checks the folder and opens the JSON sources
 * with their sizes, then PreflightSources::read consumes those handles, adds the chat archive and
 * compares everything with a fresh reading. The preview enters through prepare_legacy_sources and
 * the apply through reverify_legacy_sources, and both run that same open-then-read pair. They are
 * linked only by the digest. Failures travel as values: a refused file carries its name and
 * reason, other failures only a kind.
 */
#include "import/profile_folder/legacy_import_sources.hpp"

#include <sys/stat.h>

#include "libs/core/try.hpp"

namespace vz::import {
namespace {

using Kind = LegacyImportFailureKind;

std::unexpected<LegacyImportFailure> source_failure(Kind kind) { return std::unexpected(LegacyImportFailure{kind, {}}); }

// A source the file layer refused: unavailable, named with its reason.
std::unexpected<LegacyImportFailure> refused_source(std::string_view name, SourceRefused refusal) {
  return std::unexpected(LegacyImportFailure{Kind::Unavailable, {}, RefusedSource{name, refusal.reason}});
}

constexpr std::uint64_t kMaxSourcesTogether = kMaxLegacySourcesBytes;

struct NamedBound {
  std::string_view name;
  std::uint64_t bound;
};
// The order is a contract: open and read_again pair these entries by index with their field
// arrays, and read_again treats index 3 as chats.json. A reordering here must be repeated in both.
constexpr NamedBound kJsonSources[] = {{"agents.json", kMaxLegacySourceBytes},
                                       {"workspaces.json", kMaxLegacySourceBytes},
                                       {"routines.json", kMaxLegacySourceBytes},
                                       {"chats.json", kMaxLegacyChatsBytes}};
// The main database must stay first, because read_legacy_archive_snapshot tells a missing archive
// from a missing side file by comparing with element 0.
constexpr std::string_view kArchiveNames[] = {"chats.sqlite3", "chats.sqlite3-wal", "chats.sqlite3-shm"};

// Hashes the length as eight bytes, lowest first, and then the text, so 258 bytes are preceded by
// 02 01 and six zeros. Without the length, "ab" then "c" would hash the same as "a" then "bc".
void update_length_framed(core::Sha256& hash, std::string_view bytes) {
  std::array<std::uint8_t, 8> length{};
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(bytes.size() >> (8 * i));
  hash.update(length);
  hash.update(bytes);
}

// Keeps a missing source apart from an empty one: missing adds a single 0, while empty adds a 1
// and then eight zero length bytes.
void update_presence(core::Sha256& hash, bool present) {
  const std::uint8_t marker = present ? 1 : 0;
  hash.update(std::span<const std::uint8_t>(&marker, 1));
}

// Uses up the opened source. A source that was missing at preflight stays none and is not a
// failure.
ImportResult<std::optional<std::string>> read_source(std::optional<NativeSourceAtPath> at) {
  if (!at) return std::nullopt;
  auto bytes = NativeLegacyImportSource::read(std::move(at->source), at->path);
  if (!bytes) return refused_source(at->name, bytes.error());
  return std::move(*bytes);
}

// The view points into the caller's string, so that string must outlive it; a temporary must not
// be passed.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The three row sources, and chats.json when there is no archive, opened
// afresh by path and read whole.
ImportResult<OwnedSources> read_again(const std::filesystem::path& folder, bool with_chats) {
  OwnedSources again;
  std::optional<std::string>* fields[] = {&again.agents, &again.workspaces, &again.routines, &again.chats};
  for (std::size_t i = 0; i < std::size(kJsonSources); ++i) {
    // With an archive present, chats.json is not opened again and `again.chats` stays none, so the
    // caller must not compare it.
    if (i == 3 && !with_chats) break;
    auto at = VZ_TRY(preflight(folder, kJsonSources[i].name, kJsonSources[i].bound));
    auto bytes = VZ_TRY(read_source(std::move(at)));
    *fields[i] = std::move(bytes);
  }
  return again;
}

}  // namespace

ImportResult<std::optional<LegacyArchiveSnapshot>> read_legacy_archive_snapshot(const std::filesystem::path& root,
                                                                                 std::uint64_t budget) {
  // All files are opened and their sizes summed before any is read, so an archive over budget is
  // turned away before its bytes are loaded into memory.
  std::vector<std::pair<std::string_view, NativeLegacyImportSource>> kept;
  std::uint64_t total = 0;
  for (std::string_view name : kArchiveNames) {
    auto checked = preflight_legacy_import_source(root / name, kMaxLegacyArchiveFileBytes);
    if (!checked) return refused_source(name, checked.error());
    if (!*checked) {
      // Without its main file there is no archive, whatever lies beside it.
      if (name == kArchiveNames[0]) return std::nullopt;
      // A missing side file is simply left out of the snapshot.
      continue;
    }
    if (__builtin_add_overflow(total, (*checked)->size(), &total)) return source_failure(Kind::TooLarge);
    kept.emplace_back(name, std::move(**checked));
  }
  // A total equal to the budget still passes.
  if (total > budget) return source_failure(Kind::TooLarge);
  LegacyArchiveSnapshot snapshot;
  for (auto& [name, source] : kept) {
    auto bytes = NativeLegacyImportSource::read(std::move(source), root / name);
    if (!bytes) return refused_source(name, bytes.error());
    snapshot.push_back({name, std::move(*bytes)});
  }
  return snapshot;
}

ImportResult<std::optional<NativeSourceAtPath>> preflight(const std::filesystem::path& root, std::string_view name,
                                                         std::uint64_t max_bytes) {
  std::filesystem::path path = root / name;
  auto checked = preflight_legacy_import_source(path, max_bytes);
  if (!checked) return refused_source(name, checked.error());
  if (!*checked) return std::nullopt;
  return NativeSourceAtPath{std::move(path), name, std::move(**checked)};
}

// Nothing is normalised, so "/a/./b" keeps its "." component and differs from "/a/b", and a
// relative path never equals an absolute one.
bool path_matches_canonical(const std::filesystem::path& path, const std::filesystem::path& canonical) {
  // Components compared one by one: "/a/b/" and "/a/b" agree, since a
  // trailing separator only adds an empty last component.
  const auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  return components(path) == components(canonical);
}

// Each variable part is preceded by a presence byte, a count or a length, so different contents
// cannot run together into the same input. Preview and apply must both use this exact order and
// framing, or unchanged folders would be reported as Changed.
core::Sha256Digest OwnedSources::digest() const {
  core::Sha256 hash;
  update_presence(hash, snapshot.has_value());
  if (snapshot) {
    std::array<std::uint8_t, 8> count{};
    for (std::size_t i = 0; i < count.size(); ++i) count[i] = static_cast<std::uint8_t>(snapshot->size() >> (8 * i));
    hash.update(count);
    for (const LegacyArchiveFile& file : *snapshot) {
      update_length_framed(hash, file.name);
      update_length_framed(hash, file.bytes);
    }
  }
  for (const auto* source : {&agents, &workspaces, &routines, &chats}) {
    update_presence(hash, source->has_value());
    if (*source) update_length_framed(hash, **source);
  }
  return hash.finish();
}

LegacyImportSources OwnedSources::planner_sources() const {
  return {view_of(agents), view_of(workspaces), view_of(routines), view_of(chats)};
}

ImportResult<PreflightSources> PreflightSources::open(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat does not follow a final link, so a link to a folder is not S_ISDIR. Links higher up the
  // path, or one written with a trailing slash, are caught by the canonical comparison below.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return source_failure(Kind::Unavailable);
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  if (error || !path_matches_canonical(folder, canonical)) return source_failure(Kind::Unavailable);
  PreflightSources sources;
  sources.folder_ = folder;
  std::optional<NativeSourceAtPath>* slots[] = {&sources.agents_, &sources.workspaces_, &sources.routines_,
                                                &sources.chats_};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < std::size(kJsonSources); ++i) {
    auto at = VZ_TRY(preflight(folder, kJsonSources[i].name, kJsonSources[i].bound));
    // A missing source adds nothing to the total. The size of chats.json counts here even if an
    // archive later replaces it.
    if (at && __builtin_add_overflow(total, at->source.size(), &total)) return source_failure(Kind::TooLarge);
    *slots[i] = std::move(at);
  }
  if (total > kMaxSourcesTogether) return source_failure(Kind::TooLarge);
  return sources;
}

ImportResult<OwnedSources> PreflightSources::read(PreflightSources sources,
                                                  const std::function<void()>& between_reads) {
  // Only the three row sources are summed, since chats.json is dropped when an archive exists.
  std::uint64_t rows_bytes = 0;
  for (const auto* at : {&sources.agents_, &sources.workspaces_, &sources.routines_}) {
    if (*at && __builtin_add_overflow(rows_bytes, (*at)->source.size(), &rows_bytes)) return source_failure(Kind::TooLarge);
  }
  if (rows_bytes > kMaxSourcesTogether) return source_failure(Kind::TooLarge);
  // Cannot wrap below zero, because larger sums have just returned. With the 128 MiB limit and 3
  // MiB of rows, 125 MiB remain, so two archive files of 63 MiB each are TooLarge together.
  const std::uint64_t budget = kMaxSourcesTogether - rows_bytes;

  OwnedSources owned;
  auto snapshot = VZ_TRY(read_legacy_archive_snapshot(sources.folder_, budget));
  owned.snapshot = std::move(snapshot);
  if (owned.snapshot) {
    auto chats = VZ_TRY(legacy_archive_chats(*owned.snapshot));
    owned.chats = std::move(chats);
    sources.chats_.reset();  // chats.json does not count beside an archive
  } else {
    auto chats = VZ_TRY(read_source(std::move(sources.chats_)));
    owned.chats = std::move(chats);
  }
  std::optional<std::string>* fields[] = {&owned.agents, &owned.workspaces, &owned.routines};
  std::optional<NativeSourceAtPath>* slots[] = {&sources.agents_, &sources.workspaces_, &sources.routines_};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto bytes = VZ_TRY(read_source(std::move(*slots[i])));
    *fields[i] = std::move(bytes);
  }

  if (between_reads) between_reads();
  // The second reading: the same archive files and the same source bytes,
  // or the folder changed while it was read.
  auto archive_again = VZ_TRY(read_legacy_archive_snapshot(sources.folder_, budget));
  // Compares presence, file names and bytes, so an archive or side file that appeared or vanished
  // between the readings also counts as a change.
  if (archive_again != owned.snapshot) return source_failure(Kind::Changed);
  // chats.json is read again only when it supplied the chats. Archive chats are derived from the
  // snapshot, which has already been compared.
  auto again = VZ_TRY(read_again(sources.folder_, !owned.snapshot.has_value()));
  if (again.agents != owned.agents || again.workspaces != owned.workspaces || again.routines != owned.routines ||
      (!owned.snapshot && again.chats != owned.chats)) {
    return source_failure(Kind::Changed);
  }
  return owned;
}

ImportResult<PreparedLegacySources> prepare_legacy_sources(const std::filesystem::path& picked) {
  struct stat info {};
  // The picked path has to be checked before it is replaced: open receives only the canonical
  // path, so it could not tell that the user had picked a link.
  if (::lstat(picked.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return source_failure(Kind::Unavailable);
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(picked, error);
  if (error || !path_matches_canonical(picked, canonical)) return source_failure(Kind::Unavailable);
  auto opened = VZ_TRY(PreflightSources::open(canonical));
  auto owned = VZ_TRY(PreflightSources::read(std::move(opened)));
  // Taken before `owned` is moved into the result, since a moved-from object would no longer hold
  // the bytes to hash.
  const core::Sha256Digest digest = owned.digest();
  return PreparedLegacySources{std::move(canonical), std::move(owned), digest};
}

ImportResult<OwnedSources> reverify_legacy_sources(const std::filesystem::path& canonical_root,
                                                   const core::Sha256Digest& previewed) {
  auto opened = VZ_TRY(PreflightSources::open(canonical_root));
  auto owned = VZ_TRY(PreflightSources::read(std::move(opened)));
  // The double reading inside read only covers changes during this call; the digest covers the
  // time since the preview.
  if (owned.digest() != previewed) return source_failure(Kind::Changed);
  return owned;
}

}  // namespace vz::import
