/*
 * Turns profile JSON into checked values and resolves a workspace reference to a local id.
 * array_rows splits a document into rows, and a row can then go to optional_text and
 * swift_timestamp, which look up one member and give nothing for a field they cannot use.
 * normalize_swift_path produces the identity text that mapped_workspace_in turns into a lookup
 * key. No state is kept between calls.
 */
#include "import/legacy_swift_migration/profile_readers.hpp"

#include <limits>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/migration_extras.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::import::legacy_swift_migration::profile {
namespace {

// The path a trimmed text names before its components are walked.
std::optional<std::filesystem::path> chosen_path(std::string_view text,
                                                 const std::optional<std::filesystem::path>& home) {
  if (text == "~") return home;
  if (text.starts_with("~/")) {
    // Without a home there is nothing to put in place of "~", so the path is refused rather than
    // taken as relative.
    if (!home) return std::nullopt;
    // Joining with an absolute right side replaces the left one: "~//abs" leaves "/abs" here, and
    // the result is "/abs", not a path under home.
    return *home / std::filesystem::path(std::string(text.substr(2)));
  }
  if (text.starts_with("/")) return std::filesystem::path(std::string(text));
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<core::Json>, MigrationReason> array_rows(std::string_view bytes) {
  auto parsed = core::parse_json(bytes, {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                         .max_depth = kMaxProfileNesting,
                                         .duplicates = core::DuplicateMembers::Refuse});
  // The row count is known only after the whole text has parsed, so a document that is both broken
  // and too long reports SourceInvalid.
  if (!parsed || !parsed->is_array()) return std::unexpected(MigrationReason::SourceInvalid);
  if (parsed->size() > kMaxProfileRows) return std::unexpected(MigrationReason::SourceTooLarge);
  std::vector<core::Json> rows;
  rows.reserve(parsed->size());
  for (core::Json& row : *parsed) rows.push_back(std::move(row));
  return rows;
}

std::optional<std::string_view> optional_text(const core::Json& record, std::string_view key, std::size_t max_bytes) {
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find(std::string(key));
  if (found == record.end() || !found->is_string()) return std::nullopt;
  // The reference matters: the returned view points into the string held by record, so it is valid
  // only while record lives unchanged.
  const std::string_view text = core::trim_white_space(found->get_ref<const std::string&>());
  if (text.empty() || text.size() > max_bytes || core::has_control(text)) return std::nullopt;
  return text;
}

std::optional<std::int64_t> swift_timestamp(const core::Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find(std::string(key));
  if (found == record.end()) return std::nullopt;
  return extras::unix_ms(&*found);
}

std::optional<std::string> normalize_swift_path(std::string_view text, const std::optional<std::filesystem::path>& home) {
  text = core::trim_white_space(text);
  // The limit applies to the text as given, before "~" is expanded, so a result may be longer than
  // kMaxSwiftPathBytes.
  if (text.empty() || text.size() > kMaxSwiftPathBytes || core::has_control(text)) return std::nullopt;
  const std::optional<std::filesystem::path> path = chosen_path(text, home);
  if (!path) return std::nullopt;
  std::vector<std::string> kept;
  // The walk is purely lexical: links are not resolved and the path need not exist.
  for (const std::filesystem::path& component : *path) {
    const std::string part = component.string();
    // The root, which a path of slashes alone gives as one component of
    // them all ("//").
    if (part.find_first_not_of('/') == std::string::npos || part == ".") continue;
    // At the root ".." has nothing to drop and is ignored, so "/../x" becomes "/x".
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  std::string canonical;
  for (const std::string& segment : kept) {
    canonical.push_back('/');
    canonical.append(segment);
  }
  // This second check also covers the text that came from home, which the check on the input never
  // saw.
  if (!core::is_valid_utf8(canonical) || core::has_control(canonical)) return std::nullopt;
  return canonical;
}

std::optional<core::Uuid> mapped_workspace_in(const std::map<std::string, core::Uuid>& workspace_ids,
                                              std::string_view reference,
                                              const std::optional<std::filesystem::path>& home) {
  // The SSH form is tried first; a reference that is neither that nor an absolute or "~" path has
  // no identity.
  std::optional<std::string> identity = ssh::swift_ssh_identity(reference);
  if (!identity) identity = normalize_swift_path(reference, home);
  if (!identity) return std::nullopt;
  const auto found = workspace_ids.find(workspace_key(*identity));
  if (found == workspace_ids.end()) return std::nullopt;
  return found->second;
}

}  // namespace vz::import::legacy_swift_migration::profile
