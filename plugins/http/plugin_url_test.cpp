// The URL and address policy of plugin requests, as tables.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "plugins/http/plugin_headers.hpp"
#include "plugins/http/plugin_url.hpp"
#include "plugins/http/public_ip.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins {
namespace {

struct UrlCase {
  std::string_view url;
  bool accepted;
};

TEST(SecureUrl, AcceptsOnlyHttpsOnPort443ToHostsThatAreNotLocal) {
  const UrlCase cases[] = {
      {"https://mcp.linear.app/mcp", true},
      {"https://mcp.linear.app:443/mcp", true},
      {"https://mcp.linear.app:8443/mcp", false},
      {"http://mcp.linear.app/mcp", false},
      {"https://user@mcp.linear.app/mcp", false},
      {"https://:secret@mcp.linear.app/mcp", false},
      {"https://mcp.linear.app/mcp#", false},
      {"https://mcp.linear.app/mcp#top", false},
      {"https://mcp.linear.app/mcp?cursor=a#", false},
      {"https://mcp.linear.app/mcp?cursor=a&b=1", true},
      {"https://localhost/mcp", false},
      {"https://LocalHost/mcp", false},
      {"https://mcp.localhost/mcp", false},
      {"https://foo.LOCAL/mcp", false},
      {"https://localhost.example.com/mcp", true},
      {"https://127.0.0.1/mcp", false},
      {"https://10.0.0.5/mcp", false},
      {"https://8.8.8.8/mcp", true},
      {"https://[::1]/mcp", false},
      {"https://[fd00::1]/mcp", false},
      {"https://[::ffff:10.0.0.1]/mcp", false},
      {"https://[2606:4700::1]/mcp", true},
      {"https://[not-an-address]/mcp", false},
      {"mcp.linear.app/mcp", false},
      {"https:///mcp", false},
      {"", false},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(secure_url(c.url).has_value(), c.accepted) << c.url;
    if (!c.accepted) {
      EXPECT_EQ(testing::error_of(secure_url(c.url)), PluginError::InvalidRequest) << c.url;
    }
  }
}

TEST(SecureUrl, KeepsTheHostAsTheParserPrintsIt) {
  auto url = secure_url("HTTPS://MCP.Linear.APP:443/mcp");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->serialized, "https://mcp.linear.app/mcp");
  auto literal = secure_url("https://[2606:4700::1]/");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal_address(*literal), platform::IpAddress::parse("2606:4700::1"));
}

struct AddressCase {
  std::string_view address;
  bool public_address;
};

TEST(PublicIp, RefusesEveryNonPublicRangeAtItsBounds) {
  const AddressCase cases[] = {
      {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
      {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
      {"100.127.255.255", false}, {"100.128.0.0", true},      {"127.0.0.1", false},
      {"169.254.1.1", false},     {"172.15.255.255", true},   {"172.16.0.0", false},
      {"172.31.255.255", false},  {"172.32.0.0", true},       {"192.0.0.9", false},
      {"192.0.1.1", true},        {"192.0.2.1", false},       {"192.168.1.1", false},
      {"198.17.255.255", true},   {"198.18.0.0", false},      {"198.19.0.1", false},
      {"198.20.0.0", true},       {"198.51.100.7", false},    {"203.0.113.9", false},
      {"223.255.255.255", true},  {"224.0.0.1", false},       {"239.255.255.255", false},
      {"240.0.0.1", false},       {"255.255.255.255", false}, {"8.8.8.8", true},
      {"::ffff:8.8.8.8", true},   {"::ffff:10.0.0.1", false}, {"::", false},
      {"::1", false},             {"::8.8.8.8", false},       {"64:ff9b::808:808", false},
      {"2001:200::1", true},      {"2001:1ff::1", false},     {"2001:db8::1", false},
      {"2002::1", false},         {"2606:4700::1", true},     {"3fff:ffff::1", true},
      {"4000::1", false},         {"fc00::1", false},         {"fd00::1", false},
      {"fe80::1", false},         {"ff02::1", false},
  };
  for (const AddressCase& c : cases) {
    const auto address = platform::IpAddress::parse(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(public_ip(*address), c.public_address) << c.address;
  }
}

TEST(BearerHeaders, CarryTheTokenAndRefuseControlCharacters) {
  auto headers = bearer_headers("tok\ten");
  ASSERT_TRUE(headers.has_value());
  ASSERT_NE(headers->find("Authorization"), nullptr);
  EXPECT_EQ(*headers->find("authorization"), "Bearer tok\ten");
  EXPECT_EQ(*headers->find("content-type"), "application/json");
  for (std::string_view token : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
                                 std::string_view("a\x7f")}) {
    EXPECT_EQ(testing::error_of(bearer_headers(token)), PluginError::InvalidRequest);
  }
}

TEST(PluginHeaders, ALaterInsertionReplacesTheEarlierInItsPlace) {
  PluginHeaders headers;
  headers.insert("Content-Type", "text/plain");
  headers.insert("accept", "*/*");
  headers.insert("content-type", "application/json");
  ASSERT_EQ(headers.entries().size(), 2u);
  EXPECT_EQ(headers.entries()[0].name, "content-type");
  EXPECT_EQ(headers.entries()[0].value, "application/json");
}

}  // namespace
}  // namespace vz::plugins
