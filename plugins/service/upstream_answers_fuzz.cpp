// libFuzzer target for what a connection attempt reads of a plugin's
// answers once the MCP messages are decoded (cmake --preset fuzz;
// scripts/fuzz runs it): the pages of a tool listing, read one after
// another into one listing, and the account check's payloads and labels.
// The input holds up to four JSON texts separated by NUL bytes. Besides not
// crashing, the promises checked are: a listing holds at most 250 valid
// tools of distinct names, and a label is outside text only when that text
// is a safe label.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "plugins/service/account_answers.hpp"
#include "plugins/upstream/tool_pages.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
using vz::core::Json;

namespace {

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (out.size() < 3) {
    const std::size_t cut = text.find('\0');
    if (cut == std::string_view::npos) break;
    out.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  out.push_back(text);
  return out;
}

void read_listing(const std::vector<std::optional<Json>>& pages) {
  vz::plugins::ToolListing listing;
  for (const auto& page : pages) {
    if (!page) break;
    auto next = listing.read_page(*page);
    if (!next || !*next) break;
    fuzz_check(!(*next)->empty() && (*next)->size() <= vz::plugins::kMaxCursorBytes);
  }
  fuzz_check(listing.tools.size() <= vz::plugins::kMaxListedTools);
  std::set<std::string> names;
  for (const vz::plugins::Tool& tool : listing.tools) {
    fuzz_check(tool.validate().has_value());
    fuzz_check(names.insert(tool.name).second);
  }
}

void read_labels(const std::vector<std::optional<Json>>& documents) {
  const Json user = documents[0].value_or(Json());
  (void)vz::plugins::read_payload(user);
  const std::vector<std::string> ids = vz::plugins::vidiq_channel_ids(user);
  fuzz_check(ids.size() <= 50);
  for (const std::string& id : ids) fuzz_check(id.size() <= 128);
  const std::optional<Json> channels = documents.size() > 1 ? documents[1] : std::nullopt;
  const std::optional<Json> balance = documents.size() > 2 ? documents[2] : std::nullopt;
  const std::string label = vz::plugins::vidiq_label(user, channels, balance);
  const std::string start = label.substr(0, label.find(" · "));
  fuzz_check(start == "vidIQ account" || vz::plugins::safe_label(start).has_value() ||
             vz::plugins::safe_label(label).has_value());
  (void)vz::plugins::google_ads_accounts(user);
  for (const char* pointer : {"/structuredContent/shop/name", "/structuredContent/team"}) {
    (void)vz::plugins::safe_label(vz::plugins::string_at(user, pointer));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::optional<Json>> documents;
  for (std::string_view text : pieces(std::string_view(reinterpret_cast<const char*>(data), size))) {
    auto parsed = vz::core::parse_json(text);
    documents.push_back(parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt);
  }
  read_listing(documents);
  read_labels(documents);
  return 0;
}
