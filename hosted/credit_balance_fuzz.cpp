// libFuzzer target for the hosted service's credit balance answer (cmake
// --preset fuzz; scripts/fuzz runs it). The first byte picks the status
// and the content class; the rest is the body. Besides not crashing, the
// promise checked is: only a 2xx answer gives a balance.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "hosted/credit_balance.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint16_t statuses[] = {200, 204, 401, 500};
  const vz::account::ContentClass classes[] = {vz::account::ContentClass::Json, vz::account::ContentClass::ProblemJson,
                                               vz::account::ContentClass::Other, vz::account::ContentClass::Json};
  vz::account::FinishedResponse answer{.status = statuses[data[0] % 4],
                                       .content_class = classes[(data[0] >> 2) % 4],
                                       .body = std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  const bool success = answer.status / 100 == 2;
  vz::account::FinishedResponse copy = answer;
  (void)vz::hosted::read_credit_balance(copy);
  auto balance = vz::hosted::credit_balance_outcome(std::move(answer));
  fuzz_check(!balance || success);
  return 0;
}
