/*
 * Checks a hook payload by finding the transcript of the session it names. is_codex_root first
 * tries the path in the payload, then searches the two roots: by date for version 7 ids, by a full
 * walk for other ids. Both ways end in validate_codex_transcript, so a path taken from the payload
 * passes the same checks as a file found by a scan. No state is kept between calls, and a step
 * that fails counts as no match.
 */
#include "agents/discovery/codex_root.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;

namespace codec = core::codec;

// A folder named by a local date can be one day off the UTC date in the id, so the day before and
// the day after are tried as well.
constexpr std::array<std::int64_t, 3> kDayOffsetsMs = {-86'400'000, 0, 86'400'000};

// A transcript's first line: its session's meta record. Any other shape is
// no transcript of that session.
struct SessionMeta {
  std::string source;
  std::string id;
};
struct TranscriptHead {
  std::string type;
  SessionMeta payload;
};
constexpr auto kSessionMeta =
    codec::record<SessionMeta>("struct SessionMeta", {.unknown = core::UnknownMembers::Ignore},
                               codec::field("source", &SessionMeta::source), codec::field("id", &SessionMeta::id));
constexpr auto kTranscriptHead = codec::record<TranscriptHead>(
    "struct TranscriptHead", {.unknown = core::UnknownMembers::Ignore}, codec::field("type", &TranscriptHead::type),
    codec::field("payload", &TranscriptHead::payload, codec::nested(kSessionMeta)));

// Text, or none when the member holds another kind of value.
struct MaybeText : std::optional<std::string> {};
// A transcript_path that is null or a number reads as none instead of failing the whole payload,
// so the session can still be searched for by its id.
constexpr auto kMaybeText = codec::custom<MaybeText>(
    [](const core::Json& value, const std::string&) -> std::expected<MaybeText, core::JsonError> {
      if (!value.is_string()) return MaybeText{};
      return MaybeText{value.get<std::string>()};
    },
    [](const MaybeText& text) { return text ? core::Json(*text) : core::Json(nullptr); });

// A hook's payload naming a Codex session, and where its transcript may be.
struct CodexHookPayload {
  std::string session_id;
  MaybeText transcript_path;
};
constexpr auto kCodexHookPayload = codec::record<CodexHookPayload>(
    "struct CodexHookPayload", {.unknown = core::UnknownMembers::Ignore},
    codec::field("session_id", &CodexHookPayload::session_id),
    codec::field("transcript_path", &CodexHookPayload::transcript_path, kMaybeText).defaulted());

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive whatever the
// locale.
std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

// The milliseconds a version 7 id carries in its first 48 bits.
std::optional<std::int64_t> uuid_v7_milliseconds(const core::Uuid& id) {
  if (id.version() != 7) return std::nullopt;
  std::int64_t ms = 0;
  // The first byte is the highest: 01 95 70 7a 06 00 gives 1741348800000, noon UTC on 7 March
  // 2025.
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes()[i];
  return ms;
}

// "YYYY/MM/DD" in UTC; none when the date cannot be formed.
std::optional<std::string> utc_date_folder(std::int64_t unix_ms) {
  using namespace std::chrono;
  // Rounding down matters before 1970: an id at 1 ms less one day is -86399999 ms, which must give
  // 1969/12/31, where truncation would give 1970/01/01.
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unix_ms)));
  const year_month_day date(day);
  // 48 bits of milliseconds reach beyond the year 10000, which would not fit the four-digit form.
  if (!date.ok() || int(date.year()) < 0 || int(date.year()) > 9999) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%04d/%02u/%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
  return std::string(text);
}

// Compares whole components, so /a/sessions-old is not inside /a/sessions. Both paths must already
// be canonical, since ".." is not resolved here.
bool inside(const fs::path& path, const fs::path& root) {
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string line;
  char c = 0;
  // A line cut at the limit is returned like a complete one. If its JSON object is still open
  // there, the parse in validate_codex_transcript refuses it.
  while (line.size() < kCodexFirstLineBytes && file.get(c)) {
    line.push_back(c);
    if (c == '\n') break;
  }
  if (file.bad()) return std::nullopt;
  return line;
}

}  // namespace

bool matches_codex_session(const fs::path& path, const core::Uuid& session) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) return false;
  return lower_ascii(name).ends_with("-" + session.to_string() + ".jsonl");
}

bool validate_codex_transcript(const fs::path& path, const core::Uuid& session, const CodexRoots& roots) {
  std::error_code error;
  // With links resolved first, the name and folder checks apply to the real file, so a link inside
  // a root that leads elsewhere is refused.
  const fs::path canonical = fs::canonical(path, error);
  if (error || !matches_codex_session(canonical, session)) return false;
  bool within = false;
  for (const fs::path& root : roots) {
    const fs::path canonical_root = fs::canonical(root, error);
    // A root that does not exist just fails to match; the file may still lie in the other one.
    if (!error && inside(canonical, canonical_root)) within = true;
  }
  if (!within || !fs::is_regular_file(canonical, error)) return false;
  const auto line = first_line(canonical);
  if (!line) return false;
  auto record = core::parse_json(*line);
  if (!record) return false;
  const auto head = kTranscriptHead.read(*record);
  if (!head || head->type != "session_meta" || head->payload.source != "cli") return false;
  const auto parsed = core::Uuid::parse(head->payload.id);
  return parsed && *parsed == session;
}

bool scan_codex_folder(const fs::path& folder, const core::Uuid& session, const CodexRoots& roots, bool recurse) {
  std::vector<fs::path> stack = {folder};
  // One budget covers the whole walk, subfolders included, and an entry costs one whatever its
  // kind.
  std::size_t budget = kCodexScanBudget;
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator listing(current, error);
    if (error) continue;
    for (auto entry = fs::begin(listing); entry != fs::end(listing); entry.increment(error)) {
      if (error) break;
      if (budget == 0) return false;
      --budget;
      // A link reports as a link here, so it is neither entered nor validated, which also keeps
      // link cycles out of the walk.
      const fs::file_status own = entry->symlink_status(error);
      if (error) continue;
      if (fs::is_directory(own)) {
        if (recurse) stack.push_back(entry->path());
      } else if (fs::is_regular_file(own) && matches_codex_session(entry->path(), session) &&
                 validate_codex_transcript(entry->path(), session, roots)) {
        return true;
      }
    }
  }
  return false;
}

bool is_codex_root(const fs::path& codex_home, const core::Json& payload) {
  const auto hook = kCodexHookPayload.read(payload);
  if (!hook) return false;
  const auto session = core::Uuid::parse(hook->session_id);
  if (!session) return false;
  const CodexRoots roots = {codex_home / "sessions", codex_home / "archived_sessions"};
  const MaybeText& transcript = hook->transcript_path;
  // A path that fails validation does not settle the answer; the search by id still follows.
  if (transcript && validate_codex_transcript(*transcript, *session, roots)) return true;
  if (const auto ms = uuid_v7_milliseconds(*session)) {
    for (const fs::path& root : roots) {
      for (std::int64_t offset : kDayOffsetsMs) {
        const auto date = utc_date_folder(*ms + offset);
        if (date && scan_codex_folder(root / *date, *session, roots, false)) return true;
      }
      if (scan_codex_folder(root, *session, roots, false)) return true;
    }
    // A version 7 id never gets the recursive walk. It costs at most eight flat scans, three days
    // and the root itself for each of two roots, each with its own budget.
    return false;
  }
  for (const fs::path& root : roots) {
    if (scan_codex_folder(root, *session, roots, true)) return true;
  }
  return false;
}

}  // namespace vz::agents
