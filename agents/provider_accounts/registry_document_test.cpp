/*
 * Tests how registry documents are decoded and encoded, using small JSON texts that two helpers
 * splice together from raw pieces. An accepted document is usually encoded and read again, so that
 * both its value and its text can be compared. The large table of shared refusals runs under both
 * providers, while the table of Claude Code's own checks expects a refusal from one provider and
 * acceptance from the other. Most refusals are checked without their reason, which is compared
 * only for the two binding errors.
 */
#include "agents/provider_accounts/registry_document.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "tests/support/error_of.hpp"

namespace vz::agents::provider_accounts {
namespace {

using vz::testing::error_of;

constexpr AccountProvider kBoth[] = {AccountProvider::ClaudeCode, AccountProvider::Codex};
// Canonical lower-case text, the form to_string() gives back and scope keys require, so encoded
// ids can be compared with these directly.
constexpr std::string_view kA = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr std::string_view kB = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The id and name go in unescaped, so callers pass the inside of a JSON string: a backslash
// followed by t is read as a tab, and a bare quote would end the string early.
std::string account(std::string_view id, bool connected, std::string_view name = "Work") {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","email":"a@example.com","plan":null,"connected":)" + (connected ? "true" : "false") + "}";
}

// A caller that passes its own `rest` replaces the default whole and must include "bindings"
// again, because a document without that key is refused.
std::string document(std::string accounts, std::string rest = R"("bindings":{})") {
  return R"({"schemaVersion":1,"accounts":[)" + accounts + "]," + rest + "}";
}

TEST(RegistryDocument, NothingStoredIsTheDefaultDocumentWhichEncodesCompactly) {
  for (AccountProvider provider : kBoth) {
    auto decoded = decode_document(provider, std::nullopt);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Document{});
    EXPECT_EQ(encode_document(*decoded), R"({"schemaVersion":1,"accounts":[],"defaultAccountId":null,"bindings":{}})");
  }
}

TEST(RegistryDocument, EncodingRoundTripsInKeyOrderAndEqualityComparesEveryField) {
  // The text is out of encoding order on purpose: "workspace:" precedes "agent:" and "scopes"
  // precedes "pendingDefault". The first encoding therefore differs from it, and stability is
  // judged between the first and second encodings. Account kA is connected because Claude Code
  // refuses a default that is signed out; kB may stay signed out as a binding's account and as the
  // pending default.
  const std::string text =
      document(account(kA, true) + "," + account(kB, false),
               R"("defaultAccountId":")" + std::string(kA) + R"(","bindings":{"terminal:z":")" + std::string(kB) +
                   R"(","chat:a":null},"carried":{"scopes":{"workspace:)" + std::string(kA) + R"(":null,"agent:)" +
                   std::string(kB) + R"(":")" + std::string(kA) + R"("},"pendingDefault":")" + std::string(kB) +
                   R"("})");
  for (AccountProvider provider : kBoth) {
    auto decoded = decode_document(provider, text);
    ASSERT_TRUE(decoded) << decoded.error().reason;
    EXPECT_EQ(decoded->bindings.front().first, "terminal:z") << "bindings keep their stored order";
    const std::string encoded = encode_document(*decoded);
    EXPECT_NE(encoded.find(R"("carried":{"pendingDefault":)"), std::string::npos) << encoded;
    EXPECT_LT(encoded.find("agent:"), encoded.find("workspace:")) << "scopes are written in key order";
    auto again = decode_document(provider, encoded);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *decoded);
    EXPECT_EQ(encode_document(*again), encoded);

    Document changed = *decoded;
    std::swap(changed.bindings[0], changed.bindings[1]);
    EXPECT_NE(changed, *decoded) << "binding order is part of equality";
    changed = *decoded;
    // The plan lies inside an element of the vector, so this shows that comparing documents
    // reaches the fields of each account.
    changed.accounts[1].plan = "pro";
    EXPECT_NE(changed, *decoded);
  }
}

