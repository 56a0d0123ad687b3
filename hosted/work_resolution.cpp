/*
 * Writes a lookup's JSON body and turns the service's answer into either a decision that fits the
 * request or one of three errors. The codec tables at the top drive both directions. An answer
 * passes through its HTTP status, its JSON object, its schema version, the decoding and the match
 * against the request, and the first step that fails picks the error. Alternatives are filtered
 * last, so a bad one never costs the decision. Nothing here holds state between calls.
 */
#include "hosted/work_resolution.hpp"

#include <algorithm>
#include <cmath>

#include "account/hosted_service/hosted_json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;

// Names are matched exactly: "MATCH" does not decode, which makes the whole decision invalid.
constexpr std::pair<WorkStatus, std::string_view> kWorkStatusNames[] = {
    {WorkStatus::None, "none"},
    {WorkStatus::Match, "match"},
    {WorkStatus::Ambiguous, "ambiguous"},
    {WorkStatus::Unavailable, "unavailable"},
};
constexpr auto kWorkStatus = codec::enumeration(kWorkStatusNames);

constexpr auto kWorkCandidate =
    codec::record<WorkResolutionCandidate>("WorkResolutionCandidate", codec::field("id", &WorkResolutionCandidate::id),
                                           codec::field("description", &WorkResolutionCandidate::description));

// The order of the fields is the order of the keys in the body sent, so moving one changes the
// bytes on the wire.
constexpr auto kWorkRequest = codec::record<WorkResolutionRequest>(
    "WorkResolutionRequest", codec::field("schema_version", &WorkResolutionRequest::schema_version),
    codec::field("operation_id", &WorkResolutionRequest::operation_id),
    codec::field("snapshot_id", &WorkResolutionRequest::snapshot_id),
    codec::field("query", &WorkResolutionRequest::query),
    codec::field("candidates", &WorkResolutionRequest::candidates, codec::array_of(codec::nested(kWorkCandidate))),
    codec::field("truncated", &WorkResolutionRequest::truncated));

// Reading cannot fail: a value of the wrong type becomes an empty list and items that are not
// strings are dropped. A plain string-array codec would refuse the whole decision for the sake of
// optional hints.
constexpr auto kAlternatives = codec::custom<std::vector<std::string>>(
    [](const core::Json& value, const std::string&) -> std::expected<std::vector<std::string>, core::JsonError> {
      return lenient_work_ids(value);
    },
    [](const std::vector<std::string>& ids) { return core::Json(ids); });

// Keys this version does not know are skipped, so an answer with an additional member still
// decodes.
constexpr codec::Policy kWorkDecisionPolicy{.unknown = core::UnknownMembers::Ignore};
constexpr auto kWorkResponse = codec::record<WorkResolutionResponse>(
    "WorkResolutionResponse", kWorkDecisionPolicy,
    codec::field("schema_version", &WorkResolutionResponse::schema_version),
    codec::field("operation_id", &WorkResolutionResponse::operation_id),
    codec::field("snapshot_id", &WorkResolutionResponse::snapshot_id),
    codec::field("status", &WorkResolutionResponse::status, kWorkStatus),
    codec::field("candidate_id", &WorkResolutionResponse::candidate_id),
    codec::field("confidence", &WorkResolutionResponse::confidence),
    codec::field("model", &WorkResolutionResponse::model),
    codec::field("alternatives", &WorkResolutionResponse::alternatives, kAlternatives).defaulted());

// Not blank and at most `max` Unicode scalar values.
bool bounded_text(std::string_view text, std::size_t max) {
  // The limit counts scalar values, not bytes: 800 two-byte letters take 1600 bytes and still fit
  // a limit of 800.
  return !core::trim_white_space(text).empty() && core::scalar_count(text) <= max;
}

bool offered(const WorkResolutionRequest& request, std::string_view id) {
  return std::ranges::any_of(request.candidates, [id](const auto& candidate) { return candidate.id == id; });
}

// Compares every pair. validate calls it last, once the count is known to be at most 32, so it
// makes no more than 496 comparisons.
bool distinct_ids(const std::vector<WorkResolutionCandidate>& candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if (candidates[i].id == candidates[j].id) return false;
    }
  }
  return true;
}

using WorkFailure = std::unexpected<WorkResolutionError>;

}  // namespace

VZ_DESCRIBE(kWorkCandidate)
VZ_DESCRIBE(kWorkRequest)
VZ_DESCRIBE(kWorkResponse)

