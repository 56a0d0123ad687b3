/*
 * These tests pin the observable rules of the signed-in user and the sign-in snapshot: text
 * limits, the JSON accepted from the service, the order of checks and the JSON handed to the
 * window. Most of them walk a table of inputs with expected results and stream the input into the
 * failure message, so a broken row can be told from its neighbours. Sentences, codes and JSON are
 * written out literally, which makes a changed word or a changed member order fail here. Tests
 * that need a valid user dereference the result of `AuthUser::create` directly, so those inputs
 * must keep passing its checks.
 */
#include "domain/shell/auth_user.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "tests/support/error_of.hpp"
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

// Tests of `create` and `validate` compare these sentences whole, while tests of the JSON reader
// only look for them inside the error message.
constexpr std::string_view kIdSentence = "The authentication user identifier is invalid.";
constexpr std::string_view kEmailSentence = "The authentication email address is invalid.";
constexpr std::string_view kNameSentence = "The authentication display name is invalid.";
constexpr std::string_view kRolesSentence = "The authentication role list is invalid.";

using vz::testing::json;
using vz::testing::repeat;

// One scalar value in four UTF-8 bytes. 64 copies are 256 bytes and 128 UTF-16 units, so a limit
// of 64 counted in either of those would refuse text that must pass.
const std::string kFourByte = "\xF0\x9F\x98\x80";  // U+1F600
// White space outside ASCII, two bytes long, so a check that knows only the ASCII space is caught.
const std::string kNoBreakSpace = "\xC2\xA0";

TEST(AuthText, RequiredTextCountsScalarsAndRefusesEdgesAndControls) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The no-break space is refused at the end but accepted between two words. The U+0085 literal is
  // split because a hex escape takes in every hex digit after it, and the letter b is one.
  const Case cases[] = {
      {repeat(kFourByte, 64), true},
      {repeat(kFourByte, 65), false},
      {"", false},
      {"name" + kNoBreakSpace, false},
      {" name", false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {"first" + kNoBreakSpace + "last", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_required_text(c.text, 64), c.valid) << c.text;
}

TEST(AuthText, EmailNeedsOneAtSignBetweenBoundedLocalPartAndDomain) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The bounds are tested one at a time: 65 local characters fail although the whole address has
  // only 77, and 64 + 1 + 255 reaches the total of 320 exactly. The no-break space row shows that
  // inner white space is refused here, unlike in a required text.
  const Case cases[] = {
      {"a@b", true},
      {repeat("l", 64) + "@example.com", true},
      {repeat("l", 65) + "@example.com", false},
      {"a@" + repeat("d", 255), true},
      {"a@" + repeat("d", 256), false},
      {"@example.com", false},
      {"user@", false},
      {"a@@b", false},
      {"a@b@c", false},
      {"a b@c", false},
      {"a" + kNoBreakSpace + "b@c", false},
      {"nodomain", false},
      {repeat("l", 64) + "@" + repeat("d", 255), true},  // 320 characters, the most there can be
      {repeat("l", 64) + "@" + repeat("d", 256), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_email(c.text), c.valid) << c.text;
}

TEST(AuthUserWire, ReadsDefaultsAndBothRoleForms) {
  // A null name and the missing "emailVerified" and "roles" must all read without an error.
  auto bare = read_auth_user(json(R"({"id":"u1","email":"ana@example.com","name":null})"));
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_FALSE(bare->email_verified);
  EXPECT_TRUE(bare->roles.empty());
  EXPECT_FALSE(bare->name.has_value());

  struct Case {
    const char* roles;
    std::optional<std::vector<std::string>> expected;
  };
  // No value stands for a failed read, which is different from the empty list that "[]" gives.
  // Mixed arrays appear in both orders, so the refusal cannot depend on which form comes first.
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {R"(["admin","staff"])", std::vector<std::string>{"admin", "staff"}},
      {R"([{"name":"admin","x":1}])", std::vector<std::string>{"admin"}},
      {R"(["admin",{"name":"x"}])", std::nullopt},
      {R"([{"name":"x"},"admin"])", std::nullopt},
      {R"([{"title":"x"}])", std::nullopt},
      {R"([1])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"u1","email":"ana@example.com","roles":)") + c.roles + "}";
    auto wire = read_auth_user_wire(json(text));
    EXPECT_EQ(wire ? std::optional(wire->roles) : std::nullopt, c.expected) << c.roles;
    if (!wire) {
      // The message has to name the member at fault, whichever way the role list is wrong.
      EXPECT_NE(wire.error().message.find("roles"), std::string::npos) << wire.error().message;
    }
  }
}

