/*
 * Runs one parsed tool call for an Agent and returns its result document or an error. A call first
 * has to match its capability and pass the context check in the store; then searches run directly,
 * schedule calls go to the runner, and memory and skill changes go through MutationFlow. Changes
 * with an idempotency key are serialized by one lock and recorded in a receipt: it is claimed
 * before the change and settled after it, so a repeated key gets the stored answer or resumes a
 * stopped call. Stored answers are checked for shape before they are handed out again.
 */
#include "agents/tools/agent_tool_executor.hpp"

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/credential_guard.hpp"
#include "agents/tools/agent_tool_text.hpp"
#include "agents/tools/tool_mutation_planning.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/agents/agent_tool_context.hpp"
#include "persistence/agents/agent_tool_receipts.hpp"
#include "persistence/history/transcript_search.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agents {

// State common to the executor and its running calls. Each call holds it through a shared_ptr, so
// a coroutine can finish after the executor itself is gone.
struct AgentToolExecutor::Shared {
  Shared(const persistence::PersistenceService& service, std::shared_ptr<AgentMindService> minds)
      : persistence(service), mind(std::move(minds)) {}

  persistence::PersistenceService persistence;
  std::shared_ptr<AgentMindService> mind;
  // One lock for the changes of all Agents served by this executor. It is mutable because calls
  // see Shared as const.
  mutable core::AsyncMutex mutation_lock;
  // Asked at each stage of a memory or skill change; when it returns false the call ends there
  // with InternalError and the receipt stays as it is at that moment.
  MutationProbe probe;
  std::shared_ptr<const AgentScheduleRunner> schedule;
};

