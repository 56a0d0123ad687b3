/*
 * Turns the JSON lines that Claude Code prints into chat events: transcript items, text deltas,
 * usage, resume cursors and failures. `parse_line` picks a handler by the line's `type`, and the
 * handlers append to one event list in the order the events should be applied. The parser keeps
 * state between lines, so lines must be fed in the order they were printed: streamed blocks lend
 * their item ids to the complete message that follows, and tool calls are remembered until their
 * results arrive. Background tasks are tracked from their start to their notification. `finish`
 * comes last, reports tasks still running and closes with one `Completed` event.
 */
#include "domain/claude_stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/chat/runs/chat_redaction.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

using core::Json;

constexpr std::size_t kLabelMaxChars = 512;
constexpr std::size_t kWorkerDetailMaxChars = 200;
// A task id over this length is refused whole, not shortened, because two long ids could share the
// same clipped start.
constexpr std::size_t kTaskIdMaxChars = 128;
// Stream lines nest tool inputs; the strict reader's depth cap guards the
// reader, not the format, so it is set well above what tools send.
// Models write tool inputs, and now and then repeat a key in one: the last
// one counts, as in common JSON readers, rather than losing the whole line.
constexpr core::JsonLimits kLineLimits{
    .max_bytes = kEngineLineMaxBytes, .max_depth = 256, .duplicates = core::DuplicateMembers::KeepLast};

constexpr std::string_view kWorkerAgentTitle = "Background agent";
constexpr std::string_view kWorkerWorkflowTitle = "Background workflow";
constexpr std::string_view kWorkerStopped = "Stopped before it finished.";
constexpr std::string_view kWorkerAbandonedRow =
    "Claude Code exited before this background agent reported back. Check its workspace for unfinished changes.";
constexpr std::string_view kClaudeReportedError = "Claude Code reported an error";

// Claude Code's own tools that change files: plan mode refuses them, and the
// model's answer stands all the same.
constexpr std::string_view kEditTools[] = {"Edit", "MultiEdit", "NotebookEdit", "Write"};

// The error kinds Claude Code names when an API call fails, as the retry
// note says them. A kind not listed is left out of the note: the text is the
// program's, not ours.
struct RetryReason {
  std::string_view error;
  std::string_view words;
};
constexpr RetryReason kRetryReasons[] = {
    {"authentication_failed", "authentication failed"},
    {"billing_error", "billing error"},
    {"invalid_request", "invalid request"},
    {"max_output_tokens", "output token limit"},
    {"overloaded", "the service is overloaded"},
    {"rate_limit", "rate limit"},
    {"server_error", "server error"},
};

const Json* member(const Json& object, std::string_view key) { return json_member(&object, key); }

std::optional<std::string_view> string_member(const Json& object, std::string_view key) {
  return string_field(&object, key);
}

// A missing member or one that is not a boolean matches neither `true` nor `false`, so an absent
// flag never counts as set.
bool bool_member_is(const Json& object, std::string_view key, bool expected) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

// A JSON integer that is not negative, else nothing.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned test comes first because `is_number_integer` is true for unsigned values as well,
  // and one above the signed 64-bit maximum would not survive the `int64_t` read below. A number
  // written as 3.0 is a float and gives nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Stops at the maximum instead of wrapping to zero, since these counters become part of item ids
// and a wrapped one would repeat ids already given out.
template <typename T>
T saturating_increment(T value) {
  return value == std::numeric_limits<T>::max() ? value : value + 1;
}

// The tool's own name for a plugin tool ("mcp__server__tool" shows "tool").
std::string_view display_basis(std::string_view tool_name) {
  constexpr std::string_view kPluginPrefix = "mcp__";
  if (!tool_name.starts_with(kPluginPrefix)) return tool_name;
  const std::string_view rest = tool_name.substr(kPluginPrefix.size());
  // The first double underscore ends the server part, so "mcp__srv__a__b" shows "a__b". With no
  // tool part, as in "mcp__srv" or "mcp__srv__", the full name is shown rather than an empty
  // label.
  const std::size_t server_end = rest.find("__");
  if (server_end == std::string_view::npos) return tool_name;
  const std::string_view basis = rest.substr(server_end + 2);
  return basis.empty() ? tool_name : basis;
}

