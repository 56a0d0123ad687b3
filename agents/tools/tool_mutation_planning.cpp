/*
 * Turns a mutating tool call and a snapshot of the home into a description of one file write,
 * which it does not perform. A memory call is applied to a ledger parsed from the snapshot, and
 * the ledger's text becomes the new file; a skill call has its usage written into the metadata
 * block of the loaded file. Both paths hash the new text for the post-revision and pass the
 * snapshot's revision on as the one the write expects. The input digest is taken separately, from
 * the call's own fields. Refusals come back as error values, without a partial plan.
 */
#include "agents/tools/tool_mutation_planning.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "agents/mind/agent_mind_disk.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/agent/memory_ledger.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

using E = AgentToolExecutorError;

// Fields of the input digest: each its byte count (64-bit big-endian), then
// its bytes.
class DigestFields {
 public:
  // Shifting from the top byte down fixes the order whatever the machine's own: "x" appends seven
  // zero bytes, one 0x01 and then the letter. Returns itself so that fields can be chained in
  // digest order.
  DigestFields& add(std::string_view field) {
    const std::uint64_t size = field.size();
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>((size >> shift) & 0xFF));
    bytes_.append(field);
    return *this;
  }
  std::string hex() const { return core::sha256_hex(bytes_); }

 private:
  std::string bytes_;
};

std::string_view target_name(AgentMemoryTarget target) { return domain::memory_target_name(target); }

// Only an exceeded budget counts as capacity. Every other alternative of the variant, including
// one added later, is reported as MemoryMatchRequired.
E ledger_refusal(const domain::MemoryEditRefusal& refusal) {
  // An entry holding a line of only the separator cannot be stored as one
  // entry; like an empty one, there is nothing the call can match or add.
  return std::holds_alternative<domain::MemoryOverBudget>(refusal) ? E::CapacityExceeded : E::MemoryMatchRequired;
}

// memory_add's entry: a leading bullet dropped, the reason appended.
std::string memory_add_entry(const tool_call::MemoryAdd& add) {
  std::string_view text = core::trim_white_space(add.text);
  // The second trim removes spaces after the bullet, so "-   likes tea" gives "likes tea". Only
  // one bullet goes: "- - a" keeps "- a", and "-likes tea" is left whole because the dash has no
  // space after it.
  if (text.starts_with("- ")) text = core::trim_white_space(text.substr(2));
  std::string entry(text);
  if (add.why) entry += " \u2014 " + *add.why;
  return entry;
}

// The file a memory call was aimed at, and whether its edit was accepted. The edited text itself
// stays in the ledger that was passed in.
struct LedgerEdit {
  AgentMemoryTarget target;
  std::expected<void, domain::MemoryEditRefusal> outcome;
};

// Edits the caller's ledger in place. Adding and replacing are held to the budget; removing is not
// given one. The values the two unique edits return on success are dropped, since the plan needs
// only the ledger's text.
LedgerEdit apply_memory_call(const AgentToolCall& call, domain::MemoryLedger& ledger, std::uint64_t budget) {
  if (const auto* add = std::get_if<tool_call::MemoryAdd>(&call)) {
    return {add->target, ledger.add(memory_add_entry(*add), budget)};
  }
  if (const auto* update = std::get_if<tool_call::MemoryUpdate>(&call)) {
    auto replaced = ledger.replace_unique(update->old_text, update->new_text, budget);
    if (!replaced) return {update->target, std::unexpected(replaced.error())};
    return {update->target, {}};
  }
  // std::get throws for any other kind of call; plan_memory_mutation rules those out through
  // memory_call_target before it comes here.
  const auto& forget = std::get<tool_call::MemoryForget>(call);
  auto removed = ledger.remove_unique(forget.match);
  if (!removed) return {forget.target, std::unexpected(removed.error())};
  return {forget.target, {}};
}

bool has_read_issue(const AgentMindSnapshot& snapshot, ReadIssueCode code) {
  for (const ReadIssue& issue : snapshot.read_issues) {
    if (issue.code == code) return true;
  }
  return false;
}