namespace {

using E = AgentToolExecutorError;
using persistence::AgentToolReceipt;
using persistence::AgentToolReceiptIdentity;
using persistence::AgentToolReceiptState;

template <typename T>
using Task = boost::asio::awaitable<AgentToolResult<T>>;

// The whole array of kept entries stays under this many bytes, so the
// document around it always fits 24,000.
constexpr std::size_t kSearchEntriesMaxBytes = 22'976;
// Total attempts, the first one included: the loop counts 0, 1 and 2.
constexpr std::uint32_t kWriteAttempts = 3;

// A stored receipt answers only the call it was claimed for.
bool same_call(const AgentToolReceipt& receipt, const AgentToolReceiptIdentity& identity) {
  // The digest covers the arguments, so reusing a key for the same tool with other arguments is a
  // conflict, not a replay.
  return receipt.profile_id == identity.profile_id && receipt.thread_id == identity.thread_id &&
         receipt.tool_name == identity.tool_name && receipt.input_digest == identity.input_digest;
}

bool has_issue(const AgentMindSnapshot& snapshot, ReadIssueCode code) {
  for (const ReadIssue& issue : snapshot.read_issues) {
    if (issue.code == code) return true;
  }
  return false;
}

Task<AgentToolExecution> run_memory_search(const AgentToolExecutor::Shared& shared, core::Uuid agent,
                                           tool_call::MemorySearch call) {
  if (call.limit > tool_call::kMemorySearchLimit) co_return std::unexpected(E::CapabilityUnavailable);
  auto snapshot = co_await shared.mind->refresh_memory(agent);
  if (!snapshot) co_return std::unexpected(map_mind_error(snapshot.error()));
  std::vector<AgentMemoryTarget> targets = {AgentMemoryTarget::Memory, AgentMemoryTarget::User};
  if (call.target) targets = {*call.target};
  std::vector<std::string> matches;
  for (AgentMemoryTarget target : targets) {
    const bool user = target == AgentMemoryTarget::User;
    // An unreadable file must not look like a file without matches, so the search fails as a
    // whole, even if the other file could be read.
    if (has_issue(*snapshot, user ? ReadIssueCode::UserUnreadable : ReadIssueCode::MemoryUnreadable)) {
      co_return std::unexpected(E::RevisionConflict);
    }
    for (std::string& entry :
         domain::MemoryLedger::from_text(user ? snapshot->user : snapshot->memory).search(call.query)) {
      matches.push_back(std::move(entry));
    }
  }
  if (matches.size() > tool_call::kMemorySearchLimit) matches.resize(tool_call::kMemorySearchLimit);

  core::Json entries = core::Json::array();
  // Running byte count of the serialized array. With the entries ab and c it goes from 2 to 6 for
  // ["ab"], then to 10 for ["ab","c"].
  std::size_t size = 2;  // "[]"
  std::uint64_t omitted = 0;
  bool full = false;
  for (const std::string& match : matches) {
    // After the first entry that does not fit, the rest are no longer normalized and only count as
    // omitted. A shorter later match therefore never slips in past a longer one that was dropped.
    auto normalized =
        full ? std::expected<std::string, AgentToolRejection>(std::unexpect, AgentToolRejection::TextTooLong)
             : normalize_required(match, kToolLongTextChars);
    // Entries come from files, so each is normalized and checked for secrets before it goes to the
    // caller. One that fails is left out and counted, without failing the search.
    if (!normalized || guard_secret(*normalized) != GuardVerdict::Clean) {
      ++omitted;
      continue;
    }
    std::size_t literal = 0;
    try {
      // Measures the entry as JSON, with quotes and escapes, plus one byte for the comma unless it
      // is the first. Text that cannot be serialized throws here and is omitted, instead of
      // failing the whole document later.
      literal = core::Json(*normalized).dump().size() + (entries.empty() ? 0 : 1);
    } catch (const std::exception&) {
      ++omitted;
      continue;
    }
    if (size + literal > kSearchEntriesMaxBytes) {
      full = true;
      ++omitted;
      continue;
    }
    entries.push_back(std::move(*normalized));
    size += literal;
  }
  core::Json document = {{"entries", std::move(entries)}, {"schemaVersion", 1}, {"tool", "memory_search"}};
  if (omitted > 0) document["omitted"] = omitted;
  // The array takes at most 22,976 bytes, which leaves 1,024 of the 24,000 for the other members.
  auto json = bounded_json(document);
  if (!json) co_return std::unexpected(json.error());
  co_return AgentToolExecution{std::move(*json), false};
}

// Takes no lock and claims no receipt. The search is limited to the profile of the calling Agent,
// and a store failure of whatever kind becomes InternalError.
Task<AgentToolExecution> run_session_search(const AgentToolExecutor::Shared& shared, const AgentToolIntent& intent,
                                            tool_call::SessionSearch call) {
  persistence::TranscriptSearchRequest request{.supported_schema_version = 1,
                                               .request_id = intent.request_id,
                                               .profile_id = intent.agent_id,
                                               .query = std::move(call.query),
                                               .after_id = std::move(call.cursor),
                                               .limit = tool_call::kMemorySearchLimit};
  auto page = co_await persistence::search_transcripts(shared.persistence, std::move(request),
                                                       std::make_shared<std::atomic<bool>>(false));
  if (!page) co_return std::unexpected(E::InternalError);
  auto json = bounded_json(persistence::to_json(*page));
  if (!json) co_return std::unexpected(json.error());
  co_return AgentToolExecution{std::move(*json), false};
}

// One mutating call from its lock to its settled receipt.
class MutationFlow {
 public:
  // Keeps references only, so both arguments must outlive the flow. execute_call holds them in its
  // coroutine frame until run() has finished.
  MutationFlow(const AgentToolExecutor::Shared& shared, const AgentToolIntent& intent)
      : shared_(shared), intent_(intent) {}

