/*
 * Checks the planner against texts, revisions and JSON written out by hand, together with the
 * error codes, the JSON size bound and the receipt error mapping. Snapshots are built in memory
 * with revisions hashed from their own texts, so a plan is refused only for what a test has
 * changed. Tables of cases run through one loop and print their input on failure. Successful plans
 * are compared by their exact text where the stored form matters, because a single differing byte
 * would give another post-revision.
 */
#include "agents/tools/tool_mutation_planning.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "agents/mind/agent_mind_disk.hpp"
#include "domain/agent/memory_ledger.hpp"
#include "domain/app_error.hpp"

namespace vz::agents {
namespace {

using E = AgentToolExecutorError;
using domain::MemoryTarget;

// The revision of the text left when a ledger loses its last entry. It is written out rather than
// computed, so that a change to the hash itself would show.
const std::string kEmptyRevision = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A snapshot with both files readable and revised. The revisions are taken before the texts are
// moved in; the other way round they would hash moved-from strings.
AgentMindSnapshot snapshot_with(std::string memory, std::string user = "") {
  AgentMindSnapshot snapshot;
  snapshot.memory_revision = source_revision(memory);
  snapshot.user_revision = source_revision(user);
  snapshot.memory = std::move(memory);
  snapshot.user = std::move(user);
  return snapshot;
}

template <typename T>
E error_of(const AgentToolResult<T>& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? E::InternalError : result.error();
}

const PlannedMemoryWrite& memory_write(const PreparedMutation& prepared) {
  return std::get<PlannedMemoryWrite>(prepared.write);
}

TEST(ToolMutationPlanning, MemoryAddPlansTheStoredNormalForm) {
  struct Case {
    tool_call::MemoryAdd call;
    std::string memory;
    std::vector<std::string> entries;
  };
  // In order: the bullet is dropped; a dash without a space is part of the text; the spaces go
  // before the reason is joined; an entry already present is not added twice, yet the call still
  // succeeds.
  const std::vector<Case> cases = {
      {{.text = "- likes tea", .why = std::nullopt}, "", {"likes tea"}},
      {{.text = "-likes tea", .why = std::nullopt}, "", {"-likes tea"}},
      {{.text = "-   likes tea ", .why = "asked twice"}, "", {"likes tea \u2014 asked twice"}},
      {{.text = "b", .why = std::nullopt}, "a\n\u00a7\nb", {"a", "b"}},
  };
  for (const Case& c : cases) {
    auto prepared = plan_memory_mutation(c.call, snapshot_with(c.memory), 2'200);
    ASSERT_TRUE(prepared.has_value()) << c.call.text;
    const auto& write = memory_write(*prepared);
    EXPECT_EQ(domain::MemoryLedger::from_text(write.text).entries(), c.entries) << c.call.text;
    // The text the home stores is exactly the planned one, so the planned
    // post-revision is the one the file will have.
    EXPECT_EQ(domain::MemoryLedger::from_text(write.text).to_text(), write.text);
    EXPECT_EQ(prepared->post_revision, source_revision(write.text));
    // The pre-revision covers the text as it was read, not its normal form, since it has to match
    // the file as it is before the write.
    EXPECT_EQ(prepared->pre_revision, source_revision(c.memory));
    EXPECT_EQ(write.expected_revision, prepared->pre_revision);
    EXPECT_EQ(prepared->target_kind, "memory");
    EXPECT_EQ(prepared->result, R"({"ok":true,"schemaVersion":1,"target":"memory","tool":"memory_add"})");
    EXPECT_FALSE(prepared->target_id || prepared->plan_marker);
  }
}

TEST(ToolMutationPlanning, ALoneEntryIsPlannedWithItsSeparatorAsStored) {
  // A lone multi-line entry is stored followed by a separator; planning the
  // bare joined text would give a post-revision the file never has.
  auto prepared = plan_memory_mutation(tool_call::MemoryAdd{.text = "line one\nline two", .why = std::nullopt},
                                       snapshot_with(""), 2'200);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(memory_write(*prepared).text, "line one\nline two\n\u00a7\n");
}

TEST(ToolMutationPlanning, MemoryEditsAndTheirRefusals) {
  // "tea" occurs in both entries and "green" only in the second, which gives the cases below an
  // ambiguous match and a unique one.
  const std::string two = "tea\n\u00a7\ngreen tea";
  struct Case {
    AgentToolCall call;
    std::string memory;
    std::optional<E> error;
    std::string text;
  };
  // A match may be part of an entry, but the whole entry is edited: "green" turns "green tea" into
  // "black tea", not "black tea tea". No match and two matches give the same error. Thirty
  // characters do not fit the budget of 20, while adding the existing "tea" leaves the text as it
  // was.
  const std::vector<Case> cases = {
      {tool_call::MemoryForget{.match = "only"}, "only entry\n\u00a7\n", std::nullopt, ""},
      {tool_call::MemoryForget{.match = "coffee"}, two, E::MemoryMatchRequired, ""},
      {tool_call::MemoryUpdate{.old_text = "tea", .new_text = "x"}, two, E::MemoryMatchRequired, ""},
      {tool_call::MemoryUpdate{.old_text = "green", .new_text = "black tea"}, two, std::nullopt,
       "tea\n\u00a7\nblack tea"},
      {tool_call::MemoryAdd{.text = std::string(30, 'x'), .why = std::nullopt}, "", E::CapacityExceeded, ""},
      {tool_call::MemoryAdd{.text = "tea", .why = std::nullopt}, two, std::nullopt, two},
  };
  for (const Case& c : cases) {
    auto prepared = plan_memory_mutation(c.call, snapshot_with(c.memory), 20);
    if (c.error) {
      EXPECT_EQ(error_of(prepared), *c.error) << c.memory;
      continue;
    }
    ASSERT_TRUE(prepared.has_value()) << c.memory;
    EXPECT_EQ(memory_write(*prepared).text, c.text);
  }
  // The same removal as in the first case, from a file without the trailing separator; both end as
  // an empty text.
  auto emptied = plan_memory_mutation(tool_call::MemoryForget{.match = "only"}, snapshot_with("only entry"), 20);
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->post_revision, kEmptyRevision);
}

TEST(ToolMutationPlanning, AnUnreadableOrUnrevisedFileIsAConflict) {
  AgentMindSnapshot unreadable = snapshot_with("a");
  unreadable.read_issues.push_back({.code = ReadIssueCode::UserUnreadable, .skill_id = {}, .raw_revision = {}});
  const tool_call::MemoryAdd to_user{.text = "b", .why = std::nullopt, .target = MemoryTarget::User};
  EXPECT_EQ(error_of(plan_memory_mutation(to_user, unreadable, 1'375)), E::RevisionConflict);
  // The same snapshot accepts a change to the other file, so the refusal above comes from the
  // target and not from having any read issue.
  EXPECT_TRUE(plan_memory_mutation(tool_call::MemoryAdd{.text = "b"}, unreadable, 1'375).has_value());

  // No read issue this time, only a missing revision, which reaches the later of the two conflict
  // checks.
  AgentMindSnapshot unrevised = snapshot_with("a");
  unrevised.user_revision.reset();
  EXPECT_EQ(error_of(plan_memory_mutation(to_user, unrevised, 1'375)), E::RevisionConflict);
}

TEST(ToolMutationPlanning, InputDigestCoversTheCallAsDelivered) {
  // Dereferencing is fine for this helper because memory_add always has a digest; the last line of
  // the test covers a call that has none.
  const auto add = [](std::string text, std::optional<std::string> why, MemoryTarget target) {
    return *input_digest(tool_call::MemoryAdd{.text = std::move(text), .why = std::move(why), .target = target});
  };
  const std::string base = add("tea", std::nullopt, MemoryTarget::Memory);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, add("tea", std::nullopt, MemoryTarget::Memory));
  // Same planned entry, different calls.
  EXPECT_NE(base, add("- tea", std::nullopt, MemoryTarget::Memory));
  EXPECT_NE(base, add("tea", std::nullopt, MemoryTarget::User));
  // A present empty reason digests like an absent one; the length prefixes
  // keep "ab"+"" apart from "a"+"b".
  EXPECT_EQ(base, add("tea", "", MemoryTarget::Memory));
  EXPECT_NE(add("ab", std::nullopt, MemoryTarget::Memory), add("a", "b", MemoryTarget::Memory));
  // The digest of memory_forget "memory" "x" by hand.
  std::string fields;
  // Builds the prefixes apart from the planner's own code, so a change of width, byte order or
  // field order there fails here. The three fields take 13, 6 and 1 bytes, with 8 more before
  // each: 44 in all.
  for (std::string_view field : {std::string_view("memory_forget"), std::string_view("memory"), std::string_view("x")}) {
    for (int shift = 56; shift >= 0; shift -= 8) fields.push_back(static_cast<char>((field.size() >> shift) & 0xFF));
    fields.append(field);
  }
  EXPECT_EQ(*input_digest(tool_call::MemoryForget{.match = "x"}), source_revision(fields));
  // An absent outcome is an empty field and must not digest like a named one.
  EXPECT_NE(*input_digest(tool_call::SkillUsed{.name = "a", .outcome = std::nullopt}),
            *input_digest(tool_call::SkillUsed{.name = "a", .outcome = AgentSkillOutcome::Ok}));
  EXPECT_FALSE(input_digest(tool_call::MemorySearch{.query = "x"}).has_value());
}

TEST(ToolMutationPlanning, MutationResultsAreFixedDocuments) {
  // Compared byte for byte, with the keys in sorted order, because the answer is a stored string
  // and not just equivalent JSON.
  EXPECT_EQ(*mutation_result(tool_call::MemoryAdd{.text = "x", .why = std::nullopt, .target = MemoryTarget::User}),
            R"({"ok":true,"schemaVersion":1,"target":"user","tool":"memory_add"})");
  EXPECT_EQ(*mutation_result(tool_call::SkillUsed{.name = "x"}), R"({"ok":true,"schemaVersion":1,"tool":"skill_used"})");
  EXPECT_EQ(error_of(mutation_result(tool_call::ScheduleList{})), E::CapabilityUnavailable);
}

TEST(ToolMutationPlanning, RecordSkillUseRewritesTheMetadataBlock) {
  struct Case {
    std::string text;
    std::optional<std::string_view> outcome;
    std::optional<std::string> expected;
  };
  // In order: a file without a block gets one; without an outcome the old last_outcome stays and
  // the new lines move to the end; spaces around a key and carriage returns do not hide a line,
  // though the new lines end in a bare line feed; an unclosed block is refused; padded "---" lines
  // still delimit, and a line without a colon is kept.
  const std::vector<Case> cases = {
      {"# Skill\nbody\n", std::nullopt, "---\nuses: 3\nlast_used: T\n---\n# Skill\nbody\n"},
      {"---\nname: x\nuses: 2\nlast_outcome: ok\nlast_used: old\n---\nbody", std::nullopt,
       "---\nname: x\nlast_outcome: ok\nuses: 3\nlast_used: T\n---\nbody"},
      {"---\r\nname: x\r\n last_outcome : ok\r\n---\r\nbody", "failed",
       "---\r\nname: x\r\nuses: 3\nlast_used: T\nlast_outcome: failed\n---\r\nbody"},
      {"---\nname: x\nbody", std::nullopt, std::nullopt},
      {" --- \nno colon line\n---", "ok", " --- \nno colon line\nuses: 3\nlast_used: T\nlast_outcome: ok\n---"},
  };
  for (const Case& c : cases) {
    // The count is always the 3 passed in. The "uses: 2" in the second case is discarded, not
    // incremented.
    EXPECT_EQ(record_skill_use(c.text, 3, "T", c.outcome), c.expected) << c.text;
  }
}

TEST(ToolMutationPlanning, SkillUseTimestamps) {
  // The fractions cover one, two and three digits: 500 ends as ".5", while 5 ms keeps its leading
  // zeros as ".005". The last accepted millisecond stands next to the first that falls back to the
  // epoch, and the largest integer shows that the range is checked before any date arithmetic.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {1'700'000'000'000, "2023-11-14T22:13:20Z"},
      {1'700'000'000'500, "2023-11-14T22:13:20.5Z"},
      {1'700'000'000'250, "2023-11-14T22:13:20.25Z"},
      {1'700'000'000'125, "2023-11-14T22:13:20.125Z"},
      {1'700'000'000'120, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000'005, "2023-11-14T22:13:20.005Z"},
      {253'402'207'200'000, "9999-12-30T22:00:00Z"},
      {253'402'207'200'001, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(skill_use_timestamp(ms), text) << ms;
}

TEST(ToolMutationPlanning, SkillUsePlansOnTheListedSkill) {
  AgentMindSnapshot snapshot = snapshot_with("");
  const std::string source = "---\nname: brew\nuses: 4\n---\nBrew tea.";
  // The snapshot and the loaded document share this skill, so their revisions agree until a test
  // step changes one of them.
  domain::LearnedSkill skill{.id = "brew", .name = "brew", .revision = source_revision(source), .uses = 4};
  snapshot.skills.push_back(skill);
  const LearnedSkillDocument loaded{.skill = skill, .text = source};
  const tool_call::SkillUsed call{.name = "brew", .outcome = AgentSkillOutcome::Revised};

  auto first = plan_skill_use(call, snapshot, loaded, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(first.has_value());
  const auto& write = std::get<PlannedSkillWrite>(first->write);
  // The count goes from 4 to 5, and the old line is replaced rather than joined by a second one.
  EXPECT_EQ(write.text, "---\nname: brew\nuses: 5\nlast_used: 2026-01-01T00:00:00Z\nlast_outcome: revised\n---\nBrew tea.");
  EXPECT_EQ(first->target_kind, "skill");
  EXPECT_EQ(first->target_id, "brew");
  EXPECT_EQ(first->plan_marker, "2026-01-01T00:00:00Z");
  EXPECT_EQ(first->receipt_plan().pre_revision, source_revision(source));
  // Re-planning with the stored marker gives the same change.
  auto again = plan_skill_use(call, snapshot, loaded, *first->plan_marker);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->post_revision, first->post_revision);

  // Ids are matched by case, so "Brew" does not find "brew".
  EXPECT_EQ(error_of(planned_skill_id({.name = "Brew"}, snapshot)), E::SkillMissing);
  LearnedSkillDocument changed = loaded;
  // Only the revision field differs and the text is the same, which is enough: the planner
  // compares the two revisions and does not hash the loaded text again.
  changed.skill.revision = source_revision("other");
  EXPECT_EQ(error_of(plan_skill_use(call, snapshot, changed, "T")), E::RevisionConflict);
  snapshot.skills[0].uses = std::numeric_limits<std::uint64_t>::max();
  // The document is rebuilt from the changed skill with its revision untouched, so the plan passes
  // the revision check and stops at the full counter.
  EXPECT_EQ(error_of(plan_skill_use(call, snapshot, {.skill = snapshot.skills[0], .text = source}, "T")),
            E::CapacityExceeded);
  // Takes the counter off its limit; otherwise that check would answer first and the unclosed
  // block would never be reached.
  snapshot.skills[0].uses = 1;
  EXPECT_EQ(error_of(plan_skill_use(call, snapshot, {.skill = snapshot.skills[0], .text = "---\nopen"}, "T")),
            E::SkillMetadataIncomplete);
}

TEST(AgentToolExecutorError, CodesRoundTripAndOthersAreInternal) {
  // Walks the enumerators by value from 0, so the count constant has to grow with the enum for a
  // new error to be covered here.
  for (std::size_t i = 0; i < kAgentToolExecutorErrorCount; ++i) {
    const auto error = static_cast<E>(i);
    EXPECT_EQ(from_code(code(error)), error);
    EXPECT_FALSE(message(error).empty());
  }
  // Codes are matched exactly: a capital letter, a trailing space or an empty code is as unknown
  // as a made-up one.
  for (std::string_view other : {"", "Revision_conflict", "revision_conflict ", "nope"}) {
    EXPECT_EQ(from_code(other), E::InternalError) << other;
  }
}

TEST(AgentToolExecutorError, BoundedJsonSortsKeysAndBoundsTheSize) {
  // The keys are given out of order at both levels, so the sorting of nested objects is checked
  // too.
  core::Json value = {{"b", 1}, {"a", {{"z", true}, {"c", nullptr}}}};
  EXPECT_EQ(*bounded_json(value), R"({"a":{"c":null,"z":true},"b":1})");
  // {"k":"..."} is 8 bytes around the text.
  EXPECT_TRUE(bounded_json(core::Json{{"k", std::string(23'992, 'x')}}).has_value());
  // One byte over: 8 + 23,992 is exactly 24,000 and passes, 24,001 does not.
  EXPECT_EQ(error_of(bounded_json(core::Json{{"k", std::string(23'993, 'x')}})), E::CapacityExceeded);
  // A lone 0xFF byte is not valid UTF-8; the failure comes back as an error value and not as an
  // exception.
  EXPECT_EQ(error_of(bounded_json(core::Json{{"k", std::string("\xff")}})), E::InternalError);
}

TEST(AgentToolExecutorError, ReceiptRefusalsAreKnownByTheirExactSentence) {
  using domain::AppError;
  // The first three are the recognized sentences. The next ones differ by a missing full stop, by
  // one lower-case letter and by the kind of error around an exact sentence, and each falls back
  // to InternalError. Rewording a sentence where it is raised would therefore lose its mapping
  // without a compile error.
  const std::vector<std::pair<AppError, E>> cases = {
      {AppError::invalid_request("The Agent tool receipt ledger is full."), E::CapacityExceeded},
      {AppError::invalid_request("The Agent tool idempotency key conflicts."), E::IdempotencyConflict},
      {AppError::invalid_request("The Agent tool capability does not own this thread."), E::InvalidCapability},
      {AppError::invalid_request("The Agent tool receipt ledger is full"), E::InternalError},
      {AppError::invalid_request("The agent tool idempotency key conflicts."), E::InternalError},
      {AppError::database("The Agent tool receipt ledger is full."), E::InternalError},
      {AppError::background_task(), E::InternalError},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(map_persistence_error(error), kind) << error.sentence();
}

}  // namespace
}  // namespace vz::agents
