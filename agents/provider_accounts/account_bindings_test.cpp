/*
 * Checks eviction, re-recording, account choice and scope keys on lists and documents built in
 * memory. Sessions, accounts and scopes all take their UUIDs from small numbers through id, so an
 * entry's number is also its starting index in a generated list. The eviction and choice tests run
 * tables of cases whose names are printed on failure. The limits appear as plain numbers in the
 * binding tests, so changing kKeptBindings or kProtectedBindings means working these cases out
 * again.
 */
#include "agents/provider_accounts/account_bindings.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::agents::provider_accounts {
namespace {

// The fixed part is 24 characters and the number is padded to 12, which with the terminator fills
// the 37 bytes exactly. A number of more than 12 digits would be cut off. For example, id(11) ends
// in 000000000011.
core::Uuid id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

std::string key(int n) { return session_key("chat", id(n)); }

// `n` entries keyed 0..n-1, oldest first; `bound(i)` picks the account.
template <typename Bound>
std::vector<Binding> entries(int n, Bound bound) {
  std::vector<Binding> list;
  for (int i = 0; i < n; ++i) list.emplace_back(key(i), bound(i));
  return list;
}

TEST(AccountBindings, RecordingThe4097thEntryEvictsTheOldestUnboundOutsideTheNewest2048) {
  const core::Uuid a = id(1'000'001);
  struct Case {
    const char* name;
    int unbound_at;  // the only unbound entry, or -1
    int evicted;
  };
  // The new key makes 4,097 entries, so one must go and the protected part starts at index 2,049.
  // Index 100 lies before it and is dropped for being unbound; index 3,000 lies inside it, so the
  // bound entry 0 goes instead.
  const Case cases[] = {
      {"an old unbound entry goes first", 100, 100},
      {"with none, the oldest of any kind", -1, 0},
      {"an unbound entry among the newest 2,048 is kept", 3000, 0},
  };
  for (const Case& c : cases) {
    auto list = entries(4096, [&](int i) { return i == c.unbound_at ? std::nullopt : std::optional(a); });
    record_binding(list, key(5000), a);
    ASSERT_EQ(list.size(), 4096u) << c.name;
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const Binding& b) { return b.first == key(c.evicted); }), 0)
        << c.name;
    EXPECT_EQ(list.back().first, key(5000)) << c.name;
  }
}

TEST(AccountBindings, ReResolvingAnOldBindingMovesItAndARecentOneStays) {
  const core::Uuid a = id(1'000'001);
  auto list = entries(4096, [&](int) { return std::optional(a); });
  auto unchanged = list;
  // 4,000 + 2,048 reaches 4,096, so the entry counts as recent and the whole list must compare
  // equal.
  record_binding(list, key(4000), a);  // among the newest 2,048, same account
  EXPECT_EQ(list, unchanged);
  // 10 + 2,048 is short of 4,096, so the entry is erased and appended. The entries behind it shift
  // down by one, which puts key(11) at index 10.
  record_binding(list, key(10), a);  // older: moved to the newest end
  EXPECT_EQ(list.size(), 4096u);
  EXPECT_EQ(list.back().first, key(10));
  EXPECT_EQ(list[10].first, key(11));
  record_binding(list, key(4000), std::nullopt);  // another account: moved too
  EXPECT_EQ(list.back(), Binding(key(4000), std::nullopt));
}

TEST(AccountBindings, ChoiceGoesFromBindingToCarriedScopeToDefault) {
  const core::Uuid a = id(1), b = id(2), c = id(3), agent = id(10), workspace = id(11);
  Document document;
  // Account c is the one left disconnected, so the session bound to it must fail.
  for (const core::Uuid& account : {a, b, c}) {
    document.accounts.push_back(Account{.id = account, .name = "n", .connected = account != c});
  }
  document.default_account_id = a;
  document.carried.scopes = {{"agent:" + agent.to_string(), b},
                             {"workspace:" + workspace.to_string(), std::nullopt}};
  document.bindings = {{key(1), b}, {key(2), std::nullopt}, {key(3), c}};
  const auto scopes = scope_keys(agent, workspace);
  const auto only_workspace = scope_keys(std::nullopt, workspace);
  struct Case {
    const char* name;
    std::string session;
    bool defaults;
    std::vector<std::string> scopes;
    // The two layers differ: an empty outer optional expects the error, while a filled outer one
    // holding an empty inner one expects success with no account.
    std::optional<std::optional<core::Uuid>> chosen;  // none: account unavailable
  };
  const Case cases[] = {
      {"a binding wins over everything", key(1), true, scopes, std::optional(b)},
      {"a binding to no account stays so", key(2), true, scopes, std::optional<core::Uuid>()},
      {"a binding to a signed-out account fails, no fallback", key(3), true, scopes, std::nullopt},
      {"without defaults an unbound session has none", key(9), false, scopes, std::optional<core::Uuid>()},
      {"the agent's scope before the workspace's", key(9), true, scopes, std::optional(b)},
      {"a carried null means no account", key(9), true, only_workspace, std::optional<core::Uuid>()},
      {"no scope keys: the default", key(9), true, {}, std::optional(a)},
  };
  for (const Case& c : cases) {
    auto chosen = choose_account(AccountProvider::ClaudeCode, document, c.session, c.defaults, c.scopes);
    if (!c.chosen) {
      EXPECT_EQ(chosen.error().kind, AccountErrorKind::AccountUnavailable) << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name;
      EXPECT_EQ(*chosen, *c.chosen) << c.name;
    }
  }
}

TEST(AccountBindings, ScopeKeysAndCarriedScopes) {
  // This id has hexadecimal letters, unlike those from id(), so the upper-case form below really
  // is a different text.
  const core::Uuid agent = *core::Uuid::parse("a1b2c3d4-0000-4000-8000-00000000abcd"), workspace = id(11);
  EXPECT_TRUE(scope_keys(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(scope_keys(agent, std::nullopt), std::vector<std::string>{"agent:" + agent.to_string()});
  EXPECT_EQ(scope_keys(agent, workspace).size(), 2u);

  std::string upper = agent.to_string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string digits = agent.to_string();
  std::erase(digits, '-');
  const std::pair<std::string, bool> keys[] = {
      {"workspace:" + workspace.to_string(), true},
      {"agent:" + agent.to_string(), true},
      {"agent:urn:uuid:" + agent.to_string(), true},
      {"agent:" + upper, false},
      {"agent:{" + agent.to_string() + "}", false},
      {"agent:" + digits, false},
      {"agent:00000000-0000-0000-0000-000000000000", false},
      {"chat:" + agent.to_string(), false},
  };
  for (const auto& [text, valid] : keys) EXPECT_EQ(valid_scope_key(text), valid) << text;

  CarriedPolicies carried;
  EXPECT_TRUE(carry_scope(carried, "agent:" + agent.to_string(), std::nullopt));
  // The refused call must also leave the stored none in place, which the next line checks.
  EXPECT_FALSE(carry_scope(carried, "agent:" + agent.to_string(), workspace));
  EXPECT_EQ(carried.scopes.begin()->second, std::nullopt);
  // Every i gives a key not yet carried, so each pass adds one scope and the loop ends exactly at
  // the limit. The workspace key after it is new, so only the limit can refuse it.
  for (int i = 1; carried.scopes.size() < kMaxScopes; ++i) carry_scope(carried, "agent:" + id(i).to_string(), {});
  EXPECT_FALSE(carry_scope(carried, "workspace:" + workspace.to_string(), std::nullopt));
}

}  // namespace
}  // namespace vz::agents::provider_accounts
