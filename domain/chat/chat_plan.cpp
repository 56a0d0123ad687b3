/*
 * Turns engine replies into saved plans and moves those plans through revision and implementation.
 * For a plan action, prepare_plan_action checks the request and parks it on the thread, then
 * apply_plan_action carries it out and sets plan mode; once the reply is in the items,
 * capture_plan looks there for a tagged block. These steps share the thread's plan list, its
 * active plan id and its plan flag. The active plan is held by id and looked up when needed, since
 * adding or dropping plans moves them in memory. The rest builds the engine prompts and reads and
 * writes the JSON forms.
 */
#include "domain/chat/chat_plan.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/chat/chat_thread.hpp"
#include "domain/value_json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

constexpr std::pair<ChatPlanStatus, std::string_view> kPlanStatusNames[] = {
    {ChatPlanStatus::Ready, "ready"},
    {ChatPlanStatus::Revising, "revising"},
    {ChatPlanStatus::Implementing, "implementing"},
    {ChatPlanStatus::Completed, "completed"},
    {ChatPlanStatus::Interrupted, "interrupted"},
    {ChatPlanStatus::Failed, "failed"},
};

constexpr std::pair<ChatPlanActionKind, std::string_view> kActionKindNames[] = {
    {ChatPlanActionKind::New, "new"},
    {ChatPlanActionKind::Revise, "revise"},
    {ChatPlanActionKind::Implement, "implement"},
};

// Asks for the same tags that kOpenTag and kCloseTag spell; if one side changes alone, replies no
// longer match and capture_plan finds nothing.
constexpr std::string_view kPlanningInstruction =
    "Plan mode. Investigate and discuss; do not implement, edit project files, write memory, schedule work, "
    "message teammates, spend credits, or perform external writes. Ask necessary clarification in the "
    "conversation. When ready, return one complete Markdown plan inside <proposed_plan> and </proposed_plan>, "
    "including scope, steps, validation and risks. Do not emit that block for unanswered clarification. "
    "Revisions must be complete replacements. Never exit Plan mode yourself.";
static_assert(kPlanningInstruction.size() == 475);

constexpr std::string_view kPreviousPlanHeader = "\nPrevious plan to revise (quoted data): ";
constexpr std::string_view kRequestHeader = "\n\nBuilder request:\n";
constexpr std::string_view kOpenTag = "<proposed_plan>";
constexpr std::string_view kCloseTag = "</proposed_plan>";

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The trimmed text between the one opening and the one closing tag.
std::optional<std::string_view> proposed_plan_block(std::string_view reply) {
  // A reply that also mentions a tag in its prose counts two and yields nothing, as it is unclear
  // which one opens the plan.
  if (count_occurrences(reply, kOpenTag) != 1 || count_occurrences(reply, kCloseTag) != 1) return std::nullopt;
  const std::size_t open = reply.find(kOpenTag);
  const std::size_t body = open + kOpenTag.size();
  const std::size_t close = reply.find(kCloseTag);
  // For "</proposed_plan>a<proposed_plan>", body is 17 + 15 = 32 and close is 0. Without this
  // check close - body would wrap to a huge length.
  if (close < body) return std::nullopt;
  // The size limit below applies after trimming. The view still points into the reply, so it has
  // to be copied before that text changes.
  std::string_view markdown = core::trim_white_space(reply.substr(body, close - body));
  if (markdown.empty() || markdown.size() > kChatPlanMarkdownMaxBytes) return std::nullopt;
  return markdown;
}

// Points into the vector, so the result must not be kept across a push_back or erase; null when no
// plan has the id.
ChatPlan* find_plan(std::vector<ChatPlan>& plans, const core::Uuid& id) {
  auto found = std::find_if(plans.begin(), plans.end(), [&](const ChatPlan& plan) { return plan.id == id; });
  return found == plans.end() ? nullptr : &*found;
}

std::string implementing_prompt(const ChatPlan& plan) {
  return "Implement this reviewed plan (revision " + std::to_string(plan.revision) +
         ") under the current permissions.\n\n" + plan.markdown;
}

}  // namespace

std::string_view chat_plan_status_name(ChatPlanStatus status) {
  return core::enum_name<ChatPlanStatus>(status, kPlanStatusNames);
}

