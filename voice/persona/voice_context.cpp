/*
 * Answers a context request in one pass: `retrieve` checks the request, resolves the root with its
 * version, admits the target, and then either cuts an excerpt here or hands over to `walk`. The
 * excerpt's text comes from `read_admitted_source`, which tests the name, reads bounded bytes,
 * hashes them raw and only then redacts them. Redaction sees the whole document before any lines
 * are cut, so a credential that crosses the edge of an excerpt is still seen whole. Failures
 * travel up as a `ContextError`, and the first one ends the request.
 */
#include "voice/persona/voice_context.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <sys/stat.h>

#include "agents/mind/briefing_redaction.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "platform/voice/voice_context_files.hpp"
#include "voice/persona/voice_context_policy.hpp"
#include "voice/persona/voice_context_walk.hpp"

namespace vz::voice::voice_context {
namespace {

namespace codec = core::codec;
namespace fs = std::filesystem;

using Request = VoiceContextRequest;

// The order of the fields is also their order in the array form, so moving one changes what such a
// request means. An array needs at least its first element, the operation.
constexpr auto kVoiceContextRequest = codec::record<Request>(
    "VoiceContextRequest", {.positional = codec::Positional::Allowed, .positional_minimum = 1},
    codec::field("operation", &Request::operation), codec::field("path", &Request::path).defaulted(),
    codec::field("query", &Request::query), codec::field("offset", &Request::offset),
    codec::field("start_line", &Request::start_line), codec::field("line_count", &Request::line_count),
    codec::field("expected_version", &Request::expected_version),
    codec::field("expected_root_version", &Request::expected_root_version));

// A SHA-256 digest has 32 bytes, written as two hex digits each.
constexpr std::size_t kVersionDigits = 64;
constexpr std::string_view kRedactedLine = "[redacted]";

// Compared without the dot and by exact case, so `main.cpp` is a source and `MAIN.CPP` is not. The
// stated size must match the list: a spare slot would be an empty view and would admit names that
// end in a dot.
constexpr std::array<std::string_view, 26> kSourceExtensions = {
    "c",   "h",   "rs",  "ts",  "js",  "md",  "py",  "go",   "cs",   "sh",   "kt",   "tsx",  "jsx",
    "mjs", "cjs", "cpp", "css", "yml", "txt", "sql", "json", "toml", "html", "yaml", "java", "swift",
};

// Checks the form only. Whether a version is current is decided later by an exact comparison, in
// which letter case counts.
bool hex_version(const std::optional<std::string>& version) {
  if (!version) return true;
  return version->size() == kVersionDigits && std::ranges::all_of(*version, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// An absent query passes, since `validate` demands one for a search only. The size counts bytes:
// 128 ASCII letters fit, but 65 two-byte letters make 130 and do not.
bool valid_query(const std::optional<std::string>& query) {
  if (!query) return true;
  return query->size() <= kMaxQueryBytes && !core::trim_white_space(*query).empty() && !core::has_control(*query);
}

// The empty path stands for the root. A leading slash must be refused here, because
// `path_components` would drop it and `/src` would quietly be taken as `src`. `..` needs no test
// of its own, as `excluded_component` refuses names that start with a dot.
bool valid_path(std::string_view path) {
  if (path.size() > kMaxRelativePathBytes) return false;
  return path.empty() || (path.front() != '/' && !excluded_component(path));
}

// Both ends are included. An absent value passes and gets its default where it is used.
template <typename T>
bool in_range(const std::optional<T>& value, T lowest, T highest) {
  return !value || (*value >= lowest && *value <= highest);
}

std::string joined_lines(const auto& lines) {
  std::string out;
  // A flag, not a test for empty output, decides on the break, so leading empty lines survive: an
  // empty line and then `a` give a line feed followed by `a`.
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

// The text framed as the shared redaction frames what it returns: each
// line's CR before its break dropped, and a final LF starting no line. A
// text nothing credential-shaped touches comes back as exactly this.
std::string as_redaction_frames(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    // Without a further LF, `find` gives npos, and the minimum turns that into the end of the
    // text. `at` then lands one past the end and the loop stops.
    const std::size_t feed = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, feed - at);
    // One CR goes at most, so a line that ends in two keeps one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = feed + 1;
  }
  return joined_lines(lines);
}

// Joins what breaks or spaces had split, so that a credential spread over several lines becomes
// one run. Bytes that are not well-formed UTF-8 are kept.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, at);
    if (!step.well_formed || !core::is_white_space(step.scalar)) out.append(text.substr(at, step.length));
    at += step.length;
  }
  return out;
}

// Detects a credential by effect: redaction changed more than the line framing. Comparing with the
// raw view instead would make a plain file with CRLF breaks count as holding one.
bool credential_shaped(const std::string& view) {
  return agents::redact_sensitive_text(view) != as_redaction_frames(view);
}

// The last dot decides, so `a.test.ts` counts as `ts`. A name whose only dot comes first, such as
// `.md`, has no extension.
bool is_source_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::ranges::find(kSourceExtensions, name.substr(dot + 1)) != kSourceExtensions.end();
}