// "key: value" lines whose key is one of those rewritten.
bool is_usage_line(std::string_view line, bool with_outcome) {
  // The key is trimmed and compared by case, so " last_outcome : ok" matches and "Uses: 2" does
  // not. Without a new outcome the last_outcome line is not matched, which lets the earlier one
  // survive the rewrite.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view key = core::trim_white_space(line.substr(0, colon));
  return key == "uses" || key == "last_used" || (with_outcome && key == "last_outcome");
}

// The pieces are views into `text`, which must outlive them. There is always at least one: ""
// gives one empty line and "a\n" gives "a" and "". Joining them with line feeds restores the text
// exactly, and a carriage return stays at the end of its line.
std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

persistence::AgentToolReceiptPlan PreparedMutation::receipt_plan() const {
  return {.target_kind = target_kind,
          .target_id = target_id,
          .pre_revision = pre_revision,
          .post_revision = post_revision,
          .plan_marker = plan_marker};
}

// The default branch keeps the compiler silent about a tool not listed, so a new mutating tool has
// to be added here and in input_digest by hand.
std::optional<std::string_view> mutation_tool_name(const AgentToolCall& call) {
  switch (call_tool(call)) {
    case AgentToolName::MemoryAdd:
    case AgentToolName::MemoryUpdate:
    case AgentToolName::MemoryForget:
    case AgentToolName::SkillUsed: return tool_wire_name(call_tool(call));
    default: return std::nullopt;
  }
}

// The tool's name leads, so that calls of different tools with equal texts digest differently.
// Changing a literal, the order or the number of fields changes the digest of an identical call,
// which then no longer equals the one a receipt already holds.
std::optional<std::string> input_digest(const AgentToolCall& call) {
  DigestFields fields;
  if (const auto* add = std::get_if<tool_call::MemoryAdd>(&call)) {
    return fields.add("memory_add").add(target_name(add->target)).add(add->text).add(add->why.value_or("")).hex();
  }
  if (const auto* update = std::get_if<tool_call::MemoryUpdate>(&call)) {
    return fields.add("memory_update")
        .add(target_name(update->target))
        .add(update->old_text)
        .add(update->new_text)
        .hex();
  }
  if (const auto* forget = std::get_if<tool_call::MemoryForget>(&call)) {
    return fields.add("memory_forget").add(target_name(forget->target)).add(forget->match).hex();
  }
  if (const auto* used = std::get_if<tool_call::SkillUsed>(&call)) {
    // A missing outcome is still added, as an empty field, so a skill call always digests three
    // fields.
    const std::string_view outcome = used->outcome ? skill_outcome_name(*used->outcome) : std::string_view{};
    return fields.add("skill_used").add(used->name).add(outcome).hex();
  }
  return std::nullopt;
}

AgentToolResult<std::string> mutation_result(const AgentToolCall& call) {
  const auto tool = mutation_tool_name(call);
  if (!tool) return std::unexpected(E::CapabilityUnavailable);
  core::Json document = {{"ok", true}, {"schemaVersion", 1}};
  if (const auto target = memory_call_target(call)) document["target"] = std::string(target_name(*target));
  document["tool"] = std::string(*tool);
  return bounded_json(document);
}

std::optional<AgentMemoryTarget> memory_call_target(const AgentToolCall& call) {
  if (const auto* add = std::get_if<tool_call::MemoryAdd>(&call)) return add->target;
  if (const auto* update = std::get_if<tool_call::MemoryUpdate>(&call)) return update->target;
  if (const auto* forget = std::get_if<tool_call::MemoryForget>(&call)) return forget->target;
  return std::nullopt;
}

// Depends on the content alone: an edit that leaves a normal-form file unchanged, such as adding
// an entry it already has, gives equal revisions before and after.
std::string source_revision(std::string_view text) { return core::sha256_hex(text); }

