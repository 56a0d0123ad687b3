/*
 * Shortens chat text to one-line previews and builds the rows shown for running chats from them.
 * `flatten` makes the line, `preview` picks which text to flatten, and both
 * `project_live_chat_run` and `digest_agent_rail_activity` call `preview`.
 * `collect_live_chat_runs` then orders and caps rows of the kind the projection returns.
 * `TurnWatchdog::observe` stands apart: it carries state from one batch of events to the next, so
 * batches must reach it in the order they happened.
 */
#include "domain/chat/runs/chat_live_run.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "domain/record_codecs.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// Not counted against the limit, so a cut line is `kActivityLineMaxChars` characters plus this
// one.
constexpr std::string_view kEllipsis = "\u2026";

bool is_marker(char c) { return c == '#' || c == '*' || c == '-' || c == '>'; }

// Unicode white space, without asking ICU about the ASCII characters.
bool preview_white(char32_t scalar) {
  // Must agree with `core::is_white_space` below 0x80, or previews would differ from the rule the
  // tests check against.
  if (scalar < 0x80) return scalar == ' ' || (scalar >= 0x09 && scalar <= 0x0d);
  return core::is_white_space(scalar);
}

// The text from its first character that is not white space.
std::string_view skip_preview_white(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const core::Utf8Step step = core::decode_utf8(text, begin);
    // A malformed sequence ends the skip and stays in the text.
    if (!step.well_formed || !preview_white(step.scalar)) break;
    begin += step.length;
  }
  return text.substr(begin);
}

// "## Heading", "- item", "* item", "> quote" lose their marker; a marker run
// not followed by white space ("---", "#tag") stays, and so does one followed
// by nothing but white space. `text` starts with no white space; its end is
// never trimmed (white space at the end never reaches the line), so a long
// text is not walked to its end.
std::string_view drop_leading_marker(std::string_view text) {
  if (text.empty() || !is_marker(text.front())) return text;
  // The run is of one repeated character, so "## x" has a run of two, while "-# x" has a run of
  // one followed by '#' and stays whole. One run is dropped at most: "> - x" becomes "- x".
  const std::size_t run_end = text.find_first_not_of(text.front());
  if (run_end == std::string_view::npos) return text;
  const std::string_view rest = text.substr(run_end);
  if (!preview_white(core::decode_utf8(rest, 0).scalar)) return text;
  const std::string_view after = skip_preview_white(rest);
  // "##  " comes back as "##": the marker is then the only text there is, and the white space
  // after it is cut off.
  if (after.empty()) return text.substr(0, run_end);
  return after;
}

namespace codec = core::codec;

// An absent optional is written as null, not left out.
constexpr auto kLiveRun = codec::record<LiveChatRun>(
    "LiveChatRun", codec::field("threadId", &LiveChatRun::thread_id),
    codec::field("profileId", &LiveChatRun::profile_id), codec::field("workspaceId", &LiveChatRun::workspace_id),
    codec::field("provider", &LiveChatRun::provider, codecs::kAgentEngine), codec::field("title", &LiveChatRun::title),
    codec::field("needsYou", &LiveChatRun::needs_you),
    codec::field("startedAtUnixMs", &LiveChatRun::started_at_unix_ms), codec::field("line", &LiveChatRun::line),
    codec::field("runId", &LiveChatRun::run_id));

constexpr auto kRailActivity = codec::record<AgentRailActivity>(
    "AgentRailActivity", codec::field("agentId", &AgentRailActivity::agent_id),
    codec::field("line", &AgentRailActivity::line), codec::field("atUnixMs", &AgentRailActivity::at_unix_ms),
    codec::field("needsYou", &AgentRailActivity::needs_you),
    codec::field("runningCount", &AgentRailActivity::running_count));

}  // namespace