struct RootFacts {
  fs::path root;
  std::string version;
};

// The canonical root and its version: its path and its modification time.
std::expected<RootFacts, ContextError> resolve_root(const fs::path& root) {
  std::error_code error;
  fs::path canonical = fs::canonical(root, error);
  struct stat facts {};
  // `error` is tested first, so `stat` is not asked about the empty path that a failed `canonical`
  // leaves.
  if (error || ::stat(canonical.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
    return std::unexpected(ContextError::Unavailable);
  }
  // A folder's modification time moves when an entry directly in it is added, removed or renamed.
  // Edits inside a file or changes deeper down leave the root version as it was.
  const std::string stamp = canonical.native() + "\nmodified " + std::to_string(facts.st_mtim.tv_sec) + "." +
                            std::to_string(facts.st_mtim.tv_nsec);
  return RootFacts{.root = std::move(canonical), .version = core::sha256_hex(std::string_view(stamp))};
}

// Cuts the excerpt out of text that is already redacted. Redaction keeps the line count, so
// `start_line` still means the line of the file itself.
std::expected<core::Json, ContextError> read_excerpt(const RootFacts& root, const fs::path& target,
                                                     const Request& request) {
  // `retrieve` already held the path to the policy.
  auto file = VZ_TRY(read_admitted_source(root.root, target));
  if (request.expected_version && *request.expected_version != file.version) {
    return std::unexpected(ContextError::SourceChanged);
  }
  const std::vector<std::string_view> lines = agents::redaction_lines(file.text);
  const std::uint32_t start = request.start_line.value_or(1);
  // `validate` keeps `start` at 1 or more, so the subtraction cannot wrap. A start beyond the end
  // is clamped and gives an empty excerpt, not an error.
  const std::size_t first = std::min<std::size_t>(start - 1, lines.size());
  // With 100 lines and a start of 90, `first` is 89 and 11 lines remain, so the default of 40
  // becomes 11.
  const std::size_t count = std::min<std::size_t>(request.line_count.value_or(kDefaultLineCount), lines.size() - first);
  const std::string text = joined_lines(std::span(lines).subspan(first, count));
  std::string excerpt = bounded(text, kMaxExcerptBytes);
  core::Json answer = core::Json::object();
  answer["excerpt"] = excerpt;
  // Set only when the byte limit cut the chosen lines. Further lines after them in the file do not
  // set it.
  answer["partial"] = excerpt.size() < text.size();
  answer["path"] = request.path;
  answer["root_version"] = root.version;
  answer["start_line"] = start;
  answer["version"] = file.version;
  return answer;
}

}  // namespace

VZ_DESCRIBE(kVoiceContextRequest)

