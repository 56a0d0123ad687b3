// libFuzzer target for the request path of the application's asset server
// (cmake --preset fuzz; scripts/fuzz runs it): the URL a page asks for,
// answered from an embedded front end, the shell tests' fixture pages
// (tests/fixtures/shell_frontend). Besides not crashing, the promises checked
// are: the key is UTF-8 text starting with "/", and a request that is
// answered with a page is answered with an asset of the embedded map, never
// with anything outside it. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/text/unicode.hpp"
#include "tests/support/fuzz_check.hpp"
#include "web/asset_map.hpp"
#include "web/asset_server.hpp"

namespace vz::web {

const AssetMapDescriptor& fuzz_fixture_frontend();

}  // namespace vz::web

using vz::testing::fuzz_check;

namespace {

constexpr std::string_view kOrigin = "velmora://localhost";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vz::web::AssetMap assets(vz::web::fuzz_fixture_frontend());
  const std::string_view tail(reinterpret_cast<const char*>(data), size);
  // Most inputs are asked for under the origin, as pages ask; some as they come.
  const std::string url = size > 0 && data[0] % 4 == 0 ? std::string(tail) : std::string(kOrigin) + std::string(tail);
  const std::string key = vz::web::asset_key_for_request(url, kOrigin);
  fuzz_check(key.starts_with('/'));
  fuzz_check(vz::core::is_valid_utf8(key));
  const vz::web::AssetServerOptions options{
      .origin = kOrigin,
      .policy = "default-src 'self'; script-src 'self'",
      .placeholders = {},
      .next_nonce = [] { return std::string("0123456789abcdef0123456789abcdef"); },
  };
  const auto response = vz::web::answer_asset_request(assets, url, options);
  if (response.status == 200) fuzz_check(assets.contains(response.resolved_key));
  return 0;
}
