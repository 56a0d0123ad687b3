/*
 * Exercises the sign-in values through their factories: small helpers build known-good secrets,
 * users, tokens and fingerprints, and tables then vary the input row by row. The groups go from
 * single secrets to token pairs, then stored and exchanged sessions, and last the two browser
 * addresses. The address constants at namespace scope are assembled from one another, so they must
 * stay in their order of definition.
 */
#include "account/values/sign_in_values.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

namespace vz::account {
namespace {

using vz::testing::error_of;

core::SecretText secret(std::string text) { return core::SecretText(std::move(text)); }

// Sets enough for the user to pass validation, so that a test can spoil a single field and know
// what caused the refusal.
domain::AuthUser user_named(std::string id) {
  domain::AuthUser user;
  user.id = std::move(id);
  user.email = "ada@example.com";
  user.roles = {"member"};
  return user;
}

SessionTokens tokens_for(std::string id) {
  // Dereferences without a check, so the id must be one the factory accepts; a refused id would be
  // undefined behaviour here, not a failed test.
  return std::move(*SessionTokens::create(std::move(id), secret("access-1"), secret("refresh-1")));
}

InstallationFingerprint fingerprint() { return std::move(*InstallationFingerprint::create(secret("install-1"))); }

// ---------------------------------------------------------------------------
// Secret values: limits and characters.

struct SecretCase {
  std::string name;
  std::string text;
  bool accepted;
};

// Needs only a create that takes a SecretText, which lets one table serve all three secret types.
template <typename Value>
void expect_cases(const std::vector<SecretCase>& cases) {
  for (const SecretCase& c : cases) {
    // A new secret is made for each row because create takes it over.
    auto made = Value::create(secret(c.text));
    EXPECT_EQ(made.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(error_of(made), AuthServiceError::InvalidValue) << c.name;
    }
  }
}

// The control-character rows test scalar values, not bytes. NEL is C2 85 in UTF-8 and is refused;
// the no-break space, C2 A0, is 160, just past the control range that ends at 159, so it passes.
// The DEL literal is split because the letters c and d after it would be read as part of the hex
// escape.
std::vector<SecretCase> limit_cases(std::size_t max) {
  return {{"empty", "", false},
          {"at the limit", std::string(max, 'a'), true},
          {"one byte more", std::string(max + 1, 'a'), false},
          {"NEL (a C1 control)", "ab\u0085cd", false},
          {"DEL", "ab\x7f" "cd", false},
          {"line feed", "ab\ncd", false},
          {"no-break space", "ab\u00a0cd", true}};
}

TEST(SecretValues, EachTakesUpToItsLimitWithoutControlCharacters) {
  // The limits are written out instead of taken from kMaxBytes, so a change to a rule fails here.
  expect_cases<SignInState>(limit_cases(4'096));
  expect_cases<AuthorizationCode>(limit_cases(16'384));
  expect_cases<InstallationFingerprint>(limit_cases(512));
  EXPECT_TRUE(validate_secret(std::string(512, 'f')).has_value());
  EXPECT_EQ(error_of(validate_secret(std::string(513, 'f'))), AuthServiceError::InvalidValue);
}

TEST(SecretValues, ClonesAreSecondSecretsAndComparisonIsByBytes) {
  auto state = SignInState::create(secret("state-value"));
  ASSERT_TRUE(state);
  SignInState copy = state->clone();
  EXPECT_EQ(copy.reveal(), "state-value");
  // Different addresses show that the clone has its own storage, so wiping one secret cannot clear
  // the other.
  EXPECT_NE(copy.reveal().data(), state->reveal().data());
  EXPECT_TRUE(copy.same_as("state-value"));
  // Same length with a different last byte, then one byte shorter: the byte comparison settles the
  // first, the length test the second.
  EXPECT_FALSE(copy.same_as("state-valuE"));
  EXPECT_FALSE(copy.same_as("state-valu"));
  static_assert(!std::is_copy_constructible_v<SignInState>);
  static_assert(!std::is_copy_constructible_v<SessionTokens>);
}

// ---------------------------------------------------------------------------
// The token pair.

TEST(SessionTokens, UserIdAndBothTokensKeepTheirRulesAndTheirTotal) {
  // One character but two bytes in UTF-8, so the 256-character id is 512 bytes long. Its
  // acceptance shows that the id limit counts characters.
  const std::string two_byte = "\u00e9";
  std::string id_256;
  for (int i = 0; i < 256; ++i) id_256 += two_byte;
  struct Case {
    std::string name;
    std::string user_id;
    // Only the token lengths vary. 10 + 8,193 stays far below the total limit, so that row tests
    // the refresh token's own limit alone.
    std::size_t access;
    std::size_t refresh;
    bool accepted;
  } cases[] = {
      {"plain", "user-1", 10, 10, true},
      {"trailing space in the id", "user-1 ", 10, 10, false},
      {"empty id", "", 10, 10, false},
      {"256 two-byte characters", id_256, 10, 10, true},
      {"257 two-byte characters", id_256 + two_byte, 10, 10, false},
      {"empty access token", "u", 0, 10, false},
      {"access at its limit, 20,480 in all", "u", 16'384, 4'096, true},
      {"each within its limit, 20,481 in all", "u", 16'384, 4'097, false},
      {"refresh at its limit", "u", 10, 8'192, true},
      {"refresh over its limit", "u", 10, 8'193, false},
  };
  for (const Case& c : cases) {
    auto made = SessionTokens::create(c.user_id, secret(std::string(c.access, 'a')), secret(std::string(c.refresh, 'r')));
    EXPECT_EQ(made.has_value(), c.accepted) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Stored and exchanged sessions.

TEST(ActiveSession, EpochAndSchemaVersionBoundTheStoredSession) {
  // Both sides of each epoch bound appear: 0 and UINT64_MAX fail, 1 and UINT64_MAX - 1 pass.
  // Schema 2 comes with a good epoch, so only the version can refuse it.
  struct Case {
    std::uint16_t schema;
    std::uint64_t epoch;
    bool accepted;
  } cases[] = {{1, 0, false}, {1, UINT64_MAX, false}, {2, 1, false}, {1, 1, true}, {1, UINT64_MAX - 1, true}};
  for (const Case& c : cases) {
    // Uses restore because create supplies the current schema version itself.
    auto made = ActiveSession::restore(c.schema, c.epoch, user_named("u1"), tokens_for("u1"), fingerprint());
    EXPECT_EQ(made.has_value(), c.accepted) << c.schema << "/" << c.epoch;
  }
}

TEST(ActiveSession, TheTokensMustBelongToTheUser) {
  // User and tokens are each valid alone; only the differing ids cause the refusal.
  EXPECT_EQ(error_of(ActiveSession::create(1, user_named("u1"), tokens_for("u2"), fingerprint())),
            AuthServiceError::InvalidValue);
  domain::AuthUser bad = user_named("u1");
  bad.email = "no-at-sign";
  EXPECT_EQ(error_of(ActiveSession::create(1, bad, tokens_for("u1"), fingerprint())), AuthServiceError::InvalidValue);
  auto session = ActiveSession::create(7, user_named("u1"), tokens_for("u1"), fingerprint());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->schema_version(), 1);
  // The runtime session carries no epoch of its own. The record made from it answers 8, the
  // argument, and not the 7 of the session it was copied from.
  RuntimeSession runtime{session->user(), session->tokens().clone(), session->installation_fingerprint().clone(), 3};
  auto record = runtime.active_record(8);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->epoch(), 8u);
  EXPECT_EQ(record->tokens().access_token(), "access-1");
}

TEST(ExchangedSession, AnAnswerThatDoesNotHangTogetherIsAnInvalidResponse) {
  // The same mismatch answers InvalidValue from ActiveSession; here the fault lies with the
  // service's answer, so the kind differs.
  EXPECT_EQ(error_of(ExchangedSession::create(tokens_for("u2"), user_named("u1"))), AuthServiceError::InvalidResponse);
  domain::AuthUser no_email = user_named("u1");
  no_email.email = "";
  EXPECT_EQ(error_of(ExchangedSession::create(tokens_for("u1"), no_email)), AuthServiceError::InvalidResponse);
  EXPECT_TRUE(ExchangedSession::create(tokens_for("u1"), user_named("u1")).has_value());
}

TEST(SessionSlot, EveryFieldTakesPartInEquality) {
  RuntimeSession session{user_named("u1"), tokens_for("u1"), fingerprint(), 1};
  // Each call copies the session's strings, so equality here is by content, not by shared storage.
  EXPECT_TRUE(session.slot(4) == session.slot(4));
  EXPECT_FALSE(session.slot(4) == session.slot(5));
  SessionSlot refreshed = session.slot(4);
  refreshed.credential_generation = 2;
  EXPECT_FALSE(session.slot(4) == refreshed);
  SessionSlot other_install = session.slot(4);
  // As long as "install-1", so the byte comparison decides and not the length.
  other_install.installation_fingerprint = core::SecretText("install-2");
  EXPECT_FALSE(session.slot(4) == other_install);
}

// ---------------------------------------------------------------------------
// Addresses.

const std::string kNonce(43, 'N');
const std::string kState = std::string(42, 's') + "-";
const std::string kLoginSession(64, 'a');
// Already in serialized form, so the text of a parsed address can be compared with it byte for
// byte.
const std::string kRedirect = "http://127.0.0.1:49152/callback?corlith_nonce=" + kNonce;

TEST(AuthRedirectUri, OnlyTheLoopbackCallbackWithOneNonceIsAccepted) {
  // The plus sign and slash rows drop one nonce character to stay at 43, so the alphabet refuses
  // them and not the length.
  struct Case {
    std::string name;
    std::string url;
    bool accepted;
  } cases[] = {
      {"the callback", kRedirect, true},
      {"upper-case scheme", "HTTP://127.0.0.1:49152/callback?corlith_nonce=" + kNonce, true},
      {"localhost", "http://localhost:49152/callback?corlith_nonce=" + kNonce, false},
      {"IPv6 loopback", "http://[::1]:49152/callback?corlith_nonce=" + kNonce, false},
      {"port 80", "http://127.0.0.1:80/callback?corlith_nonce=" + kNonce, false},
      {"port 1023", "http://127.0.0.1:1023/callback?corlith_nonce=" + kNonce, false},
      {"no port", "http://127.0.0.1/callback?corlith_nonce=" + kNonce, false},
      {"https", "https://127.0.0.1:49152/callback?corlith_nonce=" + kNonce, false},
      {"path with a slash", "http://127.0.0.1:49152/callback/?corlith_nonce=" + kNonce, false},
      {"a second parameter", kRedirect + "&x=1", false},
      {"a trailing &", kRedirect + "&", false},
      {"a fragment", kRedirect + "#f", false},
      {"a user name", "http://me@127.0.0.1:49152/callback?corlith_nonce=" + kNonce, false},
      {"42 characters", "http://127.0.0.1:49152/callback?corlith_nonce=" + kNonce.substr(1), false},
      {"44 characters", kRedirect + "N", false},
      {"a plus sign", "http://127.0.0.1:49152/callback?corlith_nonce=+" + kNonce.substr(1), false},
      {"a slash", "http://127.0.0.1:49152/callback?corlith_nonce=/" + kNonce.substr(1), false},
      {"over 16,384 bytes", "http://127.0.0.1:49152/callback?corlith_nonce=" + kNonce + std::string(16'384, 'x'),
       false},
  };
  for (const Case& c : cases) {
    auto made = AuthRedirectUri::create(c.url);
    EXPECT_EQ(made.has_value(), c.accepted) << c.name;
  }
  auto made = AuthRedirectUri::create("HTTP://127.0.0.1:49152/callback?corlith_nonce=" + kNonce);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->text(), kRedirect);
  EXPECT_EQ(made->port(), 49152);
}

// Escapes more than a form needs, dots included, which decoding undoes. A colon is 0x3A: the high
// half gives 3 and the low half 10, so the output is %3A.
std::string form_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      // The cast comes before the shift because a plain char can be negative, and a negative index
      // would read outside the table.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

std::string destination(std::string_view origin, std::string_view query) {
  return std::string(origin) + "/login/velmora-zenth?" + std::string(query);
}

const std::string kGoodQuery =
    "redirect_uri=" + form_encode(kRedirect) + "&state=" + kState + "&login_session=" + kLoginSession;
// No port means https's own, which is why the row with an explicit 443 is accepted.
const WebSiteHost kWebSite{"velmora.example", std::nullopt};

TEST(AuthBrowserDestination, TheSignInPageOnTheConfiguredWebSite) {
  struct Case {
    std::string name;
    std::string url;
    bool accepted;
  } cases[] = {
      {"the page", destination("https://velmora.example", kGoodQuery), true},
      {"explicit port 443", destination("https://velmora.example:443", kGoodQuery), true},
      {"upper-case host", destination("https://VELMORA.example", kGoodQuery), true},
      {"another port", destination("https://velmora.example:8443", kGoodQuery), false},
      {"another host", destination("https://velmora.example.net", kGoodQuery), false},
      {"http", destination("http://velmora.example", kGoodQuery), false},
      {"a fragment", destination("https://velmora.example", kGoodQuery + "#x"), false},
      {"parameters in another order",
       destination("https://velmora.example",
                   "state=" + kState + "&redirect_uri=" + form_encode(kRedirect) + "&login_session=" + kLoginSession),
       false},
      {"upper-case login session",
       destination("https://velmora.example", "redirect_uri=" + form_encode(kRedirect) + "&state=" + kState +
                                                  "&login_session=" + std::string(64, 'A')),
       false},
      {"a refused redirect URI",
       destination("https://velmora.example", "redirect_uri=" + form_encode("http://localhost:49152/callback") +
                                                  "&state=" + kState + "&login_session=" + kLoginSession),
       false},
      {"a fourth parameter", destination("https://velmora.example", kGoodQuery + "&more=1"), false},
      // Empty pieces of a form are no parameters.
      {"a trailing &", destination("https://velmora.example", kGoodQuery + "&"), true},
  };
  for (const Case& c : cases) {
    auto made = AuthBrowserDestination::create(c.url, kWebSite);
    EXPECT_EQ(made.has_value(), c.accepted) << c.name;
  }
  // Host and port equal the configured ones, so the refusal comes from the IPv4 rule alone.
  auto on_port = AuthBrowserDestination::create(destination("https://127.0.0.1:8443", kGoodQuery), {"127.0.0.1", 8443});
  EXPECT_FALSE(on_port.has_value()) << "an address is no web site host";
  auto local = AuthBrowserDestination::create(destination("https://localhost:8443", kGoodQuery), {"localhost", 8443});
  EXPECT_TRUE(local.has_value()) << "a self-hosted service on its own port";
}

TEST(AuthBrowserDestination, MatchesTheAttemptByDecodedValues) {
  auto redirect = AuthRedirectUri::create(kRedirect);
  ASSERT_TRUE(redirect);
  // The address written with every character escaped decodes to the same text.
  std::string escaped;
  // Writes lower-case hex digits where form_encode writes upper-case ones, so decoding has to take
  // both. The letter h is 0x68 and becomes %68.
  for (char c : kRedirect) {
    static constexpr char kHex[] = "0123456789abcdef";
    escaped += '%';
    escaped += kHex[static_cast<unsigned char>(c) >> 4];
    escaped += kHex[static_cast<unsigned char>(c) & 15];
  }
  auto differently = AuthBrowserDestination::create(
      destination("https://velmora.example",
                  "redirect_uri=" + escaped + "&state=" + kState + "&login_session=" + kLoginSession),
      kWebSite);
  ASSERT_TRUE(differently);
  EXPECT_TRUE(differently->matches_attempt(*redirect, kState));
  // The altered state keeps its 43 characters, so its contents and not its length cause the
  // mismatch.
  EXPECT_FALSE(differently->matches_attempt(*redirect, kState.substr(1) + "x"));

  // An upper-case scheme denotes the same address but is another text.
  auto same_place = AuthBrowserDestination::create(
      destination("https://velmora.example", "redirect_uri=" + form_encode("HTTP" + kRedirect.substr(4)) +
                                                 "&state=" + kState + "&login_session=" + kLoginSession),
      kWebSite);
  // The page is accepted because its factory parses the inner address, and parsing lower-cases the
  // scheme.
  ASSERT_TRUE(same_place);
  // The decoded parameter still begins with "HTTP" while the attempt's text begins with "http", so
  // the byte comparison fails.
  EXPECT_FALSE(same_place->matches_attempt(*redirect, kState));
}

}  // namespace
}  // namespace vz::account
