// libFuzzer target for the split of a board's text into its members, which
// reads the text without decoding it (cmake --preset fuzz; scripts/fuzz runs
// it). For every text the board's reader accepts, the promises checked are:
// when the split takes the text, its members are the object's own, each
// reading as its value; and the split takes the compact text the store
// writes for any object, unless a name had to be written with an escape. A
// broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/tickets/ticket_json.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
using vz::tickets::Json;

namespace {

constexpr std::size_t kLimit = 1 << 16;

// The members found in `text` are exactly those of `object`, in its order,
// and together they make the object again.
void members_hold(std::string_view text, const Json& object) {
  auto members = vz::tickets::written_members(text);
  if (!members) return;
  fuzz_check(members->size() == object.size());
  std::string joined = "{";
  for (const vz::tickets::WrittenMember& member : *members) {
    const std::string name(member.name);
    fuzz_check(object.contains(name));
    auto alone = vz::tickets::schema::decode("{" + std::string(member.text) + "}", kLimit + 2);
    fuzz_check(alone.has_value() && alone->size() == 1 && alone->contains(name));
    fuzz_check(vz::tickets::same_json((*alone)[name], object[name]));
    if (joined.size() > 1) joined += ',';
    joined.append(member.text);
  }
  joined += '}';
  auto whole = vz::tickets::schema::decode(joined, kLimit + 2);
  fuzz_check(whole.has_value() && vz::tickets::same_json(*whole, object));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vz::tickets::schema::decode(text, kLimit);
  if (!value) return 0;
  if (!value->is_object()) {
    fuzz_check(!vz::tickets::written_members(text).has_value());
    return 0;
  }
  members_hold(text, *value);

  auto written = vz::tickets::encode(*value);
  if (!written) return 0;
  bool escaped_name = false;
  for (const auto& [name, member] : value->items()) {
    escaped_name = escaped_name || vz::tickets::encode(Json(name)).value_or("").find('\\') != std::string::npos;
  }
  fuzz_check(escaped_name || vz::tickets::written_members(*written).has_value());
  members_hold(*written, *value);
  return 0;
}
