#include "agents/process/provider_environment.hpp"

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

using Entries = std::vector<EnvironmentEntry>;

TEST(ProviderEnvironment, OnlyAllowedVariablesWithSafeValuesPass) {
  struct Case {
    const char* what;
    EnvironmentEntry entry;
    bool passes;
  };
  const Case cases[] = {
      {"allowed name", {"HOME", "/home/u"}, true},
      {"allow-list ignores case", {"Path", "/usr/bin"}, true},
      {"unknown name", {"AWS_SECRET_ACCESS_KEY", "x"}, false},
      {"name not UTF-8", {"HOME\xff", "/home/u"}, false},
      {"value of 32,768 bytes", {"PATH", std::string(32'768, 'a')}, true},
      {"value of 32,769 bytes", {"PATH", std::string(32'769, 'a')}, false},
      {"value with a NUL byte", {"LANG", std::string("C\0x", 3)}, false},
      {"non-UTF-8 value of an allowed name", {"LANG", "C\xff"}, true},
      {"TERM dumb", {"TERM", "DuMb"}, false},
      {"TERM xterm", {"TERM", "xterm-256color"}, true},
      {"no_proxy in any case", {"no_proxy", "example.com"}, true},
      {"NO_PROXY not UTF-8", {"NO_PROXY", "\xff"}, false},
      {"proxy with credentials", {"HTTP_PROXY", "http://user:pass@proxy:8080"}, false},
      {"proxy with credentials, lower case", {"https_proxy", "http://u:p@proxy"}, false},
      {"proxy without scheme but credentials", {"ALL_PROXY", "u:p@proxy:1"}, false},
      {"blank proxy", {"HTTP_PROXY", "   "}, false},
      {"@ after the authority", {"HTTP_PROXY", "http://proxy:8080/path@x"}, true},
  };
  for (const Case& c : cases) {
    const Entries kept = filter_provider_environment({c.entry});
    const bool found = std::ranges::any_of(kept, [&](const EnvironmentEntry& e) { return e == c.entry; });
    EXPECT_EQ(found, c.passes) << c.what;
  }
}

TEST(ProviderEnvironment, AProxyBringsTheLoopbackBypass) {
  const Entries with_list = filter_provider_environment(
      {{"PATH", "/bin"}, {"no_proxy", "corp.example, "}, {"HTTPS_PROXY", "http://proxy:3128"}});
  EXPECT_EQ(with_list, (Entries{{"PATH", "/bin"},
                                {"no_proxy", "corp.example,127.0.0.1,localhost,::1"},
                                {"HTTPS_PROXY", "http://proxy:3128"}}));

  const Entries without_list = filter_provider_environment({{"http_proxy", "proxy:3128"}});
  EXPECT_EQ(without_list, (Entries{{"http_proxy", "proxy:3128"}, {"NO_PROXY", "127.0.0.1,localhost,::1"}}));

  // A proxy that carries credentials is dropped, and with it the reason to add the bypass.
  const Entries dropped = filter_provider_environment({{"https_proxy", "http://u:p@proxy"}, {"HOME", "/h"}});
  EXPECT_EQ(dropped, (Entries{{"HOME", "/h"}}));
}

TEST(ProviderEnvironment, LoopbackBypassTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1,localhost,::1"},
      {"corp.example, ", "corp.example,127.0.0.1,localhost,::1"},
      {"*", "*"},
      {"a.example,*", "a.example,*"},
      {"127.0.0.1", "127.0.0.1,localhost,::1"},
      {"LOCALHOST,::1", "LOCALHOST,::1,127.0.0.1"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(with_loopback_bypass(value), expected) << value;
}

}  // namespace
}  // namespace vz::agents
