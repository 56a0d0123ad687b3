// libFuzzer target for what a plugin's authorization server answers (cmake
// --preset fuzz; scripts/fuzz runs it): a token answer folded into a grant
// and a Bearer challenge's parameters. Besides not crashing, the promise
// checked is: a grant that takes an answer holds an access token that the
// vault can keep.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/http/event_stream.hpp"
#include "plugins/oauth/discovery.hpp"
#include "plugins/oauth/token_request.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = vz::plugins::parse_plugin_json(text)) {
    vz::plugins::OAuthGrant grant;
    grant.access = vz::plugins::VaultSecret("before");
    if (vz::plugins::oauth::update_grant(grant, *answer)) {
      fuzz_check(!grant.access.empty());
      fuzz_check(vz::plugins::valid_vault_secret(grant.access.reveal()));
    }
  }
  for (const std::string_view name : {"resource_metadata", "scope", "error"}) {
    (void)vz::plugins::oauth::challenge_parameter(text, name);
  }
  return 0;
}