std::uint64_t memory_budget(const domain::AgentProfile& profile, AgentMemoryTarget target) {
  // The profile's budget has no say over the user file. For the other, value_or replaces only an
  // absent budget; a stored zero stays zero.
  if (target == AgentMemoryTarget::User) return domain::kUserMemoryBudget;
  return profile.memory_budget.value_or(domain::kDefaultMemoryBudget);
}

AgentToolExecutorError map_mind_error(const AgentMindError& error) {
  using K = AgentMindErrorKind;
  switch (error.kind) {
    case K::InvalidSkillId:
    case K::InvalidSkill: return E::SkillMissing;
    case K::TooLarge:
    case K::OverBudget:
    case K::TooManySkills: return E::CapacityExceeded;
    case K::Conflict: return E::RevisionConflict;
    default: return E::InternalError;
  }
}

AgentToolResult<PreparedMutation> plan_memory_mutation(const AgentToolCall& call, const AgentMindSnapshot& snapshot,
                                                       std::uint64_t budget) {
  const auto target = memory_call_target(call);
  if (!target) return std::unexpected(E::CapabilityUnavailable);
  const bool user = *target == AgentMemoryTarget::User;
  // Only the file being changed matters here: an unreadable user file does not stop a change to
  // the memory file.
  if (has_read_issue(snapshot, user ? ReadIssueCode::UserUnreadable : ReadIssueCode::MemoryUnreadable)) {
    return std::unexpected(E::RevisionConflict);
  }
  domain::MemoryLedger ledger = domain::MemoryLedger::from_text(user ? snapshot.user : snapshot.memory);
  if (LedgerEdit edit = apply_memory_call(call, ledger, budget); !edit.outcome) {
    return std::unexpected(ledger_refusal(edit.outcome.error()));
  }
  auto result = VZ_TRY(mutation_result(call));
  const std::optional<std::string>& revision = user ? snapshot.user_revision : snapshot.memory_revision;
  // Has to come before the dereferences below. Without a revision the write would have nothing to
  // compare the file with.
  if (!revision) return std::unexpected(E::RevisionConflict);
  // The text exactly as the home will store it.
  std::string text = domain::MemoryLedger::from_text(ledger.to_text()).to_text();
  // Members are initialized in declaration order, so post_revision hashes `text` before `write`
  // moves it away. Declaring `write` ahead of post_revision would hash a moved-from string.
  PreparedMutation prepared{.pre_revision = *revision,
                            .post_revision = source_revision(text),
                            .result = std::move(result),
                            .write = PlannedMemoryWrite{*target, std::move(text), *revision, budget},
                            .target_id = std::nullopt,
                            .plan_marker = std::nullopt,
                            .target_kind = std::string(target_name(*target))};
  return prepared;
}

AgentToolResult<std::string> planned_skill_id(const tool_call::SkillUsed& call, const AgentMindSnapshot& snapshot) {
  const domain::LearnedSkill* found = nullptr;
  for (const domain::LearnedSkill& skill : snapshot.skills) {
    if (skill.id != call.name) continue;
    // Two skills with the same id are refused like none at all, rather than picking one whose file
    // might not be the one meant.
    if (found != nullptr) return std::unexpected(E::SkillMissing);
    found = &skill;
  }
  if (found == nullptr) return std::unexpected(E::SkillMissing);
  return found->id;
}