  // Plans first, claims second, writes last. The receipt thus names the revisions before and after
  // the write before any file is touched, which is what lets a later repeat find out how far a
  // stopped call got.
  Task<AgentToolExecution> run() {
    // Held until the coroutine ends, so planning, writing and settling of one change do not
    // interleave with another change under this lock.
    auto guard = co_await shared_.mutation_lock.lock();
    if (!intent_.idempotency_key) co_return std::unexpected(E::IdempotencyConflict);
    // Has to be filled before any other step, since claiming, revising and settling all address
    // the receipt by it. The tool name is present because execute_call turns away calls without
    // one.
    identity_ = {*intent_.idempotency_key, intent_.agent_id, intent_.thread_id,
                 std::string(*mutation_tool_name(intent_.call)), *input_digest(intent_.call)};
    // A failure here is not returned yet. The key is claimed with an empty plan first, so the
    // failure can be settled on the receipt and a repeat gets the same error.
    auto prepared = co_await prepare(std::nullopt);
    const persistence::AgentToolReceiptPlan plan =
        prepared ? prepared->receipt_plan() : persistence::AgentToolReceiptPlan{};
    auto claim = co_await persistence::claim_agent_tool_receipt(shared_.persistence, identity_, plan);
    if (!claim) co_return std::unexpected(map_persistence_error(claim.error()));
    // The key was claimed before: the stored receipt decides, and the plan just made is dropped.
    if (auto* stored = std::get_if<AgentToolReceipt>(&*claim)) co_return co_await replay(std::move(*stored));
    if (!reached(MutationStage::Claimed, 0)) co_return std::unexpected(E::InternalError);
    if (!prepared) co_return co_await settle_failure(prepared.error());
    co_return co_await apply_claimed(std::move(*prepared), false);
  }

 private:
  bool reached(MutationStage stage, std::uint32_t attempt) const {
    return !shared_.probe || shared_.probe(stage, attempt);
  }

  // Separates a failed read, which is InternalError, from an Agent that has no profile, which is
  // InvalidCapability.
  Task<domain::AgentProfile> load_profile() {
    auto profile = co_await persistence::load_agent_profile(shared_.persistence, intent_.agent_id);
    if (!profile) co_return std::unexpected(E::InternalError);
    if (!*profile) co_return std::unexpected(E::InvalidCapability);
    co_return std::move(**profile);
  }

  // Computes the change against the current files without writing anything, so it can be repeated
  // after a conflict. `plan_marker` is the marker of an earlier plan, or none for a first plan.
  Task<PreparedMutation> prepare(std::optional<std::string> plan_marker) {
    auto profile = co_await load_profile();
    if (!profile) co_return std::unexpected(profile.error());
    auto snapshot = co_await shared_.mind->refresh(intent_.agent_id);
    if (!snapshot) co_return std::unexpected(map_mind_error(snapshot.error()));
    if (const auto* used = std::get_if<tool_call::SkillUsed>(&intent_.call)) {
      auto id = planned_skill_id(*used, *snapshot);
      if (!id) co_return std::unexpected(id.error());
      auto loaded = co_await shared_.mind->load_skill(intent_.agent_id, *id);
      if (!loaded) co_return std::unexpected(map_mind_error(loaded.error()));
      // A retry reuses the earlier stamp, so the recorded time of use stays that of the first plan
      // instead of moving with each attempt.
      std::string stamp = plan_marker ? std::move(*plan_marker) : skill_use_timestamp();
      co_return plan_skill_use(*used, *snapshot, *loaded, std::move(stamp));
    }
    const AgentMemoryTarget target = memory_call_target(intent_.call).value_or(AgentMemoryTarget::Memory);
    co_return plan_memory_mutation(intent_.call, *snapshot, memory_budget(*profile, target));
  }

  // One write attempt: true when written, false on a conflict or a changed
  // budget, an error kind for any other failure (settled by the caller).
  Task<bool> write(const PreparedMutation& prepared) {
    // Both kinds of write pass the revision the plan was based on. A file changed since then gives
    // a Conflict, which is reported as false so the caller plans again rather than overwriting the
    // other change.
    if (const auto* memory = std::get_if<PlannedMemoryWrite>(&prepared.write)) {
      auto profile = co_await load_profile();
      if (!profile) co_return std::unexpected(profile.error());
      // The budget may have changed since planning, and the planned text was only measured against
      // the old one. Returning false leads to a new plan with the current budget.
      if (memory_budget(*profile, memory->target) != memory->budget) co_return false;
      auto written = co_await shared_.mind->write_memory(intent_.agent_id, memory->target, memory->text,
                                                         memory->expected_revision, false, memory->budget);
      if (written) co_return true;
      if (written.error().is(AgentMindErrorKind::Conflict)) co_return false;
      co_return std::unexpected(map_mind_error(written.error()));
    }
    const auto& skill = std::get<PlannedSkillWrite>(prepared.write);
    auto written =
        co_await shared_.mind->write_skill(intent_.agent_id, skill.skill_id, skill.text, skill.expected_revision);
    if (written) co_return true;
    if (written.error().is(AgentMindErrorKind::Conflict)) co_return false;
    co_return std::unexpected(map_mind_error(written.error()));
  }

