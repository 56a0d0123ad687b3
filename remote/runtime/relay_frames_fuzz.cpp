// libFuzzer target for the relay's control frames as the link task reads
// them (cmake --preset fuzz; scripts/fuzz runs it): one text message of the
// socket, read as JSON as the task reads it, then every reading of a frame.
// Besides not crashing, the promises checked are: a frame with a kind is an
// object; a delivery read has an id that delivery_id_ok takes, and its
// acknowledgement names that id; the links a hello_ok no longer lists are
// links of the record, never the newest, and none that the hello names; a
// logged error code is "other" or a short plain word.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/text/encoding.hpp"
#include "remote/relay/relay_socket.hpp"
#include "remote/runtime/link_frames.hpp"
#include "remote/storage/remote_record.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace core = vz::core;
namespace remote = vz::remote;

namespace {

const std::string kLinks[] = {"0190b3a1-0000-7000-8000-000000000001", "0190b3a1-0000-7000-8000-000000000002",
                              "0190b3a1-0000-7000-8000-000000000003"};

const remote::Record& record() {
  static const remote::Record made = [] {
    remote::Record record;
    for (const std::string& id : kLinks) {
      remote::Link link;
      link.grant.link_id = id;
      record.links.push_back(std::move(link));
    }
    return record;
  }();
  return made;
}

bool names(const core::Json& links, const std::string& id) {
  return std::any_of(links.begin(), links.end(), [&id](const core::Json& entry) {
    const core::Json* named = core::find_member(entry, "link_id");
    return named != nullptr && named->is_string() && named->get_ref<const std::string&>() == id;
  });
}

void read_hello(const core::Json& frame) {
  const auto links = remote::hello_links(frame);
  if (!links) return;
  fuzz_check(links->is_array());
  const std::optional<std::string> newest = kLinks[2];
  for (const std::string& id : remote::unlisted_links(record(), newest, *links)) {
    fuzz_check(std::find(std::begin(kLinks), std::end(kLinks), id) != std::end(kLinks));
    fuzz_check(id != *newest && !names(*links, id));
  }
  (void)remote::hello_token_expiry(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = core::parse_json(text, {.max_bytes = remote::kMaxSocketMessageBytes});
  if (!frame) return 0;
  const auto kind = remote::control_frame_kind(*frame);
  fuzz_check(!kind || frame->is_object());

  const std::string code = remote::relay_error_code(*frame);
  fuzz_check(code == "other" || (code.size() <= 32 && std::all_of(code.begin(), code.end(), [](char c) {
                                   return (c >= 'a' && c <= 'z') || c == '_';
                                 })));
  if (auto delivery = remote::read_delivery_frame(*frame)) {
    fuzz_check(remote::delivery_id_ok(delivery->id));
    fuzz_check(core::base64_decode(core::base64_encode(delivery->envelope)) == delivery->envelope);
    auto acknowledged = core::parse_json(remote::acknowledgement(delivery->id));
    fuzz_check(acknowledged && (*acknowledged)["id"] == delivery->id && (*acknowledged)["t"] == "ack.up");
  }
  read_hello(*frame);
  (void)remote::reauth_expiry(*frame);
  (void)remote::revoked_link_id(*frame);
  return 0;
}