// Accepts both shapes a tool result's content takes: a plain string, or an array whose `text`
// members are joined with line feeds. Elements without text, such as images, are skipped, and null
// or any other shape gives an empty string.
std::string result_text(const Json* content) {
  std::string text;
  if (content == nullptr) return text;
  if (content->is_string()) {
    text = content->get_ref<const std::string&>();
  } else if (content->is_array()) {
    // A flag rather than a test for empty `text`, so that an empty first piece still gets its
    // separator: "" and "a" give a line feed followed by "a".
    bool first = true;
    for (const Json& element : *content) {
      const auto piece = string_field(&element, "text");
      if (!piece) continue;
      if (!first) text.push_back('\n');
      text.append(*piece);
      first = false;
    }
  }
  // The byte size is never smaller than the character count, so text that passes this test is
  // within the limit and needs no clipping.
  if (text.size() > kClaudeResultTextMaxChars) text = clipped_chars(text, kClaudeResultTextMaxChars);
  return text;
}

// The trimmed JSON object of a line, or nothing.
std::optional<Json> parse_object_line(std::string_view line) {
  // The size is checked before any other work, on the line as received, so surrounding white space
  // counts towards the limit.
  if (line.size() > kEngineLineMaxBytes) return std::nullopt;
  line = core::trim_white_space(line);
  // Plain text printed between the JSON lines is turned away here, before the parser runs.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto parsed = core::parse_json(line, kLineLimits);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A message Claude Code made up itself to carry an API or sign-in failure
// ("Invalid API key · Fix external API key"): not the model's reply. Its
// error result follows and is the turn's report.
bool is_synthetic_api_error(const Json& line, const Json* message) {
  // Any `error` value other than null marks the message, whatever its type or content.
  if (const Json* error = member(line, "error"); error != nullptr && !error->is_null()) return true;
  return bool_member_is(line, "is_api_error_message", true) || string_field(message, "model") == "<synthetic>";
}

bool is_edit_tool(std::string_view name) {
  return std::find(std::begin(kEditTools), std::end(kEditTools), name) != std::end(kEditTools);
}

// The edit tools that `denials` names, in the table's order, when every
// denial is of an edit tool; nothing when any other tool was refused.
std::optional<std::vector<std::string_view>> refused_edit_tools(const Json& denials) {
  // The first pass gives up at the first denial that is unnamed or not of an edit tool; the second
  // walks the table, so each tool appears once. Denials of Write, Edit and Write give Edit, Write.
  // The returned views point at the table's literals, not into the JSON, and an empty list would
  // give an empty vector rather than nothing.
  std::vector<std::string_view> tools;
  for (const Json& denial : denials) {
    const auto name = string_field(&denial, "tool_name");
    if (!name || !is_edit_tool(*name)) return std::nullopt;
  }
  for (std::string_view tool : kEditTools) {
    const bool named = std::any_of(denials.begin(), denials.end(),
                                   [&](const Json& denial) { return string_field(&denial, "tool_name") == tool; });
    if (named) tools.push_back(tool);
  }
  return tools;
}

// "Claude Code is retrying (attempt 3 of 10): authentication failed."
std::string retry_sentence(const Json& line) {
  std::string text = "Claude Code is retrying";
  const auto attempt = non_negative_integer(member(line, "attempt"));
  const auto limit = non_negative_integer(member(line, "max_retries"));
  // The limit is only told together with an attempt number; without `attempt` the parenthesis is
  // left out altogether.
  if (attempt) {
    text += " (attempt " + std::to_string(*attempt);
    if (limit) text += " of " + std::to_string(*limit);
    text += ")";
  }
  const auto error = string_member(line, "error");
  // A missing `error` equals no table entry, so it is treated like an unknown kind and the
  // sentence simply ends.
  const auto reason = std::find_if(std::begin(kRetryReasons), std::end(kRetryReasons),
                                   [&](const RetryReason& known) { return known.error == error; });
  if (reason != std::end(kRetryReasons)) text += ": " + std::string(reason->words);
  text += ".";
  return text;
}

}  // namespace

// Builds each of a worker's rows, the running one and the closing one, under the same `item_id`,
// so a later row stands for the same transcript item as the earlier one.
ChatItem ClaudeBackgroundWorker::row(std::string_view text, ChatItemStatus status,
                                     std::int64_t created_at_unix_ms) const {
  ChatItem item;
  item.id = item_id;
  item.kind = ChatItemKind::Tool;
  item.text = clip_item_text(text);
  item.title = std::string(title);
  item.detail = detail;
  item.tool_name = "Agent";
  item.status = status;
  item.streaming = false;
  item.created_at_unix_ms = created_at_unix_ms;
  return item;
}

