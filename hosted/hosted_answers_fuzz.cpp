// libFuzzer target for the answers of the hosted service's calls made with
// the user's token (cmake --preset fuzz; scripts/fuzz runs it): the work
// lookup, Auto's next decision, the persona prompt and call review, and the
// persona's shared answer rules. The first byte picks the status and the
// content class, the second Auto's mode; the rest is the body. Besides not
// crashing, the promises checked are: only a 2xx answer gives a value, and
// a work answer is for the lookup asked, a match naming one of its
// candidates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hosted/autopilot_request.hpp"
#include "hosted/call_review_request.hpp"
#include "hosted/tavren_prompt.hpp"
#include "hosted/voice_answers.hpp"
#include "hosted/work_resolution.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace account = vz::account;
namespace hosted = vz::hosted;

namespace {

using Fetched = std::expected<account::FinishedResponse, account::ResponseFailure>;

hosted::WorkResolutionRequest lookup() {
  return hosted::WorkResolutionRequest{.schema_version = 1,
                                       .operation_id = "op-1",
                                       .snapshot_id = "snap-1",
                                       .query = "the login bug",
                                       .candidates = {{"a", "Fix the login bug"}, {"b", "Write the release notes"}},
                                       .truncated = false};
}

bool offered(const hosted::WorkResolutionRequest& request, const std::string& id) {
  for (const auto& candidate : request.candidates) {
    if (candidate.id == id) return true;
  }
  return false;
}

void read_work(const Fetched& fetched, bool success) {
  const hosted::WorkResolutionRequest request = lookup();
  auto found = hosted::work_resolution_outcome(fetched, request);
  fuzz_check(!found || success);
  if (found && found->status == hosted::WorkStatus::Match) {
    fuzz_check(found->candidate_id && offered(request, *found->candidate_id));
  }
  if (found) fuzz_check(found->operation_id == request.operation_id && found->snapshot_id == request.snapshot_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t statuses[] = {200, 201, 204, 400, 401, 402, 429, 503};
  const account::ContentClass classes[] = {account::ContentClass::Json, account::ContentClass::ProblemJson,
                                           account::ContentClass::Other, account::ContentClass::Json};
  const account::FinishedResponse answer{.status = statuses[data[0] % 8],
                                         .content_class = classes[(data[0] >> 3) % 4],
                                         .body = std::string(reinterpret_cast<const char*>(data + 2), size - 2)};
  const bool success = answer.status / 100 == 2;
  const Fetched fetched = answer;
  const auto mode = static_cast<hosted::AutopilotMode>(data[1] % 5);

  read_work(fetched, success);
  auto decision = hosted::autopilot_outcome(fetched, mode);
  fuzz_check(!decision || success);
  auto prompt = hosted::tavren_prompt_outcome(fetched);
  fuzz_check(!prompt || success);
  auto review = hosted::tavren_reflection_outcome(fetched);
  fuzz_check(!review || success);
  auto object = hosted::voice_answer_object(fetched);
  fuzz_check(!object || success);
  if (!success) (void)hosted::voice_status_error(answer.status, &answer);
  return 0;
}
