#pragma once

// The hosted service's browser sign-in endpoints on a FakeHostedService,
// as the service runs them: "/auth/desktop/login-init" opens a login
// session bound to the request's PKCE challenge, "/auth/desktop/exchange"
// trades the code the test hands out for the account's user and tokens
// only with the verifier of that challenge (400 otherwise), and
// "/auth/desktop/refresh" trades the current refresh token for the next
// pair (401 with "AUTH_REFRESH_REVOKED" otherwise). Thread-safe; the
// handlers run on the service's thread.

#include <memory>
#include <string>

#include "tests/support/fake_hosted_service.hpp"

namespace vz::testing {

// The account the fake signs in, and its first token pair.
struct FakeSignInAccount {
  std::string user_json = R"({"id":"user-1","email":"ada@example.com","emailVerified":true,"roles":["admin"]})";
  std::string access_token = "access-token-1";
  std::string refresh_token = "refresh-token-1";
};

class FakeSignIn {
 public:
  using Account = FakeSignInAccount;

  // Installs the three endpoints; `code` is what the browser would deliver.
  FakeSignIn(FakeHostedService& service, std::string code) : FakeSignIn(service, std::move(code), Account()) {}
  FakeSignIn(FakeHostedService& service, std::string code, Account account);

  // The login session of the last login-init, "" before one.
  std::string login_session() const;
  // How many exchanges were refused for their verifier.
  int refused_verifiers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The rest of what a signed-in desktop asks the service, on `service`: the
// web site's sign-in page ("/login/velmora-zenth"), which sends the browser
// straight on to the program's callback with `desktop_code` (as a user
// already signed in to the site would be), the account ("/auth/me") and
// the runtime configuration ("/zenth/runtime-config").
void serve_sign_in_site(FakeHostedService& service, std::string desktop_code);

}  // namespace vz::testing