namespace {

constexpr auto kPlan = core::codec::record<ChatPlan>(
    "struct ChatPlan", core::codec::field("id", &ChatPlan::id), core::codec::field("revision", &ChatPlan::revision),
    core::codec::field("sourceTurnId", &ChatPlan::source_turn_id), core::codec::field("markdown", &ChatPlan::markdown),
    core::codec::field("status", &ChatPlan::status, core::codec::enumeration(kPlanStatusNames)));

}  // namespace

core::Json to_json(const ChatPlan& plan) { return kPlan.write(plan); }

std::expected<ChatPlan, core::JsonError> read_chat_plan(const core::Json& value, const std::string& path) {
  return kPlan.read(value, path);
}

// An action's members depend on its kind (none for "new"), which a
// description of fixed members cannot say: read and written here.
core::Json to_json(const ChatPlanAction& action) {
  core::Json out = core::Json::object();
  out["kind"] = std::string(core::enum_name<ChatPlanActionKind>(action.kind, kActionKindNames));
  if (action.kind != ChatPlanActionKind::New) {
    out["planId"] = action.plan_id.to_string();
    out["revision"] = action.revision;
  }
  return out;
}

std::expected<ChatPlanAction, core::JsonError> read_chat_plan_action(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path, "internally tagged enum ChatPlanAction");
  ChatPlanAction out;
  const core::Json* kind = reader.member("kind");
  // The ok() test keeps an earlier failure from being covered by this one.
  if (reader.ok() && kind == nullptr) reader.fail("missing field `kind`");
  if (kind != nullptr) {
    auto read = core::read_enum<ChatPlanActionKind>(*kind, kActionKindNames, reader.member_path("kind"));
    if (read) {
      out.kind = *read;
    } else {
      reader.fail_with(read.error());
    }
  }
  // For New, planId and revision are left unread, so finish() refuses them as unknown members if
  // they are present.
  if (reader.ok() && out.kind != ChatPlanActionKind::New) {
    out.plan_id = uuid_member(reader, "planId");
    out.revision = reader.integer_as<std::uint32_t>("revision");
  }
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return out;
}

std::expected<std::optional<ChatPlanAction>, core::JsonError> read_optional_chat_plan_action(const core::Json& value,
                                                                                             const std::string& path) {
  if (value.is_null()) return std::optional<ChatPlanAction>();
  auto action = VZ_TRY(read_chat_plan_action(value, path));
  return std::optional<ChatPlanAction>(action);
}

std::string planning_prompt(std::string_view prompt, bool plan_mode, const std::optional<std::string>& previous_plan) {
  if (!plan_mode) return std::string(prompt);
  std::string out(kPlanningInstruction);
  if (previous_plan) {
    out += kPreviousPlanHeader;
    // Writing the plan as a JSON string escapes its quotes and line breaks, so its end can't be
    // mistaken for the request header.
    out += core::write_json(core::Json(*previous_plan));
  }
  out += kRequestHeader;
  out += prompt;
  return out;
}

// ---------------------------------------------------------------------------
// Thread operations

std::expected<void, AppError> ChatThread::validate_plans() const {
  const auto invalid = [] { return std::unexpected(AppError::invalid_request("The saved plan is invalid.")); };
  if (plans.size() > kChatMaxPlans) return invalid();
  // Gathers the ids seen: insert reports false for a repeat, and the full set then answers whether
  // the active plan exists.
  std::unordered_set<core::Uuid> ids;
  for (const auto& saved : plans) {
    // Trimming here just tests for emptiness; the size limit is on the markdown as stored, white
    // space included.
    const bool bad = saved.id.is_nil() || saved.source_turn_id.is_nil() || saved.revision == 0 ||
                     core::trim_white_space(saved.markdown).empty() ||
                     saved.markdown.size() > kChatPlanMarkdownMaxBytes;
    if (bad || !ids.insert(saved.id).second) return invalid();
  }
  if (active_plan_id && !ids.contains(*active_plan_id)) return invalid();
  return {};
}