TEST(RegistryDocument, TextsAreWrittenWithTheEscapesOfTheJsonLibrary) {
  Document document;
  document.accounts.push_back(Account{.id = core::Uuid::v4(),
                                      .name = "quote \" back \\ tab \t bell \x07 del \x7f é ✓",
                                      .email = "a\nb@example.com",
                                      .plan = std::nullopt,
                                      .connected = false});
  document.bindings.emplace_back("chat:\x01\"", std::nullopt);
  const std::string encoded = encode_document(document);
  // Parsing undoes the escapes and write_json makes them afresh, so equal bytes show that
  // encode_document chose the same escapes, spacing and key order as the library.
  auto tree = core::parse_json(encoded);
  ASSERT_TRUE(tree) << encoded;
  EXPECT_EQ(core::write_json(*tree), encoded);
  // Read as Codex because Claude Code refuses control characters in names and binding keys, and
  // this document has them in both.
  auto decoded = decode_document(AccountProvider::Codex, encoded);
  ASSERT_TRUE(decoded) << decoded.error().reason;
  EXPECT_EQ(*decoded, document);
}

TEST(RegistryDocument, OptionalKeysDefaultAndAbsentDefaultIsWrittenAsNull) {
  auto decoded = decode_document(AccountProvider::Codex, document(account(kA, false)));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->default_account_id);
  EXPECT_TRUE(decoded->carried.empty());
  const std::string encoded = encode_document(*decoded);
  EXPECT_NE(encoded.find(R"("defaultAccountId":null)"), std::string::npos);
  EXPECT_EQ(encoded.find("carried"), std::string::npos);
}

TEST(RegistryDocument, AccountIdsReadInEveryTextualFormAndAreWrittenCanonically) {
  // Braces with upper case, no hyphens, and the URN prefix. Account ids are this lenient, but
  // scope keys are not: the table of shared refusals has an upper-case scope UUID.
  for (std::string_view id : {"{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}", "1b4e28ba2fa111d2883f0016d3cca427",
                              "urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427"}) {
    auto decoded = decode_document(AccountProvider::ClaudeCode, document(account(id, true)));
    ASSERT_TRUE(decoded) << id;
    EXPECT_EQ(decoded->accounts[0].id.to_string(), kA);
  }
}

// Refused by both registries.
TEST(RegistryDocument, BothRegistriesRefuseMalformedOrOutOfBoundsDocuments) {
  std::string many_accounts;
  for (int i = 0; i < 65; ++i) {
    if (i > 0) many_accounts += ",";
    many_accounts += account(core::Uuid::v4().to_string(), false);
  }
  std::string many_scopes = R"("bindings":{},"carried":{"scopes":{)";
  // The ids are distinct because a repeated scope key would collapse into one entry and leave the
  // count at the limit. The values are null so that no scope names an unknown account and the
  // count alone is wrong.
  for (int i = 0; i < 4097; ++i) many_scopes += (i > 0 ? ",\"agent:" : "\"agent:") + core::Uuid::v4().to_string() + "\":null";
  many_scopes += "}}";
  // Its case uses an account that exists and a null value, which leaves the spelling of the key as
  // the only ground for refusal.
  const std::string upper = "agent:" + std::string("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"schema version 0", R"({"schemaVersion":0,"accounts":[],"bindings":{}})"},
      {"schema version 2", R"({"schemaVersion":2,"accounts":[],"bindings":{}})"},
      {"extra key at the top", R"({"schemaVersion":1,"accounts":[],"bindings":{},"extra":1})"},
      {"extra key in an account", document(R"({"id":")" + std::string(kA) + R"(","name":"W","connected":false,"x":1})")},
      {"extra key in carried", document("", R"("bindings":{},"carried":{"other":{}})")},
      {"a repeated key", R"({"schemaVersion":1,"schemaVersion":1,"accounts":[],"bindings":{}})"},
      {"no bindings", R"({"schemaVersion":1,"accounts":[]})"},
      {"trailing text", document("") + " x"},
      {"not an object", "[]"},
      {"65 accounts", document(many_accounts)},
      {"4,097 scopes", document("", many_scopes)},
      {"an upper-case scope uuid", document(account(kA, false), R"("bindings":{},"carried":{"scopes":{")" + upper + R"(":null}})")},
      {"a scope naming no account", document("", R"("bindings":{},"carried":{"scopes":{"agent:)" + std::string(kA) + R"(":")" + std::string(kA) + R"("}})")},
      {"a pending default naming no account", document("", R"("bindings":{},"carried":{"pendingDefault":")" + std::string(kA) + R"("})")},
  };
  // Only the refusal is checked, so a new case should break a single rule: with a second mistake
  // in it, the case would still pass after the check it is named for had gone.
  for (AccountProvider provider : kBoth) {
    for (const auto& [name, text] : cases) EXPECT_FALSE(decode_document(provider, text)) << name;
  }
}