  // Expects a claimed receipt that already holds the plan of `prepared`. Each round writes once; a
  // conflict leads to a new plan, a revised receipt and another round.
  Task<AgentToolExecution> apply_claimed(PreparedMutation prepared, bool replayed) {
    for (std::uint32_t attempt = 0;; ++attempt) {
      if (!reached(MutationStage::Writing, attempt)) co_return std::unexpected(E::InternalError);
      auto written = co_await write(prepared);
      if (!written) co_return co_await settle_failure(written.error());
      if (*written) {
        // A stop here leaves the file written and the receipt pending. The next call with the key
        // then finds the recorded post revision and settles without writing again.
        if (!reached(MutationStage::Written, attempt)) co_return std::unexpected(E::InternalError);
        co_return co_await settle_success(prepared.result, replayed);
      }
      // On the third attempt 2 + 1 equals 3, so the conflict becomes the final answer of this key.
      if (attempt + 1 == kWriteAttempts) co_return co_await settle_failure(E::RevisionConflict);
      // The new plan starts from the file as it is now. Its receipt must be revised before the
      // next write; otherwise the stored post revision would not match what that write produces.
      auto next = co_await prepare(prepared.plan_marker);
      if (!next) co_return std::unexpected(next.error());  // the receipt stays pending
      const bool revised = co_await revise(next->receipt_plan());
      if (!revised) co_return std::unexpected(E::InternalError);
      prepared = std::move(*next);
    }
  }

  // True only if the store both succeeded and reports the plan as revised; callers stop before
  // writing on false.
  boost::asio::awaitable<bool> revise(persistence::AgentToolReceiptPlan plan) {
    auto revised =
        co_await persistence::revise_agent_tool_receipt_plan(shared_.persistence, identity_, std::move(plan));
    co_return revised&&* revised;
  }

  // Settles first and answers second, so the caller does not see success for a receipt that is
  // still pending. The fresh result passes the same shape check as a replayed one.
  Task<AgentToolExecution> settle_success(std::string result, bool replayed) {
    auto settled = co_await persistence::settle_agent_tool_receipt_success(shared_.persistence, identity_, result);
    if (!settled || !*settled) co_return std::unexpected(E::InternalError);
    co_return persisted_result(std::move(result), replayed);
  }

  // Stores the stable code, then returns the error itself. If the receipt cannot be settled the
  // caller gets InternalError instead, because a repeat would not find the original failure.
  Task<AgentToolExecution> settle_failure(AgentToolExecutorError error) {
    auto settled = co_await persistence::settle_agent_tool_receipt_failure(shared_.persistence, identity_,
                                                                           std::string(code(error)));
    if (!settled || !*settled) co_return std::unexpected(E::InternalError);
    co_return std::unexpected(error);
  }

  // Answers from a receipt that already existed. Settled ones return their stored outcome without
  // touching a file; pending ones continue from what their plan says.
  Task<AgentToolExecution> replay(AgentToolReceipt receipt) {
    if (!same_call(receipt, identity_)) co_return std::unexpected(E::IdempotencyConflict);
    if (receipt.state == AgentToolReceiptState::Failed) {
      co_return std::unexpected(from_code(receipt.error_code.value_or("")));
    }
    if (receipt.state == AgentToolReceiptState::Succeeded) co_return persisted_result(receipt.result_json, true);
    // Without a target the earlier call stopped after claiming with a failed preparation, so it
    // wrote nothing. Preparation is tried again, and its plan is recorded before the write.
    if (!receipt.plan.target_kind) {
      auto prepared = co_await prepare(receipt.plan.plan_marker);
      if (!prepared) co_return co_await settle_failure(prepared.error());
      const bool revised = co_await revise(prepared->receipt_plan());
      if (!revised) co_return std::unexpected(E::InternalError);
      co_return co_await apply_claimed(std::move(*prepared), true);
    }
    co_return co_await resume_pending(std::move(receipt));
  }