ClaudeStreamParser::ClaudeStreamParser(std::string item_prefix) : item_prefix_(std::move(item_prefix)) {}

// A line that is not a readable JSON object, has no string `type` or has a type not handled here
// yields an empty list and leaves the parser's state untouched.
ChatEngineEvents ClaudeStreamParser::parse_line(std::string_view line, std::int64_t now_unix_ms) {
  ChatEngineEvents out;
  const std::optional<Json> parsed = parse_object_line(line);
  if (!parsed) return out;
  const auto type = string_member(*parsed, "type");
  if (!type) return out;
  if (*type == "stream_event") {
    handle_stream_event(*parsed, now_unix_ms, out);
  } else if (*type == "assistant") {
    handle_assistant(*parsed, now_unix_ms, out);
  } else if (*type == "user") {
    handle_user(*parsed, now_unix_ms, out);
  } else if (*type == "system") {
    handle_system(*parsed, now_unix_ms, out);
  } else if (*type == "result") {
    handle_result(*parsed, now_unix_ms, out);
  }
  return out;
}

// --- "user": tool results ----------------------------------------------------

void ClaudeStreamParser::handle_user(const Json& line, std::int64_t now, ChatEngineEvents& out) {
  const Json* message = member(line, "message");
  const Json* content = message == nullptr ? nullptr : json_member(message, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const Json& element : *content) {
    if (string_field(&element, "type") != "tool_result") continue;
    const auto tool_use_id = string_field(&element, "tool_use_id");
    if (!tool_use_id) continue;
    // A result names its call only by id, so title, detail and tool name come from the record
    // `register_tool_item` left. Results of calls never announced are dropped, which includes
    // those of sub-agents, whose messages are not registered.
    const auto record = tool_records_.find(std::string(*tool_use_id));
    if (record == tool_records_.end()) continue;
    ChatItem item;
    item.id = record->first;
    item.kind = ChatItemKind::Tool;
    item.text = result_text(member(element, "content"));
    item.title = record->second.title;
    item.detail = record->second.detail;
    item.tool_name = record->second.tool_name;
    // Only an explicit `is_error: true` fails the item; a result without the flag counts as
    // completed.
    item.status = bool_member_is(element, "is_error", true) ? ChatItemStatus::Failed : ChatItemStatus::Completed;
    item.streaming = false;
    item.created_at_unix_ms = now;
    out.push_back(ChatEngineEvent::Item{std::move(item)});
  }
}

// --- "system": start-up and background tasks ---------------------------------

void ClaudeStreamParser::handle_system(const Json& line, std::int64_t now, ChatEngineEvents& out) {
  // `init` and `api_retry` are handled before the task id check because they need no `task_id`;
  // every other subtype is dropped without a usable one.
  const auto subtype = string_member(line, "subtype");
  if (subtype == "init") {
    // The cursor goes out before the mode check, so it is reported even when a mismatch then fails
    // the turn.
    if (auto session = string_member(line, "session_id")) {
      out.push_back(ChatEngineEvent::ResumeCursor{std::string(*session)});
    }
    const auto mode = string_member(line, "permissionMode");
    // Compared only when both sides are known: without an expected mode, or when the line names
    // none, nothing is reported.
    if (expected_permission_mode_ && mode && *mode != *expected_permission_mode_) {
      fail(provider_diagnostic_message(ProviderDiagnostic::PermissionMismatch), out);
    }
    return;
  }
  if (subtype == "api_retry") {
    // Claude Code may retry a failing call for minutes and says nothing
    // else meanwhile: one note of the turn tells where it stands.
    ChatItem note = transcript_item(item_prefix_ + "-api-retry", ChatItemKind::Note, retry_sentence(line), now);
    note.streaming = false;
    out.push_back(ChatEngineEvent::Item{std::move(note)});
    return;
  }
  const auto task_id = string_member(line, "task_id");
  // Clipping is used only as a length test: if the clipped id is shorter than the original, the id
  // was too long.
  if (!task_id || task_id->empty() || core::clip_scalars(*task_id, kTaskIdMaxChars).size() != task_id->size()) return;
  if (!subtype) return;
  handle_task(line, *subtype, now, out);
}

