// libFuzzer target for the companion link's wire records beyond the signed
// command (cmake --preset fuzz; scripts/fuzz runs it): the input is read as
// a phone's JSON message and, whole, as base64url text. Besides not
// crashing, the promises checked are: a resource request, a usage record
// and a chat item that are read write back to JSON that reads as the same
// value; an enumeration read by name is written as that name; canonical
// text reads back to the same canonical text; base64url that decodes
// encodes to text that decodes to the same bytes, in the URL-safe alphabet.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/kit/link_encoding.hpp"
#include "remote/kit/wire/core_records.hpp"
#include "remote/kit/wire/resources.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace core = vz::core;
namespace kit = vz::remote::kit;
namespace wire = vz::remote::kit::wire;

namespace {

template <typename Names, typename Read>
void read_name(const core::Json& value, const Names& names, Read read) {
  auto named = read(value, "$");
  if (!named) return;
  const core::Json written = std::string(names[static_cast<std::size_t>(*named)]);
  auto again = read(written, "$");
  fuzz_check(again.has_value() && *again == *named);
}

void read_records(const core::Json& value) {
  if (auto request = wire::read_resource_request(value)) {
    (void)request->validate();
    auto again = wire::read_resource_request(wire::to_json(*request));
    fuzz_check(again.has_value() && *again == *request);
  }
  if (auto usage = wire::read_remote_usage(value)) {
    auto again = wire::read_remote_usage(wire::to_json(*usage));
    fuzz_check(again.has_value() && *again == *usage);
  }
  if (auto item = wire::read_remote_chat_item(value)) {
    auto again = wire::read_remote_chat_item(wire::to_json(*item));
    fuzz_check(again.has_value() && *again == *item);
  }
  read_name(value, wire::kRemoteRunModeNames, wire::read_run_mode);
  read_name(value, wire::kRemoteThreadStatusNames, wire::read_thread_status);
  read_name(value, wire::kRemoteChatItemKindNames, wire::read_chat_item_kind);
  read_name(value, wire::kRemoteApprovalRiskNames, wire::read_approval_risk);
  read_name(value, wire::kRemoteApprovalDecisionNames, wire::read_approval_decision);
  read_name(value, wire::kRemotePaneKindNames, wire::read_pane_kind);
  (void)wire::read_chat_item_status(value, "$");
  (void)kit::read_b64url_secret(value, "$");
}

void read_base64url(std::string_view text) {
  auto bytes = kit::b64url_decode(text);
  if (!bytes) return;
  fuzz_check(kit::is_b64url_alphabet(text) || text.find('=') != std::string_view::npos);
  const std::string encoded = kit::b64url_encode(*bytes);
  fuzz_check(kit::is_b64url_alphabet(encoded));
  fuzz_check(kit::b64url_decode(encoded) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_base64url(text);
  (void)wire::parse_resource_request(text);
  auto value = kit::parse_received_json(text);
  if (!value) return 0;
  read_records(*value);
  if (auto canonical = kit::canonical_text(*value)) {
    auto reread = kit::parse_received_json(*canonical);
    fuzz_check(reread.has_value());
    fuzz_check(kit::canonical_text(*reread) == canonical);
  }
  return 0;
}