AgentToolResult<PreparedMutation> plan_skill_use(const tool_call::SkillUsed& call, const AgentMindSnapshot& snapshot,
                                                 const LearnedSkillDocument& loaded, std::string timestamp) {
  auto id = VZ_TRY(planned_skill_id(call, snapshot));
  // Never null after the loop: planned_skill_id has just found exactly one skill with this id in
  // the same list.
  const domain::LearnedSkill* listed = nullptr;
  for (const domain::LearnedSkill& skill : snapshot.skills) {
    if (skill.id == id) listed = &skill;
  }
  // The use count comes from the snapshot and the text from the loaded file, so both must be of
  // one revision; otherwise the new count could be written into a text it was not read from.
  if (loaded.skill.revision != listed->revision) return std::unexpected(E::RevisionConflict);
  // The count is unsigned and would wrap to 0 at the increment below.
  if (listed->uses == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(E::CapacityExceeded);
  const std::optional<std::string_view> outcome =
      call.outcome ? std::optional<std::string_view>(skill_outcome_name(*call.outcome)) : std::nullopt;
  auto text = record_skill_use(loaded.text, listed->uses + 1, timestamp, outcome);
  if (!text) return std::unexpected(E::SkillMetadataIncomplete);
  auto result = VZ_TRY(mutation_result(AgentToolCall{call}));
  PreparedMutation prepared{.pre_revision = listed->revision,
                            .post_revision = source_revision(*text),
                            .result = std::move(result),
                            .write = PlannedSkillWrite{id, std::move(*text), listed->revision},
                            .target_id = id,
                            .plan_marker = std::move(timestamp),
                            .target_kind = "skill"};
  return prepared;
}

std::optional<std::string> record_skill_use(std::string_view text, std::uint64_t uses, std::string_view last_used,
                                            std::optional<std::string_view> outcome) {
  // `out` will hold views into these strings, so the list must be complete before the first is
  // taken. Growing it later could move the strings and leave the views dangling.
  std::vector<std::string> usage = {fmt::format("uses: {}", uses), fmt::format("last_used: {}", last_used)};
  if (outcome) usage.push_back(fmt::format("last_outcome: {}", *outcome));
  const std::vector<std::string_view> lines = split_at_line_feeds(text);
  std::vector<std::string_view> out;
  if (core::trim_white_space(lines.front()) == "---") {
    // Starts past the opening line, so a text of "---" alone counts as never closed.
    std::size_t closing = 1;
    while (closing < lines.size() && core::trim_white_space(lines[closing]) != "---") ++closing;
    if (closing == lines.size()) return std::nullopt;
    out.push_back(lines.front());
    // Old usage lines are dropped wherever they stand in the block, repeated ones too, and the new
    // ones go just before the closing line. Other lines keep their order and bytes.
    for (std::size_t i = 1; i < closing; ++i) {
      if (!is_usage_line(lines[i], outcome.has_value())) out.push_back(lines[i]);
    }
    for (const std::string& line : usage) out.push_back(line);
    for (std::size_t i = closing; i < lines.size(); ++i) out.push_back(lines[i]);
  } else {
    // Only the first line can open a block, so a "---" further down is ordinary text. An empty
    // file becomes the new block followed by a line feed.
    out.push_back("---");
    for (const std::string& line : usage) out.push_back(line);
    out.push_back("---");
    for (std::string_view line : lines) out.push_back(line);
  }
  std::string joined;
  // Line feeds go only between lines; the final empty piece of a text ending in one brings that
  // one back.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

std::string skill_use_timestamp(std::int64_t unix_ms) {
  // The formatter's range ends two hours before the year does.
  constexpr std::int64_t kLatest = 253'402'207'200'000;
  // Keeps the year at four digits and the time of day below from being negative.
  if (unix_ms < 0 || unix_ms > kLatest) unix_ms = 0;
  using namespace std::chrono;
  // For 1,700,000,000,125 the day is 19,675, which starts at 1,699,920,000,000. That leaves
  // 80,000,125 ms: 80,000 seconds, or 22:13:20, and 125 ms.
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unix_ms)));
  const year_month_day date(day);
  const std::int64_t ms_of_day = unix_ms - duration_cast<milliseconds>(day.time_since_epoch()).count();
  const std::int64_t seconds_of_day = ms_of_day / 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                seconds_of_day / 3600, seconds_of_day / 60 % 60, seconds_of_day % 60);
  if (const std::int64_t millis = ms_of_day % 1000; millis != 0) {
    // Padding first keeps the leading zeros, so 5 gives "005" and 120 gives "12". The loop stops
    // because a non-zero value has a digit other than 0.
    std::string fraction = fmt::format("{:03}", millis);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

// Reads the clock, so two calls may differ; planning a call again must reuse the stored stamp
// instead.
std::string skill_use_timestamp() {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return skill_use_timestamp(static_cast<std::int64_t>(now));
}

}  // namespace vz::agents