void ClaudeStreamParser::handle_task(const Json& line, std::string_view subtype, std::int64_t now,
                                     ChatEngineEvents& out) {
  // Dereferenced without a check because `handle_system` has already made sure that `task_id` is a
  // non-empty string.
  const std::string task_id(*string_member(line, "task_id"));
  if (subtype == "task_started") {
    // Stays empty for kinds of task that get no row. `subagent_type` is consulted only when
    // `task_type` is not a string, so a named type other than the two below is ignored even if it
    // has a sub-agent type.
    std::string_view title;
    const Json* task_type = member(line, "task_type");
    if (task_type != nullptr && task_type->is_string()) {
      const auto& type = task_type->get_ref<const std::string&>();
      if (type == "local_workflow") title = kWorkerWorkflowTitle;
      if (type == "local_agent") title = kWorkerAgentTitle;
    } else if (string_member(line, "subagent_type")) {
      title = kWorkerAgentTitle;
    }
    // An ignored task leaves no entry, so its later updates and notification find nothing and are
    // dropped as well.
    if (title.empty() || bool_member_is(line, "skip_transcript", true)) return;
    const bool known = running_workers_.contains(task_id);
    // The cap counts tasks running at once and holds back only new ids; a repeated start of a
    // running task replaces its entry and adds none.
    if (!known && running_workers_.size() >= kClaudeMaxRunningWorkers) return;
    // `worker_order_` keeps the order of first start for `finish`. A task already running is not
    // added again, or `finish` would report it twice.
    if (!known) worker_order_.push_back(task_id);
    // Counts starts per task id and is not reset when a task ends, so a second run of "t1" gets an
    // id ending in "-worker-t1-2" and leaves the row of the first run, "-worker-t1-1", alone.
    std::uint32_t& starts = worker_starts_[task_id];
    starts = saturating_increment(starts);
    ClaudeBackgroundWorker worker;
    worker.item_id = item_prefix_ + "-worker-" + task_id + "-" + std::to_string(starts);
    worker.title = title;
    if (auto description = string_member(line, "description")) {
      worker.detail = compact_label(*description, kWorkerDetailMaxChars);
    }
    worker.started_at_unix_ms = now;
    const Json* backgrounded = member(line, "is_backgrounded");
    // A start that does not say counts as a background task. With an explicit `false` the worker
    // is tracked without a row until an update moves it to the background.
    worker.in_transcript = backgrounded != nullptr && backgrounded->is_boolean() ? backgrounded->get<bool>() : true;
    // The row is built before the worker is moved into the map on the next line, which would leave
    // its strings unspecified.
    if (worker.in_transcript) out.push_back(ChatEngineEvent::Item{worker.row("", ChatItemStatus::InProgress, now)});
    running_workers_[task_id] = std::move(worker);
  } else if (subtype == "task_updated") {
    const Json* patch = member(line, "patch");
    // The only update that matters is a move to the background; other patches change nothing.
    if (patch == nullptr || !patch->is_object() || !bool_member_is(*patch, "is_backgrounded", true)) return;
    auto found = running_workers_.find(task_id);
    // A worker already shown gets no second running row.
    if (found == running_workers_.end() || found->second.in_transcript) return;
    found->second.in_transcript = true;
    out.push_back(ChatEngineEvent::Item{found->second.row("", ChatItemStatus::InProgress, now)});
  } else if (subtype == "task_notification") {
    auto found = running_workers_.find(task_id);
    if (found == running_workers_.end()) return;
    // Moved out first because erasing the entry destroys it, and the closing row still needs its
    // id, title and detail.
    const ClaudeBackgroundWorker worker = std::move(found->second);
    running_workers_.erase(found);
    std::erase(worker_order_, task_id);
    // A task that was never shown ends as silently as it ran, but only after its entry is gone, so
    // it no longer counts towards the cap.
    if (!worker.in_transcript) return;
    const auto status = string_member(line, "status");
    const std::string summary(core::trim_white_space(string_member(line, "summary").value_or("")));
    std::string text = clipped_chars(summary, kClaudeResultTextMaxChars);
    if (text.empty() && status == "stopped") text = kWorkerStopped;
    // Anything but "completed" counts as failed, a missing status included.
    const ChatItemStatus item_status = status == "completed" ? ChatItemStatus::Completed : ChatItemStatus::Failed;
    out.push_back(ChatEngineEvent::Item{worker.row(text, item_status, now)});
  }
}

