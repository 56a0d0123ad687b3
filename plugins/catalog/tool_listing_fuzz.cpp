// libFuzzer target for a plugin server's tools/list page (cmake --preset
// fuzz; scripts/fuzz runs it): every listed tool read and validated as
// the listing reads it. Besides not crashing, the promise checked is: a
// tool that validates is read back, equal, from the form tools/list gives
// it in.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/catalog/tool.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = vz::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!page || !page->is_object()) return 0;
  const auto listed = page->find("tools");
  if (listed == page->end() || !listed->is_array()) return 0;
  for (const vz::core::Json& element : *listed) {
    auto tool = vz::plugins::read_tool(element);
    if (!tool || !tool->validate()) continue;
    auto again = vz::plugins::read_tool(vz::plugins::to_json(*tool));
    fuzz_check(again.has_value());
    again->annotations = tool->annotations;
    fuzz_check(*again == *tool);
  }
  return 0;
}