// Checks come before the one write, so a refusal leaves the thread as it was. The action waits in
// pending_plan_action until apply_plan_action runs, and the returned text is the prompt for the
// turn.
std::expected<std::string, AppError> ChatThread::prepare_plan_action(const ChatPlanAction& action, std::string prompt) {
  if (has_active_turn()) {
    return std::unexpected(AppError::invalid_request("Stop the current turn before changing modes."));
  }
  if (action.kind != ChatPlanActionKind::New) {
    const ChatPlan* target = active_plan_id ? find_plan(plans, *active_plan_id) : nullptr;
    // The null test comes first because active_plan_id may be empty and is dereferenced after it.
    // Matching the revision catches a request based on older text: revision 1 is refused once a
    // capture has made it 2.
    if (target == nullptr || action.plan_id != *active_plan_id || action.revision != target->revision) {
      return std::unexpected(AppError::invalid_request("This plan changed. Review its current revision."));
    }
    if (action.kind == ChatPlanActionKind::Implement) {
      // Revise skips this test, so a plan already being revised may be revised again but not
      // implemented.
      if (target->status != ChatPlanStatus::Ready) {
        return std::unexpected(AppError::invalid_request("This plan is not ready for implementation."));
      }
      prompt = implementing_prompt(*target);
    }
  }
  pending_plan_action = action;
  return prompt;
}

void ChatThread::apply_plan_action() {
  if (pending_plan_action) {
    // Copied because the reset below ends the stored action while the switch still needs it.
    const ChatPlanAction action = *pending_plan_action;
    if (is_agent_chat()) builder_plan_override = action.kind != ChatPlanActionKind::Implement;
    pending_plan_action.reset();
    switch (action.kind) {
      case ChatPlanActionKind::New:
        plan = true;
        // The old plan stays in the list with its status; having no active id makes the next
        // capture start a new plan.
        active_plan_id.reset();
        break;
      case ChatPlanActionKind::Revise:
        plan = true;
        if (ChatPlan* target = find_plan(plans, action.plan_id)) target->status = ChatPlanStatus::Revising;
        break;
      case ChatPlanActionKind::Implement:
        plan = false;
        if (ChatPlan* target = find_plan(plans, action.plan_id)) target->status = ChatPlanStatus::Implementing;
        return;
    }
  }
  // Turns without an action arrive here directly. After an action, New has cleared the active id
  // and Revise has already set its plan to Revising.
  if (!plan || !active_plan_id) return;
  auto ready = std::find_if(plans.begin(), plans.end(), [&](const ChatPlan& saved) {
    return saved.id == *active_plan_id && saved.status == ChatPlanStatus::Ready;
  });
  if (ready != plans.end()) ready->status = ChatPlanStatus::Revising;
}

void ChatThread::capture_plan(const core::Uuid& turn_id) {
  if (!plan) return;
  auto last_user =
      std::find_if(items.rbegin(), items.rend(), [](const ChatItem& item) { return item.kind == ChatItemKind::User; });
  if (last_user == items.rend()) return;
  // Items after the last prompt, newest first.
  auto reply = std::find_if(items.rbegin(), last_user,
                            [](const ChatItem& item) { return item.kind == ChatItemKind::Assistant; });
  // The end test must come first: at that point the iterator is on the user's prompt, not on a
  // reply.
  if (reply == last_user || reply->text.size() > kChatPlanReplyMaxBytes) return;
  auto markdown = proposed_plan_block(reply->text);
  if (!markdown) return;

  ChatPlan* active = active_plan_id ? find_plan(plans, *active_plan_id) : nullptr;
  // In these two states the block replaces the text in place and the id stays. Another state, or
  // no active plan, leads to a new plan below.
  if (active != nullptr && (active->status == ChatPlanStatus::Ready || active->status == ChatPlanStatus::Revising)) {
    // One more would wrap to 0, a revision that validate_plans refuses; the old text is kept
    // instead.
    if (active->revision == std::numeric_limits<std::uint32_t>::max()) return;
    active->markdown = std::string(*markdown);
    active->revision += 1;
    active->source_turn_id = turn_id;
    active->status = ChatPlanStatus::Ready;
    return;
  }
  ChatPlan captured{core::Uuid::v4(), 1, turn_id, std::string(*markdown), ChatPlanStatus::Ready};
  active_plan_id = captured.id;
  plans.push_back(std::move(captured));
  // The new plan is at the back and is the active one, so dropping the front can't remove it: with
  // 32 saved, the 33rd pushes out the oldest.
  if (plans.size() > kChatMaxPlans) plans.erase(plans.begin());
}

}  // namespace vz::domain