// Makes one forward pass that stops at the limit, so the cost of a long text is bounded by the
// line and not by the text, apart from long white space or marker runs.
std::optional<std::string> flatten(std::string_view text) {
  text = drop_leading_marker(skip_preview_white(text));
  if (text.empty()) return std::nullopt;
  std::string out;
  std::size_t written = 0;
  bool pending_space = false;
  for (std::size_t offset = 0; offset < text.size();) {
    // ASCII needs no decoding, and a run of it that is not white space goes
    // out whole, as far as the line has room.
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80 && !preview_white(byte)) {
      // A pending space needs room together with the character after it. With 119 written and a
      // space pending, 119 + 1 reaches 120, so the line ends in the ellipsis and no space is left
      // before it.
      if (written + (pending_space ? 1 : 0) >= kActivityLineMaxChars) {
        out.append(kEllipsis);
        break;
      }
      if (pending_space) {
        out.push_back(' ');
        ++written;
        pending_space = false;
      }
      std::size_t end = offset + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
             !preview_white(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      // At least 1, because the check above left room for a character after the space. With 100
      // written and a run of 30, 20 are taken and the ellipsis follows; a run of exactly 20 fits
      // and gets none.
      const std::size_t take = std::min(end - offset, kActivityLineMaxChars - written);
      out.append(text.substr(offset, take));
      written += take;
      offset += take;
      if (offset < end) {
        out.append(kEllipsis);
        break;
      }
      continue;
    }
    const core::Utf8Step step = byte < 0x80 ? core::Utf8Step{.scalar = byte, .length = 1, .well_formed = true}
                                            : core::decode_utf8(text, offset);
    if (preview_white(step.scalar)) {
      // The space is only noted here and written before the next visible character. This collapses
      // runs and keeps white space at the end out of the line.
      pending_space = true;
    } else {
      if (written + (pending_space ? 1 : 0) >= kActivityLineMaxChars) {
        out.append(kEllipsis);
        break;
      }
      if (pending_space) {
        out.push_back(' ');
        ++written;
        pending_space = false;
      }
      out.append(text.substr(offset, step.length));
      // Counts one per decoded character, however many bytes it takes.
      ++written;
    }
    offset += step.length;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string preview(std::string_view fallback, std::span<const ChatItem> items) {
  const std::size_t window = std::min(items.size(), kPreviewItemWindow);
  // Walks back from the newest item. Items of every kind use up the window, so 40 tool items in a
  // row hide an older prompt.
  for (std::size_t i = 0; i < window; ++i) {
    const ChatItem& item = items[items.size() - 1 - i];
    if (item.kind != ChatItemKind::User && item.kind != ChatItemKind::Assistant) continue;
    auto flat = flatten(item.text);
    // A blank message does not end the search; an older one may still supply the line.
    if (!flat) continue;
    if (item.kind == ChatItemKind::Assistant) return std::move(*flat);
    // The prefix comes on top of the limit `flatten` applied.
    return "You: " + *flat;
  }
  return flatten(fallback).value_or("");
}

VZ_DESCRIBE(kLiveRun)

core::Json to_json(const LiveChatRun& run) { return kLiveRun.write(run); }

std::optional<LiveChatRun> project_live_chat_run(const LiveChatRunSnapshot& snapshot) {
  if (snapshot.hidden) return std::nullopt;
  LiveChatRun run;
  run.thread_id = snapshot.thread_id;
  run.run_id = snapshot.run_id;
  run.profile_id = snapshot.profile_id;
  run.workspace_id = snapshot.workspace_id;
  run.provider = snapshot.provider;
  run.title = std::string(snapshot.title);
  run.needs_you = snapshot.status == ChatThreadStatus::Waiting || snapshot.approval_pending;
  run.started_at_unix_ms = snapshot.started_at_unix_ms;
  std::string line = preview(snapshot.title, snapshot.items);
  // A prompt that repeats the title still gets a line, since "You: " makes it differ.
  if (!line.empty() && line != snapshot.title) run.line = std::move(line);
  return run;
}

std::vector<LiveChatRun> collect_live_chat_runs(std::vector<LiveChatRun> rows) {
  // Newest first, so that the first row met for a thread is its newest and the cap drops the
  // oldest. Rows equal in both start and thread keep their input order, and the earlier one wins.
  std::stable_sort(rows.begin(), rows.end(), [](const LiveChatRun& a, const LiveChatRun& b) {
    if (a.started_at_unix_ms != b.started_at_unix_ms) return a.started_at_unix_ms > b.started_at_unix_ms;
    return a.thread_id.bytes() < b.thread_id.bytes();
  });
  std::vector<LiveChatRun> kept;
  kept.reserve(std::min(rows.size(), kLiveChatRunsMax));
  std::unordered_set<core::Uuid> seen;
  seen.reserve(rows.size());
  for (auto& row : rows) {
    if (kept.size() == kLiveChatRunsMax) break;
    // Duplicates are skipped without counting towards the cap.
    if (!seen.insert(row.thread_id).second) continue;
    kept.push_back(std::move(row));
  }
  // Also reverses ties, so rows with equal starts end up with the higher thread id first.
  std::reverse(kept.begin(), kept.end());
  return kept;
}

void TurnWatchdog::observe(std::span<const ChatEngineEvent> events, Instant now) {
  if (events.empty()) return;
  last_activity_ = last_activity_ ? std::max(*last_activity_, now) : now;
  for (const ChatEngineEvent& event : events) {
    if (const auto* requested = event.get_if<ChatEngineEvent::ApprovalRequested>()) {
      open_approvals_.insert(requested->approval.id);
    } else if (const auto* resolved = event.get_if<ChatEngineEvent::ApprovalResolved>()) {
      open_approvals_.erase(resolved->approval_id);
    } else if (const auto* item_event = event.get_if<ChatEngineEvent::Item>()) {
      const ChatItem& item = item_event->item;
      if (item.kind != ChatItemKind::Tool && item.kind != ChatItemKind::Command) continue;
      // Any other status, or none at all, closes the item. Erasing an id that was not open does
      // nothing.
      if (item.status == ChatItemStatus::InProgress) {
        open_tool_items_.insert(item.id);
      } else {
        open_tool_items_.erase(item.id);
      }
    }
  }
}

core::Json to_json(const AgentRailActivity& activity) { return kRailActivity.write(activity); }

VZ_DESCRIBE(kRailActivity)

std::vector<AgentRailActivity> digest_agent_rail_activity(std::span<const AgentRailRecord> records) {
  std::vector<AgentRailActivity> entries;
  // Parallel to `entries`: both must grow together, as one index serves both.
  std::vector<std::int64_t> latest;  // per entry
  for (const AgentRailRecord& record : records) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const AgentRailActivity& entry) { return entry.agent_id == record.profile_id; });
    std::size_t index;
    if (found == entries.end()) {
      AgentRailActivity entry;
      entry.agent_id = record.profile_id;
      entry.at_unix_ms = record.latest_activity_unix_ms;
      entry.line = preview(record.title, record.items);
      entry.needs_you = record.status == ChatThreadStatus::Waiting;
      entries.push_back(std::move(entry));
      latest.push_back(record.latest_activity_unix_ms);
      index = entries.size() - 1;
    } else {
      index = static_cast<std::size_t>(found - entries.begin());
      // Strictly newer only, so on equal times the record seen first keeps the entry.
      if (record.latest_activity_unix_ms > latest[index]) {
        latest[index] = record.latest_activity_unix_ms;
        entries[index].at_unix_ms = record.latest_activity_unix_ms;
        entries[index].line = preview(record.title, record.items);
        entries[index].needs_you = record.status == ChatThreadStatus::Waiting;
      }
    }
    // Counts every running record of the Agent, including those too old to supply the line.
    if (record.status == ChatThreadStatus::Running) ++entries[index].running_count;
  }
  return entries;
}

}  // namespace vz::domain