  // A pending receipt with a recorded plan: the target's revision tells
  // whether the write already happened.
  Task<AgentToolExecution> resume_pending(AgentToolReceipt receipt) {
    // Compares the file with the two recorded revisions. With pre r1 and post r2, a file at r2 was
    // already written and is only settled, one at r1 still needs the write, and one at r3 was
    // changed by something else and ends as a conflict.
    auto snapshot = co_await shared_.mind->refresh(intent_.agent_id);
    if (!snapshot) co_return std::unexpected(map_mind_error(snapshot.error()));
    auto current = current_revision(*snapshot, receipt.plan);
    if (!current) co_return std::unexpected(current.error());
    if (*current == receipt.plan.post_revision) {
      // The answer is rebuilt from the call alone, so it does not depend on the stopped run having
      // stored one.
      auto result = mutation_result(intent_.call);
      if (!result) co_return std::unexpected(result.error());
      co_return co_await settle_success(std::move(*result), true);
    }
    if (*current != receipt.plan.pre_revision) co_return co_await settle_failure(E::RevisionConflict);
    // An error here leaves the receipt pending, so another repeat can still resume it.
    auto prepared = co_await prepare(receipt.plan.plan_marker);
    if (!prepared) co_return std::unexpected(prepared.error());
    // A plan made now may differ from the recorded one (a changed budget);
    // the receipt must name the revision this write will produce, or a stop
    // after it would later read as someone else's change.
    if (prepared->receipt_plan() != receipt.plan) {
      const bool revised = co_await revise(prepared->receipt_plan());
      if (!revised) co_return std::unexpected(E::InternalError);
    }
    co_return co_await apply_claimed(std::move(*prepared), true);
  }

  // An empty optional means the target has no revision, as for a skill missing from the snapshot,
  // and is compared with the plan like a value. A plan that names no usable target is an error
  // instead.
  static AgentToolResult<std::optional<std::string>> current_revision(const AgentMindSnapshot& snapshot,
                                                                      const persistence::AgentToolReceiptPlan& plan) {
    if (plan.target_kind == "memory") return snapshot.memory_revision;
    if (plan.target_kind == "user") return snapshot.user_revision;
    if (plan.target_kind != "skill" || !plan.target_id) return std::unexpected(E::InternalError);
    for (const domain::LearnedSkill& skill : snapshot.skills) {
      if (skill.id == *plan.target_id) return std::optional<std::string>(skill.revision);
    }
    return std::optional<std::string>();
  }