// --- "result": end of the turn as Claude Code reports it ---------------------

void ClaudeStreamParser::handle_result(const Json& line, std::int64_t now, ChatEngineEvents& out) {
  // Lets `finish` know that the turn has had its report, so a non-zero exit code afterwards adds
  // no failure of its own.
  result_seen_ = true;
  if (auto session = string_member(line, "session_id")) {
    out.push_back(ChatEngineEvent::ResumeCursor{std::string(*session)});
  }
  ChatUsage usage;
  if (const Json* reported = member(line, "usage"); reported != nullptr && reported->is_object()) {
    // A count that is missing, negative or not an integer is taken as 0, and the usage event is
    // sent either way.
    usage.input_tokens = non_negative_integer(json_member(reported, "input_tokens")).value_or(0);
    usage.output_tokens = non_negative_integer(json_member(reported, "output_tokens")).value_or(0);
  }
  double cost = 0.0;
  if (const Json* total = member(line, "total_cost_usd"); total != nullptr && total->is_number()) {
    const double value = total->get<double>();
    if (std::isfinite(value) && value > 0.0) cost = value;
  }
  // Claude Code reports the conversation's cost so far; the event carries
  // what this result added.
  const double increment = cost - max_cost_usd_;
  usage.cost_usd = increment > 0.0 ? increment : 0.0;
  max_cost_usd_ = std::max(max_cost_usd_, cost);
  out.push_back(ChatEngineEvent::Usage{usage});

  const Json* denials = member(line, "permission_denials");
  // Denials are looked at only while no failure has been reported, so a turn that already failed,
  // for example on a mode mismatch, is not given a second reason here.
  if (!failure_reported_ && denials != nullptr && denials->is_array() && !denials->empty()) {
    // Plan mode refuses edits by design: the answer stands, with a note.
    const auto edits = expected_permission_mode_ == "plan" ? refused_edit_tools(*denials) : std::nullopt;
    if (edits) {
      std::string text = "Plan mode kept Claude Code from changing files (";
      for (std::size_t i = 0; i < edits->size(); ++i) text.append(i == 0 ? "" : ", ").append((*edits)[i]);
      text += ").";
      ChatItem note = transcript_item(item_prefix_ + "-plan-refusals", ChatItemKind::Note, text, now);
      note.streaming = false;
      out.push_back(ChatEngineEvent::Item{std::move(note)});
    } else {
      fail(provider_diagnostic_message(ProviderDiagnostic::PermissionDenied), out);
    }
  }
  const auto subtype = string_member(line, "subtype");
  // Either sign is enough: `is_error` set to true, or a subtype such as "error_max_turns".
  const bool error_subtype = subtype && subtype->starts_with("error_");
  if (!bool_member_is(line, "is_error", true) && !error_subtype) return;
  // The turn limit has its own message and returns, so the general error below is not reported on
  // top of it.
  if (subtype == "error_max_turns") {
    fail(provider_diagnostic_message(ProviderDiagnostic::ClaudeTurnLimit), out);
    return;
  }
  auto text = string_member(line, "result");
  // An error without text still needs a message, so a fixed sentence takes its place.
  if (!text || text->empty()) text = kClaudeReportedError;
  fail(provider_error_message(AgentEngine::ClaudeCode, *text), out);
}

// --- "assistant": complete messages ------------------------------------------

