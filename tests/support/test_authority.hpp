#pragma once

// A throw-away certificate authority made with OpenSSL when a test asks for
// one, and a server certificate it signed for this machine (IP 127.0.0.1
// and the name localhost, and any further names the test gives, for a
// client that reaches this machine under another name). Nothing is written to disk unless the test does
// it; the keys live only in the process. Creation throws on failure (a
// test set-up error).

#include <string>
#include <vector>

namespace vz::testing {

struct TestAuthority {
  std::string authority_pem;    // the authority's certificate: what a client trusts
  std::string certificate_pem;  // the server's certificate
  std::string key_pem;          // the server's private key

  static TestAuthority create(const std::vector<std::string>& extra_names = {});
};

}  // namespace vz::testing