  const AgentToolExecutor::Shared& shared_;
  const AgentToolIntent& intent_;
  AgentToolReceiptIdentity identity_;
};

bool is_schedule_call(const AgentToolCall& call) { return call_tool(call) == AgentToolName::Schedule; }

// What a schedule call asked for, for its receipt: the same call gives the
// same digest.
std::string schedule_input_digest(const AgentToolCall& call) {
  // Id and name go under different members, so a routine whose name looks like an id does not
  // share a digest with that id.
  const auto target = [](const tool_call::AgentScheduleTarget& routine) {
    if (const auto* id = std::get_if<core::Uuid>(&routine)) return core::Json{{"id", id->to_string()}};
    return core::Json{{"name", std::get<std::string>(routine)}};
  };
  core::Json fields = core::Json::object();
  if (const auto* create = std::get_if<tool_call::ScheduleCreate>(&call)) {
    fields = {{"action", "create"}, {"name", create->name}, {"prompt", create->prompt}};
    if (const auto* every = std::get_if<tool_call::Every>(&create->cadence)) fields["every"] = every->every;
    if (const auto* at = std::get_if<tool_call::At>(&create->cadence)) {
      fields["at"] = at->at;
      // Absent weekdays are written as null, so the member is present in each "at" cadence and a
      // missing value differs from a given text.
      fields["weekdays"] = at->weekdays ? core::Json(*at->weekdays) : core::Json();
    }
    if (const auto* cron = std::get_if<tool_call::Cron>(&create->cadence)) fields["cron"] = cron->cron;
  } else if (const auto* toggle = std::get_if<tool_call::ScheduleSetEnabled>(&call)) {
    // Pause and resume are the same variant form and differ only in the flag, so the action text
    // keeps their digests apart.
    fields = {{"action", toggle->enabled ? "resume" : "pause"}, {"routine", target(toggle->routine)}};
  } else if (const auto* remove = std::get_if<tool_call::ScheduleRemove>(&call)) {
    fields = {{"action", "remove"}, {"routine", target(remove->routine)}};
  } else if (const auto* run = std::get_if<tool_call::ScheduleRun>(&call)) {
    fields = {{"action", "run"}, {"routine", target(run->routine)}};
  } else {
    fields = {{"action", "list"}};
  }
  // The digest is stored in receipts. Changing a member or its spelling above makes a repeat of an
  // older key count as a different call and end in IdempotencyConflict.
  return core::sha256_hex(std::string_view(fields.dump()));
}

// The answer of a schedule call as its result document.
AgentToolResult<std::string> schedule_document(const std::expected<core::Json, domain::CommandError>& answer) {
  // A refusal by the runner is also a result, with ok false and an error object. The members must
  // match the two schedule records that persisted_result reads, or a stored answer could not be
  // replayed.
  core::Json document = {{"schemaVersion", 1}, {"tool", "schedule"}};
  if (answer) {
    document["ok"] = true;
    document["routines"] = *answer;
  } else {
    document["ok"] = false;
    document["error"] = {{"code", std::string(answer.error().code)}, {"message", std::string(answer.error().message)}};
  }
  return bounded_json(document);
}

Task<AgentToolExecution> run_schedule_call(const AgentToolExecutor::Shared& shared, const AgentToolIntent& intent) {
  // The runner is optional; until one is set, schedule calls are unavailable, listings included.
  if (!shared.schedule) co_return std::unexpected(E::CapabilityUnavailable);
  if (call_only_reads(intent.call) || !intent.idempotency_key) {
    // A listing changes nothing and keeps no receipt; a change without a key
    // is refused by the routine service itself.
    auto answering = shared.schedule->run_schedule_call(intent.agent_id, intent.call, std::nullopt);
    auto answer = co_await std::move(answering);
    auto document = schedule_document(answer);
    if (!document) co_return std::unexpected(document.error());
    co_return AgentToolExecution{std::move(*document), false};
  }
  // Under the one mutation lock, so a repeat of the key that arrives while
  // the first call runs waits for its receipt instead of running beside it.
  auto locking = shared.mutation_lock.lock();
  auto guard = co_await std::move(locking);
  const AgentToolReceiptIdentity identity{*intent.idempotency_key, intent.agent_id, intent.thread_id, "schedule",
                                          schedule_input_digest(intent.call)};
  // Claimed with an empty plan, as no file revision is tracked for routines. A pending receipt
  // therefore cannot tell whether the change was applied, and the call is run again.
  auto claiming = persistence::claim_agent_tool_receipt(shared.persistence, identity, {});
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(map_persistence_error(claim.error()));
  // When the claim holds no receipt the key is new, and the code goes straight on to the runner.
  if (const auto* receipt = std::get_if<AgentToolReceipt>(&*claim)) {
    if (!same_call(*receipt, identity)) co_return std::unexpected(E::IdempotencyConflict);
    if (receipt->state == AgentToolReceiptState::Succeeded) co_return persisted_result(receipt->result_json, true);
    if (receipt->state == AgentToolReceiptState::Failed) {
      co_return std::unexpected(from_code(receipt->error_code.value_or("")));
    }
    // Pending: a call that stopped half-way runs again under the routine
    // lock; the routine service's compare-and-swap keeps it from applying a
    // change twice.
  }
  // The key is the call's receipt: a create makes it the routine's id.
  auto answering = shared.schedule->run_schedule_call(intent.agent_id, intent.call, intent.idempotency_key);
  auto answer = co_await std::move(answering);
  auto document = schedule_document(answer);
  // The runner has already answered at this point. Settling the failure makes a repeat return the
  // same error instead of running the call again.
  if (!document) {
    auto failing = persistence::settle_agent_tool_receipt_failure(shared.persistence, identity,
                                                                  std::string(code(document.error())));
    auto failed = co_await std::move(failing);
    if (!failed || !*failed) co_return std::unexpected(E::InternalError);
    co_return std::unexpected(document.error());
  }
  auto settling = persistence::settle_agent_tool_receipt_success(shared.persistence, identity, *document);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(map_persistence_error(settled.error()));
  if (!*settled) co_return std::unexpected(E::InternalError);
  co_return AgentToolExecution{std::move(*document), false};
}

// The arguments are taken by value so that the coroutine frame owns them; the references handed to
// the flows below stay valid across each suspension.
Task<AgentToolExecution> execute_call(std::shared_ptr<const AgentToolExecutor::Shared> shared, AgentToolIntent intent,
                                      AgentToolCapability capability) {
  // Compares the intent with the capability before the store is asked, so a mismatched call costs
  // no query.
  if (intent.capability_id != capability.capability_id || intent.agent_id != capability.agent_id ||
      intent.thread_id != capability.thread_id || intent.schema_version != kAgentToolSchemaVersion) {
    co_return std::unexpected(E::InvalidCapability);
  }
  auto owned =
      co_await persistence::validate_agent_tool_context(shared->persistence, capability.agent_id, capability.thread_id);
  if (!owned) co_return std::unexpected(E::InternalError);
  if (!*owned) co_return std::unexpected(E::InvalidCapability);
  // Searches branch off before the lock, so they do not wait for a running change.
  if (auto* search = std::get_if<tool_call::MemorySearch>(&intent.call)) {
    co_return co_await run_memory_search(*shared, intent.agent_id, std::move(*search));
  }
  if (auto* search = std::get_if<tool_call::SessionSearch>(&intent.call)) {
    co_return co_await run_session_search(*shared, intent, std::move(*search));
  }
  if (is_schedule_call(intent.call)) {
    auto scheduling = run_schedule_call(*shared, intent);
    co_return co_await std::move(scheduling);
  }
  // Calls with no mutation name end here, which is why MutationFlow::run can dereference the name
  // without checking it.
  if (!mutation_tool_name(intent.call)) co_return std::unexpected(E::CapabilityUnavailable);
  MutationFlow flow(*shared, intent);
  co_return co_await flow.run();
}

}  // namespace