void ClaudeStreamParser::handle_assistant(const Json& line, std::int64_t now, ChatEngineEvents& out) {
  if (string_member(line, "parent_tool_use_id")) return;  // a sub-agent's message
  const Json* message = member(line, "message");
  const Json* content = message == nullptr ? nullptr : json_member(message, "content");
  if (content == nullptr || !content->is_array()) return;
  // Checked before the message id is taken over, so a made-up message does not clear the ids of
  // the reply being streamed.
  if (is_synthetic_api_error(line, message)) return;
  // A new id here means the message was not announced by `message_start`, so leftovers of the
  // previous message must go. With the same id the queue is kept, because it holds the ids of this
  // message's streamed texts.
  if (auto id = string_field(message, "id"); id && *id != message_id_) {
    message_id_ = std::string(*id);
    block_ids_.clear();
    pending_text_ids_.clear();
    final_text_count_ = 0;
  }
  for (const Json& element : *content) {
    const auto type = string_field(&element, "type");
    if (type == "text") {
      const auto text = string_field(&element, "text");
      // Empty texts are skipped before the queue is touched, so they use up no streamed id.
      if (!text || text->empty()) continue;
      std::string id;
      // Streamed texts are queued in the order they were announced and taken from the front here,
      // so the complete text arrives under the id its deltas used. A different id would show the
      // reply twice.
      if (!pending_text_ids_.empty()) {
        id = std::move(pending_text_ids_.front());
        pending_text_ids_.pop_front();
      } else {
        // Nothing was streamed for this text, so it gets an id of its own: with prefix "p" and
        // message "m1" the first is "p-m1-final-1".
        final_text_count_ = saturating_increment(final_text_count_);
        id = item_prefix_ + "-" + message_id_ + "-final-" + std::to_string(final_text_count_);
      }
      ChatItem item = transcript_item(std::move(id), ChatItemKind::Assistant, *text, now);
      item.streaming = false;
      out.push_back(ChatEngineEvent::Item{std::move(item)});
    } else if (type == "tool_use") {
      const auto id = string_field(&element, "id");
      if (!id) continue;
      const auto name = string_field(&element, "name").value_or("tool");
      // For a call already streamed this repeats the item under the same id, now with the complete
      // input.
      out.push_back(ChatEngineEvent::Item{register_tool_item(*id, name, json_member(&element, "input"), now)});
    }
  }
}

// --- "stream_event": partial messages ----------------------------------------

void ClaudeStreamParser::handle_stream_event(const Json& line, std::int64_t now, ChatEngineEvents& out) {
  if (string_member(line, "parent_tool_use_id")) return;
  const Json* event = member(line, "event");
  if (event == nullptr || !event->is_object()) return;
  const auto type = string_field(event, "type");
  if (!type) return;
  // A missing or malformed index is read as block 0.
  const std::uint64_t index = non_negative_integer(json_member(event, "index")).value_or(0);
  if (*type == "content_block_delta") {
    handle_block_delta(*event, index, now, out);
  } else if (*type == "content_block_start") {
    handle_block_start(*event, index, now, out);
  } else if (*type == "content_block_stop") {
    handle_block_stop(index, now, out);
  } else if (*type == "message_start") {
    // Counts every message, with or without an id of its own, so a second message lacking one
    // becomes "m2" even if the first had an id.
    message_count_ = saturating_increment(message_count_);
    const auto id = string_field(json_member(event, "message"), "id");
    start_message(id ? std::string(*id) : "m" + std::to_string(message_count_));
  }
}

// Block indexes start again with each message, so everything keyed by index is cleared. The sets
// of announced ids and `tool_records_` stay: announced text and reasoning ids contain the message
// id, and tool results arrive after the message that made the call.
void ClaudeStreamParser::start_message(std::string id) {
  message_id_ = std::move(id);
  block_ids_.clear();
  tool_blocks_.clear();
  pending_text_ids_.clear();
  final_text_count_ = 0;
}

std::string ClaudeStreamParser::block_item_id(std::string_view kind, std::uint64_t index) const {
  std::string id;
  // The extra 24 bytes cover the dash and the up to 20 digits of a 64-bit index. `kind` brings its
  // own dashes, giving ids like "p-m1-text-0".
  id.reserve(item_prefix_.size() + message_id_.size() + kind.size() + 24);
  id.append(item_prefix_).append("-").append(message_id_).append(kind).append(std::to_string(index));
  return id;
}

// The block's item id for text or thinking. A block first seen through a
// delta (its start never arrived) or seen before as the other kind gets the
// id of the delta's kind: reasoning must never land in a reply item, nor a
// reply in a reasoning item.
const std::string& ClaudeStreamParser::block_id_of_kind(std::uint64_t index, BlockKind kind) {
  auto found = block_ids_.find(index);
  if (found != block_ids_.end() && found->second.kind == kind) return found->second.id;
  Block block{block_item_id(kind == BlockKind::Text ? "-text-" : "-think-", index), kind};
  // The returned reference points into `block_ids_` and holds only until that entry is replaced or
  // the map is cleared.
  return block_ids_.insert_or_assign(index, std::move(block)).first->second.id;
}