TEST(AuthUserWire, RefusesWrongTypesAndFailedChecks) {
  struct Case {
    const char* text;
    std::string_view fragment;
  };
  // "emailVerified" may be missing but not null. In the last row both the id and the address are
  // bad, so finding the id sentence proves which check runs first.
  const Case cases[] = {
      {R"({"email":"a@b"})", "missing field `id`"},
      {R"({"id":null,"email":"a@b"})", "invalid type"},
      {R"({"id":"u","email":"a@b","emailVerified":null})", "invalid type"},
      {R"({"id":"u","email":"a@b","name":""})", kNameSentence},
      {R"({"id":"u","email":"a b@c"})", kEmailSentence},
      {R"({"id":"","email":"bad"})", kIdSentence},
  };
  for (const auto& c : cases) {
    auto user = read_auth_user(json(c.text));
    ASSERT_FALSE(user.has_value()) << c.text;
    EXPECT_NE(user.error().message.find(c.fragment), std::string::npos) << c.text << ": " << user.error().message;
  }
  auto extra = read_auth_user(json(R"({"id":"u","email":"a@b","emailVerified":true,"avatarUrl":"x"})"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(extra->email_verified);
}

TEST(AuthUser, ChecksInOrderWithTheirSentences) {
  // One role above the limit of 32. After `pop_back` exactly 32 remain and pass, which also shows
  // that repeated role names are accepted.
  std::vector<std::string> many_roles(33, "role");
  auto too_many = AuthUser::create("u1", "a@b", true, many_roles);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), AppErrorKind::InvalidRequest);
  EXPECT_EQ(too_many.error().sentence(), kRolesSentence);
  many_roles.pop_back();
  EXPECT_TRUE(AuthUser::create("u1", "a@b", true, many_roles).has_value());

  auto id_first = AuthUser::create("", "not-an-address", false, {});
  ASSERT_FALSE(id_first.has_value());
  EXPECT_EQ(id_first.error().sentence(), kIdSentence);

  // The fields are public and can change after `create`, so `validate` has to find the damage by
  // itself. The name is repaired before the empty role is added, because a bad name would be
  // reported first.
  AuthUser user = *AuthUser::create("u1", "a@b", false, {"admin"});
  user.name = " padded";
  EXPECT_EQ(error_of(user.validate()).sentence(), kNameSentence);
  user.name = "Ana";
  user.roles.push_back("");
  EXPECT_EQ(error_of(user.validate()).sentence(), kRolesSentence);
}

TEST(AuthUser, VisibleNameComesFromTheEmailWhenNoNameIsSet) {
  struct Case {
    std::string email;
    std::optional<std::string> name;
    std::string expected;
  };
  // The cut counts the upper-cased first character: 200 letters become "X" and 127 more, 128 in
  // all. A name that is set comes back with its spaces, and an empty local part gives an empty
  // result.
  const Case cases[] = {
      {"ana.lopez@example.com", std::nullopt, "Ana.lopez"},
      {"\xC3\x9F"
       "ert@example.com",
       std::nullopt, "SSert"},  // ß upper-cases to SS
      {repeat("x", 200) + "@example.com", std::nullopt, "X" + repeat("x", 127)},
      {"ana@example.com", "  Ana  ", "  Ana  "},
      {"@example.com", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Filled field by field instead of through `create`, which would refuse the padded name and
    // the address without a local part.
    AuthUser user;
    user.email = c.email;
    user.name = c.name;
    EXPECT_EQ(user.visible_name(), c.expected) << c.email;
  }
}

TEST(AuthSnapshot, WritesOnlyWhatIsKnown) {
  AuthSnapshot signed_out{7, AuthPhase{AuthPhase::SignedOut{}}, std::nullopt, true, std::nullopt};
  EXPECT_EQ(core::write_json(to_json(signed_out)),
            R"({"schemaVersion":2,"revision":7,"phase":{"kind":"signedOut"},"canReopenBrowser":true})");

  // A user that is present with nothing known about it is written as an empty object, whereas the
  // snapshot above has no user and leaves the member out.
  AuthSnapshot waiting{8, AuthPhase{AuthPhase::SigningIn{SignInStep::WaitingForBrowser}}, AuthSnapshotUser{}, false,
                       AuthProblem::SignInTimedOut};
  EXPECT_EQ(core::write_json(to_json(waiting)),
            R"({"schemaVersion":2,"revision":8,"phase":{"kind":"signingIn","step":"waitingForBrowser"},)"
            R"("user":{},"canReopenBrowser":false,"problem":{"code":"sign_in_timed_out",)"
            R"("message":"Sign-in timed out. Try again when you are ready."}})");

  // No display name is set, so the "Ana" expected below is derived from the address by
  // `visible_name`.
  AuthUser user = *AuthUser::create("u1", "ana@example.com", true, {});
  AuthSnapshot signed_in{9, AuthPhase{AuthPhase::SignedIn{}}, AuthSnapshotUser::of(user), false, std::nullopt};
  EXPECT_EQ(core::write_json(to_json(signed_in)),
            R"({"schemaVersion":2,"revision":9,"phase":{"kind":"signedIn"},)"
            R"("user":{"email":"ana@example.com","name":"Ana"},"canReopenBrowser":false})");
}

TEST(AuthProblem, EveryProblemHasItsCodeAndSentence) {
  // The rows are kept by hand, so a new `AuthProblem` value needs its own row to be tested.
  const std::pair<AuthProblem, std::string_view> expected[] = {
      {AuthProblem::SignInUnavailable, "sign_in_unavailable"},
      {AuthProblem::BrowserUnavailable, "browser_unavailable"},
      {AuthProblem::SignInTimedOut, "sign_in_timed_out"},
      {AuthProblem::SessionUnavailable, "session_unavailable"},
      {AuthProblem::ServiceUnavailable, "service_unavailable"},
      {AuthProblem::UnexpectedResponse, "unexpected_response"},
      {AuthProblem::CredentialStoreUnavailable, "credential_store_unavailable"},
      {AuthProblem::SignInRefused, "sign_in_refused"},
      {AuthProblem::CertificateUntrusted, "certificate_untrusted"},
  };
  for (const auto& [problem, problem_code] : expected) {
    EXPECT_EQ(code(problem), problem_code);
    EXPECT_TRUE(message(problem).ends_with("."));
  }
  EXPECT_EQ(message(AuthProblem::CredentialStoreUnavailable),
            "Your system credential store is unavailable, so Velmora will not remember your sign-in after it quits.");
}

}  // namespace
}  // namespace vz::domain
