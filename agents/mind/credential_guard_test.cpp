#include "agents/mind/credential_guard.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/credential_shapes.hpp"

namespace vz::agents {
namespace {

struct GuardCase {
  std::string text;
  GuardVerdict verdict;
};

TEST(CredentialGuard, EveryPrefixOfTheSharedTableIsRefusedWithItsTail) {
  for (const core::CredentialPrefix& entry : core::credential_prefixes()) {
    std::string tail(entry.min_tail, 'A');
    if (entry.tail == core::TokenTail::AwsKeyId) tail = "ABCDEFGHIJ234567";
    const std::string token = std::string(entry.prefix) + tail;
    for (const std::string& text : {token, "note " + token, "\"" + token + "\"", "/" + token}) {
      EXPECT_EQ(guard_secret(text), GuardVerdict::CredentialRefused) << text;
    }
    // Glued to a word before it, it is no token start.
    EXPECT_EQ(guard_secret("x" + token), GuardVerdict::Clean) << token;
    // The AWS key id grammar of the shared table looks at ASCII neighbours only.
    if (entry.tail != core::TokenTail::AwsKeyId) {
      EXPECT_EQ(guard_secret("\xC3\xA9" + token), GuardVerdict::Clean) << token;  // é
    }
    if (entry.tail != core::TokenTail::AwsKeyId) {
      const std::string short_token = std::string(entry.prefix) + std::string(entry.min_tail - 1, 'A');
      EXPECT_EQ(guard_secret(short_token), GuardVerdict::Clean) << short_token;
    }
  }
}

TEST(CredentialGuard, Shapes) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::string a = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string b = "6f1c2a9e0d3b4c1a9a573e2f8b1d7c40";
  const std::vector<GuardCase> cases = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", GuardVerdict::CredentialRefused},
      {"private key----- then -----begin x", GuardVerdict::CredentialRefused},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----",
       GuardVerdict::CredentialRefused},
      {"key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----",
       GuardVerdict::CredentialRefused},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHz\n-----END ENCRYPTED PRIVATE KEY-----",
       GuardVerdict::CredentialRefused},
      {"-----begin dsa private key-----\nMIIBuw", GuardVerdict::CredentialRefused},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQINBF", GuardVerdict::Clean},
      {"-----BEGIN CERTIFICATE-----", GuardVerdict::Clean},
      {"-----BEGIN CERTIFICATE-----\nMII\nkeep the private key apart", GuardVerdict::Clean},
      {"my private key----- trailer alone", GuardVerdict::Clean},
      {"token : abcdefgh", GuardVerdict::CredentialRefused},
      {"token : abcdefg", GuardVerdict::Clean},
      {"token abcdefghijk", GuardVerdict::Clean},
      {"API_KEY=0123456789", GuardVerdict::CredentialRefused},
      {"my_password=\t hunter22x", GuardVerdict::CredentialRefused},
      {"see " + jwt, GuardVerdict::CredentialRefused},
      {a + ":" + b, GuardVerdict::CredentialRefused},
      {"(" + a + ":" + b + "),", GuardVerdict::CredentialRefused},
      {"[{" + a + ":" + b + "}];", GuardVerdict::CredentialRefused},
      {a, GuardVerdict::Clean},
      {a + " " + b, GuardVerdict::Clean},
      {"Aizawa met the team", GuardVerdict::Clean},
      {"The user prefers tabs over spaces.", GuardVerdict::Clean},
      {std::string(24'000, 'x'), GuardVerdict::Clean},
      {std::string(24'001, 'x'), GuardVerdict::TextTooLong},
  };
  for (const GuardCase& c : cases) EXPECT_EQ(guard_secret(c.text), c.verdict) << c.text.substr(0, 80);
}

TEST(CredentialGuard, TheFindingNamesTheKind) {
  EXPECT_EQ(inspect_secret("password=abcdefgh1").kind, SecretKind::Assignment);
  EXPECT_EQ(inspect_secret("ghp_" + std::string(36, 'a')).kind, SecretKind::AccessToken);
  EXPECT_EQ(secret_kind_words(SecretKind::PrivateKey), "a private key");
}

}  // namespace
}  // namespace vz::agents
