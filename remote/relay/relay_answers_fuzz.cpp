// libFuzzer target for the relay's REST answers as Relay::send reads them
// (cmake --preset fuzz; scripts/fuzz runs it): the first byte picks the
// status and whether the request deletes a link, the second the size of the
// pieces the body arrives in; the rest is the body. Besides not crashing,
// the promises checked are: a body is kept only for the statuses that want
// one and never past the limit; only a 2xx answer, or a link deletion's
// 404 that says the link is gone, gives a value; 401 is always SignedOut.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/relay/relay.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace remote = vz::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t statuses[] = {200, 201, 204, 299, 300, 400, 401, 404, 409, 500, 503, 100, 199, 0};
  const std::uint16_t status = statuses[(data[0] & 0x7F) % std::size(statuses)];
  const bool link_deletion = (data[0] & 0x80) != 0;
  const std::size_t piece = std::size_t{data[1]} * 64 + 1;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  remote::BoundedAnswer answer(link_deletion);
  const bool wanted = answer.on_head(status, {});
  fuzz_check(wanted == ((status >= 200 && status <= 299) || (status == 404 && link_deletion)));
  while (wanted && !body.empty()) {
    const std::string_view next = body.substr(0, piece);
    body.remove_prefix(next.size());
    if (!answer.on_body(next)) break;
  }
  fuzz_check(answer.body().size() <= remote::kMaxRelayAnswerBytes);
  if (answer.overflowed()) return 0;
  const auto read = remote::relay_answer(answer);
  if (status == 401) fuzz_check(!read && read.error() == remote::RemoteError::SignedOut);
  if (read) {
    const bool gone = link_deletion && status == 404 && remote::link_not_found(answer.body());
    fuzz_check((status >= 200 && status <= 299) || gone);
    if (gone) fuzz_check(read->is_null());
  }
  return 0;
}