void ClaudeStreamParser::handle_block_start(const Json& event, std::uint64_t index, std::int64_t now,
                                            ChatEngineEvents& out) {
  const Json* block = json_member(&event, "content_block");
  const auto type = string_field(block, "type");
  if (type == "text") {
    // Only the id is recorded; the item is announced with the first text delta, so a block that
    // never receives one leaves no empty reply.
    block_ids_.insert_or_assign(index, Block{block_item_id("-text-", index), BlockKind::Text});
  } else if (type == "thinking") {
    std::string id = block_item_id("-think-", index);
    block_ids_.insert_or_assign(index, Block{id, BlockKind::Thinking});
    // Marked as announced so that the first thinking delta does not send the item again, and done
    // before `id` is moved away below.
    announced_reasoning_ids_.insert(id);
    out.push_back(ChatEngineEvent::Item{transcript_item(std::move(id), ChatItemKind::Reasoning, "", now)});
  } else if (type == "tool_use" || type == "mcp_tool_use" || type == "server_tool_use") {
    const auto own_id = string_field(block, "id");
    // The call's own id is preferred because the tool result refers to it; an id made up from the
    // block index only serves to show the item.
    std::string id = own_id ? std::string(*own_id) : block_item_id("-tool-", index);
    std::string name(string_field(block, "name").value_or("tool"));
    // The input is not known yet and arrives in pieces, so the item starts without it. This must
    // come before the next line, which moves `id` and `name` into the draft.
    out.push_back(ChatEngineEvent::Item{register_tool_item(id, name, nullptr, now)});
    tool_blocks_.insert_or_assign(index, ClaudeToolDraft{std::move(id), std::move(name), {}});
  }
}

void ClaudeStreamParser::handle_block_delta(const Json& event, std::uint64_t index, std::int64_t now,
                                            ChatEngineEvents& out) {
  const Json* delta = json_member(&event, "delta");
  const auto type = string_field(delta, "type");
  if (type == "text_delta") {
    const auto text = string_field(delta, "text");
    if (!text) return;
    const std::string& id = block_id_of_kind(index, BlockKind::Text);
    // `insert` reports true only the first time, so the item is sent once and ahead of its first
    // delta. The same step queues the id for `handle_assistant`.
    if (announced_text_ids_.insert(id).second) {
      pending_text_ids_.push_back(id);
      out.push_back(ChatEngineEvent::Item{transcript_item(id, ChatItemKind::Assistant, "", now)});
    }
    out.push_back(ChatEngineEvent::Delta{id, std::string(*text)});
  } else if (type == "thinking_delta") {
    const auto thinking = string_field(delta, "thinking");
    if (!thinking) return;
    const std::string& id = block_id_of_kind(index, BlockKind::Thinking);
    // Without its block start the reasoning item was never announced; the
    // fold would otherwise create the missing item as the agent's reply.
    if (announced_reasoning_ids_.insert(id).second) {
      out.push_back(ChatEngineEvent::Item{transcript_item(id, ChatItemKind::Reasoning, "", now)});
    }
    out.push_back(ChatEngineEvent::Delta{id, std::string(*thinking)});
  } else if (type == "input_json_delta") {
    const auto piece = string_field(delta, "partial_json");
    auto draft = tool_blocks_.find(index);
    if (!piece || draft == tool_blocks_.end()) return;
    // Tested before appending, so a draft never grows past the limit.
    if (draft->second.partial_json.size() + piece->size() > kClaudeToolInputMaxBytes) return;
    draft->second.partial_json.append(*piece);
  }
}

void ClaudeStreamParser::handle_block_stop(std::uint64_t index, std::int64_t now, ChatEngineEvents& out) {
  auto draft = tool_blocks_.find(index);
  // Text and thinking blocks have no draft, and a tool whose input never came in pieces has
  // nothing to add.
  if (draft == tool_blocks_.end() || draft->second.partial_json.empty()) return;
  // The pieces are cut at arbitrary places and are valid JSON only once joined, which is why
  // parsing waits for the stop event. If it fails, the item stays as announced.
  auto input = core::parse_json(draft->second.partial_json, kLineLimits);
  if (!input) return;
  out.push_back(ChatEngineEvent::Item{register_tool_item(draft->second.id, draft->second.name, &*input, now)});
}