AgentToolExecutor::AgentToolExecutor(const persistence::PersistenceService& persistence,
                                     std::shared_ptr<AgentMindService> mind)
    : shared_(std::make_shared<Shared>(persistence, std::move(mind))) {}

// Not a coroutine itself: it passes a copy of the shared pointer into the one it returns, so the
// awaitable does not depend on the executor's lifetime.
boost::asio::awaitable<AgentToolResult<AgentToolExecution>> AgentToolExecutor::execute(
    AgentToolIntent intent, AgentToolCapability capability) const {
  return execute_call(shared_, std::move(intent), capability);
}

void AgentToolExecutor::set_mutation_probe(MutationProbe probe) { shared_->probe = std::move(probe); }

// Takes no lock, like the probe setter above, so both have to be called before calls run at the
// same time.
void AgentToolExecutor::set_schedule_runner(std::shared_ptr<const AgentScheduleRunner> runner) {
  shared_->schedule = std::move(runner);
}

namespace {

namespace codec = core::codec;

// A stored tool result: the members every result has, then the ones its
// tool's answer has, and no others.
struct ResultHead {
  std::int64_t schema_version = 0;
  bool ok = false;
  std::string tool;
};
// Ignores other members because it is read first, only to learn the tool and the ok flag that
// select the full record. The schema version must be exactly 1.
constexpr auto kResultHead = codec::record<ResultHead>(
    "struct ResultHead", {.unknown = core::UnknownMembers::Ignore},
    codec::field("schemaVersion", &ResultHead::schema_version, codec::integer<std::int64_t>(1, 1)),
    codec::field("ok", &ResultHead::ok), codec::field("tool", &ResultHead::tool));

// A value of one JSON kind, kept as it is.
constexpr auto json_of(core::Json::value_t kind, std::string_view expected) {
  // Checks only the outer kind and leaves the content alone. `expected` is captured as a view, so
  // it must point to text that outlives the codec, such as a literal.
  return codec::custom<core::Json>(
      [kind, expected](const core::Json& value, const std::string& path) -> std::expected<core::Json, core::JsonError> {
        if (value.type() != kind)
          return std::unexpected(core::JsonError{path, core::invalid_type_message(value, expected)});
        return value;
      },
      [](const core::Json& value) { return value; });
}

struct MemoryResult {
  ResultHead head;
  std::string target;
};
struct SkillResult {
  ResultHead head;
};
// Serves both schedule answers: `answer` holds the routines array or the error object, depending
// on which record reads it.
struct ScheduleResult {
  ResultHead head;
  core::Json answer;
};
constexpr auto kMemoryResult =
    codec::record<MemoryResult>("struct MemoryResult", codec::flattened(&MemoryResult::head, kResultHead),
                                codec::field("target", &MemoryResult::target));
constexpr auto kSkillResult =
    codec::record<SkillResult>("struct SkillResult", codec::flattened(&SkillResult::head, kResultHead));
constexpr auto kScheduledResult = codec::record<ScheduleResult>(
    "struct ScheduledResult", codec::flattened(&ScheduleResult::head, kResultHead),
    codec::field("routines", &ScheduleResult::answer, json_of(core::Json::value_t::array, "an array")));
constexpr auto kRefusedScheduleResult = codec::record<ScheduleResult>(
    "struct RefusedScheduleResult", codec::flattened(&ScheduleResult::head, kResultHead),
    codec::field("error", &ScheduleResult::answer, json_of(core::Json::value_t::object, "an object")));

// Whether `document` has exactly the members of the answer `head` names.
bool shaped(const core::Json& document, const ResultHead& head) {
  // Covers only tools whose answers are kept in receipts. The searches are absent because their
  // results never pass through here, so a stored document naming one is rejected.
  const std::string& name = head.tool;
  if (name == "memory_add" || name == "memory_update" || name == "memory_forget") {
    const auto read = kMemoryResult.read(document);
    return read && (read->target == "memory" || read->target == "user");
  }
  if (name == "skill_used") return kSkillResult.read(document).has_value();
  if (name == "schedule") {
    // The ok flag picks the record, so a document with ok true and an "error" member instead of
    // "routines" does not pass.
    return (head.ok ? kScheduledResult.read(document) : kRefusedScheduleResult.read(document)).has_value();
  }
  return false;
}

}  // namespace

// The single gate for answers from receipts. Each failed check gives UnsafePersistedResult, and
// the accepted text is returned as stored, not serialized again, so a replay is byte for byte the
// first answer.
AgentToolResult<AgentToolExecution> persisted_result(const std::optional<std::string>& text, bool replayed) {
  // Absent text and text above 24,000 bytes are refused before the parser sees them.
  if (!text || text->size() > kToolResultMaxBytes) return std::unexpected(E::UnsafePersistedResult);
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(E::UnsafePersistedResult);
  const auto head = kResultHead.read(*parsed);
  if (!head) return std::unexpected(E::UnsafePersistedResult);
  // Only the schedule tool answers a refusal as a result.
  if (!head->ok && head->tool != "schedule") return std::unexpected(E::UnsafePersistedResult);
  if (!shaped(*parsed, *head)) return std::unexpected(E::UnsafePersistedResult);
  return AgentToolExecution{*text, replayed};
}

}  // namespace vz::agents