TEST(RegistryDocument, TheDocumentSizeLimitHoldsBeforeParsing) {
  const std::string head = R"({"schemaVersion":1,"accounts":[],"bindings":{}})";
  std::string exact = head;
  // The padding goes in before the closing brace, where white space is allowed, so the text stays
  // valid JSON at exactly 4,194,304 bytes. One more space at the end would be just as valid, which
  // leaves the size as the only reason to refuse it.
  exact.insert(exact.size() - 1, std::string(kMaxDocumentBytes - head.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxDocumentBytes);
  EXPECT_TRUE(decode_document(AccountProvider::Codex, exact));
  EXPECT_FALSE(decode_document(AccountProvider::Codex, exact + " "));
}

TEST(RegistryDocument, BindingsAreCountedAndMustBeDistinctWhileRepeatedScopesKeepTheLast) {
  std::string bindings = R"("bindings":{)";
  // Counting from 0 up to and including kMaxBindings gives 100,001 distinct keys. At about 15
  // bytes an entry the text is near 1.5 MB, well under the size limit, so the count is what stops
  // it.
  for (std::size_t i = 0; i <= kMaxBindings; ++i) bindings += (i > 0 ? ",\"c:" : "\"c:") + std::to_string(i) + "\":null";
  bindings += "}";
  EXPECT_EQ(error_of(decode_document(AccountProvider::Codex, document("", bindings))).reason,
            "too many account bindings");
  EXPECT_EQ(error_of(decode_document(AccountProvider::Codex, document("", R"("bindings":{"c:1":null,"c:1":null})")))
                .reason,
            "duplicate account binding");
  const std::string scope = "agent:" + std::string(kB);
  // The same scope key comes first with kA and then with null. A reader that kept the first value
  // would give kA here, and one that treated scopes like bindings would refuse the text.
  auto decoded = decode_document(
      AccountProvider::ClaudeCode,
      document(account(kA, false), R"("bindings":{"c:1":null},"carried":{"scopes":{")" + scope + R"(":")" +
                                       std::string(kA) + R"(",")" + scope + R"(":null}})"));
  ASSERT_TRUE(decoded) << decoded.error().reason;
  EXPECT_EQ(decoded->carried.scopes.at(scope), std::nullopt) << "the last value is kept";
}

// The checks only the Claude Code registry makes: each case is refused by
// Claude and accepted by Codex.
TEST(RegistryDocument, TheTwinsDifferInTheAccountAndBindingChecks) {
  // The doubled backslash puts the two characters of a JSON escape into the text, so the tab
  // appears only once the name is decoded. A raw tab would be invalid JSON and refused by both
  // registries.
  const std::string tab_name = account(kA, true, "Wo\\trk");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a repeated account id", document(account(kA, true) + "," + account(kA, false))},
      {"the nil account id", document(account("00000000-0000-0000-0000-000000000000", false))},
      {"a name of 129 bytes", document(account(kA, true, std::string(129, 'n')))},
      {"an empty name", document(account(kA, true, ""))},
      {"a tab in a name", document(tab_name)},
      {"a default naming a signed-out account",
       document(account(kA, false), R"("defaultAccountId":")" + std::string(kA) + R"(","bindings":{})")},
      {"a binding to an unknown id", document(account(kA, true), R"("bindings":{"chat:1":")" + std::string(kB) + R"("})")},
      {"a binding key with a control character", document("", R"("bindings":{"chat:\u0001":null})")},
  };
  // Acceptance by Codex proves that the text is well formed and within the shared limits, so the
  // refusal by Claude Code must come from one of its own checks.
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(decode_document(AccountProvider::ClaudeCode, text)) << name;
    EXPECT_TRUE(decode_document(AccountProvider::Codex, text)) << name;
  }
  EXPECT_TRUE(decode_document(AccountProvider::ClaudeCode, document(account(kA, true, std::string(128, 'n')))))
      << "128 bytes pass";
}

TEST(RegistryDocument, ControlCharactersIncludeTheC1Range) {
  EXPECT_FALSE(has_control_characters("plain é text"));
  EXPECT_TRUE(has_control_characters("tab\there"));
  EXPECT_TRUE(has_control_characters("del\x7f"));
  // The bytes C2 85 are U+0085, inside the C1 range, while C2 A0 below is U+00A0, the first
  // character past its end. The lead byte is the same, so the second byte has to decide.
  EXPECT_TRUE(has_control_characters("c1\xc2\x85"));
  EXPECT_FALSE(has_control_characters("nbsp\xc2\xa0"));
}

}  // namespace
}  // namespace vz::agents::provider_accounts