bool WorkResolutionRequest::validate() const {
  // The check for an empty list is needed because all_of holds for an empty range.
  const bool candidates_fit = !candidates.empty() && candidates.size() <= kMaxWorkCandidates &&
                              std::ranges::all_of(candidates, [](const WorkResolutionCandidate& candidate) {
                                return bounded_text(candidate.id, kMaxWorkIdCharacters) &&
                                       bounded_text(candidate.description, kMaxWorkDescriptionCharacters);
                              });
  return schema_version == 1 && bounded_text(operation_id, kMaxWorkIdCharacters) &&
         bounded_text(snapshot_id, kMaxWorkIdCharacters) && bounded_text(query, kMaxWorkQueryCharacters) &&
         candidates_fit && distinct_ids(candidates);
}

// Checks the decision against the request that was sent, not just by itself. Alternatives are not
// looked at, since normalized_for filters them afterwards.
bool WorkResolutionResponse::valid_for(const WorkResolutionRequest& request) const {
  if (schema_version != 1 || operation_id != request.operation_id || snapshot_id != request.snapshot_id) return false;
  // An absent confidence passes; one that is present must be finite, and both 0 and 1 are allowed.
  if (confidence && !(std::isfinite(*confidence) && *confidence >= 0.0 && *confidence <= 1.0)) return false;
  if (model && !bounded_text(*model, kMaxWorkIdCharacters)) return false;
  // A candidate goes with Match and with no other status, so callers may read candidate_id exactly
  // when the status is Match. An ambiguous decision that names one is refused.
  if (status == WorkStatus::Match) return candidate_id && offered(request, *candidate_id);
  return !candidate_id;
}

WorkResolutionResponse WorkResolutionResponse::normalized_for(const WorkResolutionRequest& request) && {
  std::vector<std::string> kept;
  if (status == WorkStatus::Ambiguous) {
    for (auto& id : alternatives) {
      if (kept.size() == kMaxWorkAlternatives) break;
      // The id is moved only after both lookups have read it. The emptied strings stay in the old
      // list, which is replaced below; for any status but Ambiguous that leaves no alternatives.
      if (offered(request, id) && std::ranges::find(kept, id) == kept.end()) kept.push_back(std::move(id));
    }
  }
  alternatives = std::move(kept);
  return std::move(*this);
}

std::vector<std::string> lenient_work_ids(const core::Json& value) {
  std::vector<std::string> ids;
  if (!value.is_array()) return ids;
  for (const auto& item : value) {
    if (item.is_string()) ids.push_back(item.get<std::string>());
  }
  return ids;
}

namespace {

// The answer's schema, read before the decision: another schema is no
// decision of this version's to judge.
struct WorkSchema {
  std::int64_t version = 0;
};
// The range 1 to 1 admits a single version. Unknown members must be ignored here, because the
// decision's other keys are all unknown to this record.
constexpr auto kWorkSchema =
    codec::record<WorkSchema>("WorkSchema", {.unknown = core::UnknownMembers::Ignore},
                              codec::field("schema_version", &WorkSchema::version, codec::integer<std::int64_t>(1, 1)));

}  // namespace

// Does not call validate, so the request's bounds have to be checked before its body is built.
core::SecretText work_resolution_body(const WorkResolutionRequest& request) {
  return core::SecretText(core::write_json(kWorkRequest.write(request)));
}

std::expected<WorkResolutionResponse, WorkResolutionError> work_resolution_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched, const WorkResolutionRequest& request) {
  // A failed fetch can still carry a status, so a 401 whose body could not be read is reported as
  // Unauthorized all the same.
  const std::optional<std::uint16_t> status = fetched ? std::optional(fetched->status) : fetched.error().status;
  if (status == 401) return WorkFailure(WorkResolutionError::Unauthorized);
  // The last test catches a success status whose response still failed, such as a 200 with a body
  // that breaks off.
  if (!status || !account::success_status(*status) || !fetched) return WorkFailure(WorkResolutionError::Unavailable);
  auto object = account::answer_object(*fetched);
  if (!object) return WorkFailure(WorkResolutionError::Unavailable);
  // This has to come before the full decoding: an answer of version 2 ends as Unavailable, where
  // the checks below would call it InvalidDecision.
  if (!kWorkSchema.read(object->value)) return WorkFailure(WorkResolutionError::Unavailable);
  auto decision = kWorkResponse.read(object->value, "$");
  if (!decision || !decision->valid_for(request)) return WorkFailure(WorkResolutionError::InvalidDecision);
  return std::move(*decision).normalized_for(request);
}

}  // namespace vz::hosted
