/*
 * Walks through the error kinds for both providers and checks that log names and Claude sentences
 * are distinct and that sentences name their provider.
 */
#include "agents/provider_accounts/account_error.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vz::agents::provider_accounts {
namespace {

// Kept by hand: a new kind is tested only once it is added here.
constexpr AccountErrorKind kKinds[] = {
    AccountErrorKind::Storage,       AccountErrorKind::AccountUnavailable, AccountErrorKind::InvalidRequest,
    AccountErrorKind::SignInFailed,  AccountErrorKind::SignInRequired,     AccountErrorKind::AccountBusy,
    AccountErrorKind::SignInInProgress, AccountErrorKind::DifferentAccount, AccountErrorKind::SignInCancelled,
    AccountErrorKind::KeyringUnavailable,
};

TEST(AccountError, EveryKindHasItsOwnCodeAndEachProviderItsOwnSentence) {
  std::set<std::string_view> codes;
  std::set<std::string_view> claude;
  for (AccountErrorKind kind : kKinds) {
    const AccountError claude_error{AccountProvider::ClaudeCode, kind};
    const AccountError codex_error{AccountProvider::Codex, kind};
    // The insert reports false for a text already in the set, so a duplicate fails at the kind
    // that repeats it.
    EXPECT_TRUE(codes.insert(claude_error.code()).second) << claude_error.code();
    EXPECT_EQ(claude_error.code(), codex_error.code());
    EXPECT_TRUE(claude.insert(claude_error.message()).second) << claude_error.message();
    EXPECT_NE(claude_error.message().find("Claude"), std::string_view::npos) << claude_error.code();
    // AccountBusy belongs to Claude Code, and its Codex half is the storage sentence again. For
    // the same reason Codex sentences are not checked for being distinct.
    if (kind != AccountErrorKind::AccountBusy) {
      EXPECT_NE(codex_error.message().find("Codex"), std::string_view::npos) << codex_error.code();
    }
  }
  EXPECT_EQ((AccountError{AccountProvider::ClaudeCode, AccountErrorKind::DifferentAccount}).message(),
            "Claude signed in as a different account than this one. Switch to this account at https://claude.ai in "
            "your browser, then reconnect — or use Add account for the other login.");
}

}  // namespace
}  // namespace vz::agents::provider_accounts