bool VoiceContextRequest::validate() const {
  const bool known = operation == "list" || operation == "read" || operation == "search";
  // A read needs a path because the empty one names the root folder. A list or search may start
  // there.
  const bool complete = (operation != "read" || !path.empty()) && (operation != "search" || query.has_value());
  return known && complete && valid_path(path) && valid_query(query) &&
         in_range<std::uint16_t>(offset, 0, kMaxOffset) && in_range<std::uint32_t>(start_line, 1, kMaxStartLine) &&
         in_range<std::uint8_t>(line_count, 1, kMaxLineCount) && hex_version(expected_version) &&
         hex_version(expected_root_version);
}

std::string_view message(ContextError error) {
  // There is no default label, so a compiler can point out an enumerator left without a sentence.
  // The return after the switch serves values outside the enum.
  switch (error) {
    case ContextError::InvalidRequest:
      return "The workspace context request is invalid.";
    case ContextError::Unavailable:
      return "Workspace context is unavailable.";
    case ContextError::WorkspaceChanged:
      return "The workspace changed. Request fresh context.";
    case ContextError::PathExcluded:
      return "The context path is excluded or unavailable.";
    case ContextError::DirectoryExcluded:
      return "The directory is excluded or unavailable.";
    case ContextError::SourceExcluded:
      return "The source file is excluded or unavailable.";
    case ContextError::SourceUnavailable:
      return "The source file is unavailable.";
    case ContextError::SourceNotText:
      return "The source file is not text.";
    case ContextError::SourceChanged:
      return "The source changed. Request fresh context.";
  }
  return "Workspace context is unavailable.";
}

std::string bounded(std::string_view text, std::size_t max_bytes) {
  return std::string(core::clip_bytes_utf8(text, max_bytes));
}

std::string redact_document(std::string_view text) {
  const std::vector<std::string_view> lines = agents::redaction_lines(text);
  // The squeezed view shows a credential split by white space, while the joined lines keep the
  // gaps between words. A hit in the squeezed view can no longer be traced to a line, so every
  // line is blanked.
  if (credential_shaped(without_white_space(text)) || credential_shaped(joined_lines(lines))) {
    return joined_lines(std::vector<std::string_view>(lines.size(), kRedactedLine));
  }
  return joined_lines(agents::redact_document_lines(text));
}

std::expected<Source, ContextError> read_admitted_source(const fs::path& root, const fs::path& path) {
  // Refused by name alone, before the file is touched.
  if (!is_source_name(path.filename().native())) return std::unexpected(ContextError::SourceExcluded);
  auto bytes = platform::voice_context_files::read(root, path.lexically_relative(root), kMaxSourceBytes);
  if (!bytes) return std::unexpected(ContextError::SourceUnavailable);
  std::string version = core::sha256_hex(std::string_view(*bytes));
  // A NUL byte is valid UTF-8 and so needs its own test.
  if (!core::is_valid_utf8(*bytes) || bytes->find('\0') != std::string::npos) {
    return std::unexpected(ContextError::SourceNotText);
  }
  return Source{.text = redact_document(*bytes), .version = std::move(version)};
}

std::expected<core::Json, ContextError> retrieve(const fs::path& root, const Request& request, const core::Clock& clock,
                                                 const WalkLimits& limits) {
  if (!request.validate()) return std::unexpected(ContextError::InvalidRequest);
  auto facts = VZ_TRY(resolve_root(root));
  // Compared before the path is judged, so a caller with a stale root hears that the workspace
  // changed and not that its path is excluded.
  if (request.expected_root_version && *request.expected_root_version != facts.version) {
    return std::unexpected(ContextError::WorkspaceChanged);
  }
  // Built from components, so `src//a.cpp` and `src/a.cpp` lead to the same target.
  fs::path target = facts.root;
  for (const std::string& component : path_components(request.path)) target /= component;
  // The root itself has no components to judge and skips the policy.
  if (target != facts.root && !permitted(facts.root, target)) return std::unexpected(ContextError::PathExcluded);
  if (request.operation == "read") return read_excerpt(facts, target, request);
  // `validate` let only three operations through, so this is a list or a search.
  return walk(WalkInput{.root = facts.root,
                        .target = target,
                        .root_version = facts.version,
                        .request = request,
                        .clock = clock,
                        .limits = limits});
}

}  // namespace vz::voice::voice_context