// --- Tools, failures and the end ---------------------------------------------

ChatItem ClaudeStreamParser::register_tool_item(std::string_view tool_call_id, std::string_view tool_name,
                                                const core::Json* input, std::int64_t now_unix_ms) {
  // Finds the call's record or creates an empty one. Calls may pass here several times, at block
  // start, at block stop and in the complete message, and each pass adds to the same record.
  ToolRecord& record = tool_records_[std::string(tool_call_id)];
  // A gateway call of a plugin's tool is titled by that tool, which only its
  // input names; a later announcement without the input keeps it.
  if (auto called = gateway_called_tool(tool_name, input)) {
    record.title = std::move(called);
    // Once set, this stays set, so a later pass without the input cannot put the gateway's own
    // name back as the title.
    record.names_called_tool = true;
  } else if (!record.names_called_tool) {
    record.title = compact_label(display_basis(tool_name), kLabelMaxChars);
  }
  record.tool_name = compact_label(tool_name, kLabelMaxChars);
  // Detail from this input, else what an earlier announcement of the same
  // call recorded (the complete message repeats calls already streamed).
  if (auto detail = tool_detail(input)) record.detail = std::move(detail);

  ChatItem item;
  item.id = std::string(tool_call_id);
  item.kind = ChatItemKind::Tool;
  item.title = record.title;
  item.detail = record.detail;
  item.tool_name = record.tool_name;
  item.status = ChatItemStatus::InProgress;
  item.streaming = false;
  item.created_at_unix_ms = now_unix_ms;
  return item;
}

// Besides sending the event, sets the flag that makes `finish` close the turn as unsuccessful and
// keeps it from adding an exit failure.
void ClaudeStreamParser::fail(std::string message, ChatEngineEvents& out) {
  failure_reported_ = true;
  out.push_back(ChatEngineEvent::Failed{std::move(message)});
}

// Meant to be called once, after the last line: the running workers are not cleared, so a second
// call would report them again.
ChatEngineEvents ClaudeStreamParser::finish(std::int32_t exit_code, std::string_view stderr_tail) {
  ChatEngineEvents out;
  bool abandoned = false;
  for (const std::string& task_id : worker_order_) {
    const auto found = running_workers_.find(task_id);
    // Workers without a row are passed over; they neither get a closing row nor count as
    // abandoned.
    if (found == running_workers_.end() || !found->second.in_transcript) continue;
    const ClaudeBackgroundWorker& worker = found->second;
    // The row carries the worker's start time, since `finish` is given no current time.
    out.push_back(
        ChatEngineEvent::Item{worker.row(kWorkerAbandonedRow, ChatItemStatus::Failed, worker.started_at_unix_ms)});
    abandoned = true;
  }
  if (abandoned) {
    // Sent directly rather than through `fail`, so `failure_reported_` stays as it was and a bad
    // exit code without a result is still reported below. `abandoned` makes the turn unsuccessful
    // instead.
    out.push_back(
        ChatEngineEvent::Failed{provider_diagnostic_message(ProviderDiagnostic::ClaudeBackgroundWorkerAbandoned)});
  }
  // An exit code of 1 after a result without errors still completes successfully, provided no
  // worker was abandoned. The same code with neither a result nor a reported failure goes on to
  // the exit failure below.
  if (exit_code == 0 || result_seen_ || failure_reported_) {
    out.push_back(ChatEngineEvent::Completed{!abandoned && !failure_reported_});
    return out;
  }
  out.push_back(ChatEngineEvent::Failed{exit_failure_message(AgentEngine::ClaudeCode, exit_code, stderr_tail)});
  out.push_back(ChatEngineEvent::Completed{false});
  return out;
}

// `plan` overrides the run mode, and read-only runs use "plan" too. `handle_result` compares the
// expected mode with this same word to decide whether refused edits are only noted.
std::string_view claude_permission_mode(ChatRunMode mode, bool plan) {
  if (plan) return "plan";
  switch (mode) {
    case ChatRunMode::AcceptEdits:
      return "acceptEdits";
    case ChatRunMode::FullAccess:
      return "bypassPermissions";
    case ChatRunMode::ReadOnly:
      return "plan";
  }
  // Reached only by a value outside the listed modes. The switch has no default, so compilers can
  // warn when a new mode is not handled.
  return "acceptEdits";
}

}  // namespace vz::domain
