#pragma once

// The official MCP SDK's authorization server in front of Linear's MCP
// server (tests/support/mcp/oauth_server.mjs) as a child under the test's
// TLS authority (its issuer "https://auth.example.com/" unless given), and
// the browser's visit to its authorization page.
// Header-only; tests that include it link libcurl and pass the node
// program and the script's path.

#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "libs/core/json/json.hpp"
#include "tests/support/reporting_server.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::testing {

class SdkAuthorizationServer : public ReportingServer {
 public:
  SdkAuthorizationServer(const TestAuthority& authority, std::string node, std::string script,
                         std::vector<std::string> flags = {}, std::string issuer = "https://auth.example.com/")
      : ReportingServer(ChildCommand{.program = std::move(node),
                                     .arguments = with_script(std::move(script), std::move(flags)),
                                     .environment = {{"VZ_TLS_CERT", authority.certificate_pem},
                                                     {"VZ_TLS_KEY", authority.key_pem},
                                                     {"VZ_RESOURCE_URL", "https://mcp.linear.app/mcp"},
                                                     {"VZ_ISSUER_URL", std::move(issuer)}}}) {}
  std::vector<core::Json> events(std::size_t count) { return lines(count); }

 private:
  static std::vector<std::string> with_script(std::string script, std::vector<std::string> flags) {
    flags.insert(flags.begin(), std::move(script));
    return flags;
  }
};

// The browser's visit to the authorization page over TLS (the server at
// `port` on this machine, trusted through `trust`): where it sends the
// browser next.
inline std::string authorization_redirect(const std::string& address, std::uint16_t port, const std::string& trust) {
  CURL* curl = curl_easy_init();
  curl_slist* connect_to =
      curl_slist_append(nullptr, ("auth.example.com:443:127.0.0.1:" + std::to_string(port)).c_str());
  curl_blob blob{const_cast<char*>(trust.data()), trust.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  std::string location;
  if (curl_easy_perform(curl) == CURLE_OK) {
    char* found = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &found) == CURLE_OK && found != nullptr) location = found;
  }
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
  return location;
}

}  // namespace vz::testing
