#pragma once

// Which piece of work the builder means, as the hosted service decides it at
// POST "/voice/tavren/resolve-work" (2 s for the whole exchange).
//
// The request (snake_case, every key required, unknown keys refused) is
// also the body sent, compact, in this order:
//   schema_version 1; operation_id, snapshot_id (not blank, at most 128
//   characters); query (not blank, at most 500); candidates (1 to 32
//   {id: not blank, at most 128; description: not blank, at most 800}, no
//   two with the same id, compared byte for byte); truncated.
// Characters are Unicode scalar values; blank is nothing left once Unicode
// white space is trimmed.
//
// The decision {schema_version, operation_id, snapshot_id, status,
// candidate_id?, confidence?, model?, alternatives?} (other keys ignored)
// is trusted only for the very request sent: the same operation and
// snapshot, a status of "none", "match", "ambiguous" or "unavailable", a
// candidate id exactly for "match" and one the request offered, a
// confidence from 0 to 1, a model not blank and at most 128 characters.
// A decision that breaks a rule is refused whole; only its alternatives
// are filtered (offered ids, first occurrence, at most 3, and only for
// "ambiguous"). The window gets all eight keys, absent ones null.
//
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "account/hosted_service/auth_api.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::hosted {

inline constexpr std::size_t kMaxWorkIdCharacters = 128;
inline constexpr std::size_t kMaxWorkQueryCharacters = 500;
inline constexpr std::size_t kMaxWorkDescriptionCharacters = 800;
inline constexpr std::size_t kMaxWorkCandidates = 32;
inline constexpr std::size_t kMaxWorkAlternatives = 3;

struct WorkResolutionCandidate {
  std::string id;
  std::string description;

  friend bool operator==(const WorkResolutionCandidate&, const WorkResolutionCandidate&) = default;
};
VZ_DESCRIBED(WorkResolutionCandidate);

struct WorkResolutionRequest {
  std::uint8_t schema_version = 0;
  std::string operation_id;
  std::string snapshot_id;
  std::string query;
  std::vector<WorkResolutionCandidate> candidates;
  bool truncated = false;

  bool validate() const;

  friend bool operator==(const WorkResolutionRequest&, const WorkResolutionRequest&) = default;
};
VZ_DESCRIBED(WorkResolutionRequest);

enum class WorkStatus : std::uint8_t { None, Match, Ambiguous, Unavailable };

struct WorkResolutionResponse {
  std::uint8_t schema_version = 0;
  std::string operation_id;
  std::string snapshot_id;
  WorkStatus status = WorkStatus::None;
  std::optional<std::string> candidate_id;
  std::optional<double> confidence;
  std::optional<std::string> model;
  std::vector<std::string> alternatives;

  bool valid_for(const WorkResolutionRequest& request) const;
  // The decision with its alternatives filtered; all else unchanged.
  WorkResolutionResponse normalized_for(const WorkResolutionRequest& request) &&;

  friend bool operator==(const WorkResolutionResponse&, const WorkResolutionResponse&) = default;
};
VZ_DESCRIBED(WorkResolutionResponse);

// The string items of an array, in order, others skipped; empty for any
// value that is not an array. Never fails.
std::vector<std::string> lenient_work_ids(const core::Json& value);

enum class WorkResolutionError : std::uint8_t {
  Unauthorized,     // 401
  Unavailable,      // no token, not sent or read, any other status, a 2xx that is not a version 1 document
  InvalidDecision,  // an invalid request, or a decision that does not decode or does not fit the request
};

core::SecretText work_resolution_body(const WorkResolutionRequest& request);

// What a lookup for `request` ended with.
std::expected<WorkResolutionResponse, WorkResolutionError> work_resolution_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched, const WorkResolutionRequest& request);

}  // namespace vz::hosted
