/*
 * Checks the browser record as plain values, with no native view: its opening state, the address
 * and title helpers, the revision rule, the history and the action names. Most history tests start
 * from browsed, which loads and finishes a list of pages, and compare the entries as strings.
 * Exact revisions are mostly measured from a starting value, so they do not depend on how many
 * steps the setup took.
 */
#include "browser/browser_metadata.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/browser_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::browser {
namespace {

using testing::at;
using vz::testing::error_of;

// Turns the history into its serialized addresses, the same form same_url compares, so a failure
// prints readable text.
std::vector<std::string> entries(const BrowserMetadata& m) {
  std::vector<std::string> out;
  for (const auto& entry : m.history) out.emplace_back(entry.buffer());
  return out;
}

// Opened at `first`, then loaded and finished at each of `more` in turn.
BrowserMetadata browsed(std::string_view first, std::initializer_list<std::string_view> more = {}) {
  BrowserMetadata m(at(first), false);
  // EXPECT_TRUE on these results asks only whether the change was recorded, not whether it was
  // visible. Comparing with true or false, as the tests below do, checks both success and the
  // answer.
  EXPECT_TRUE(m.set_loading(false));
  for (std::string_view next : more) {
    EXPECT_TRUE(m.accept_navigation(at(next)));
    EXPECT_TRUE(m.set_loading(false));
  }
  return m;
}

TEST(BrowserMetadata, AFreshRecordIsLoadingAtItsOpeningAddress) {
  // The capital letter, query and fragment are there to show that the history keeps the address
  // exactly as opened.
  BrowserMetadata m(at("https://Example.com/a?q=1#top"), true);
  EXPECT_EQ(m.revision, 0u);
  EXPECT_TRUE(m.loading);
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(m.design_mode);
  EXPECT_FALSE(m.can_go_back());
  EXPECT_FALSE(m.can_go_forward());
  // The title starts as the host with its case kept, until a page title replaces it.
  EXPECT_EQ(m.title, "Example.com");
  EXPECT_EQ(entries(m), std::vector<std::string>{"https://Example.com/a?q=1#top"});
  EXPECT_EQ(m.set_loading(true), false);  // already loading: nothing visible changes
  EXPECT_EQ(m.revision, 0u);
}

TEST(BrowserMetadata, DisplayUrlDropsQueryAndFragment) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"https://example.com/a?q=1#top", "https://example.com/a"},
      {"https://example.com/a#top", "https://example.com/a"},
      {"https://example.com/a?q", "https://example.com/a"},
      {"http://example.com:8080/", "http://example.com:8080/"},
  };
  for (const auto& [address, shown] : table) EXPECT_EQ(display_url(at(address)), shown) << address;
}

TEST(BrowserMetadata, TransportSecurityByHost) {
  const std::pair<std::string_view, TransportSecurity> table[] = {
      {"https://example.com/", TransportSecurity::Secure},
      {"https://127.0.0.1/", TransportSecurity::Secure},
      {"http://LOCALHOST:3000/", TransportSecurity::Local},
      {"http://localhost/", TransportSecurity::Local},
      {"http://app.dev.localhost/", TransportSecurity::Local},
      {"http://app.Localhost:8080/x", TransportSecurity::Local},
      {"http://127.1.2.3/", TransportSecurity::Local},
      {"http://[::1]:8000/", TransportSecurity::Local},
      {"http://10.0.0.1/", TransportSecurity::Insecure},
      {"http://128.0.0.1/", TransportSecurity::Insecure},
      {"http://[::2]/", TransportSecurity::Insecure},
      {"http://localhost.example.com/", TransportSecurity::Insecure},
      {"http://notlocalhost/", TransportSecurity::Insecure},
      {"http://example.com/", TransportSecurity::Insecure},
  };
  for (const auto& [address, security] : table) {
    // Comparing the names makes a mismatch print as words instead of raw enum values.
    EXPECT_EQ(name(transport_security(at(address))), name(security)) << address;
  }
}

TEST(BrowserMetadata, SafeTitles) {
  const std::string e_acute = "e\xCC\x81";     // one cluster of 3 bytes
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman: 11 bytes
  std::string clusters_257;
  // 771 bytes stay under the byte limit, so only the cluster limit can cut this text.
  for (int i = 0; i < 257; ++i) clusters_257 += e_acute;  // 771 bytes
  std::string over_bytes;
  // The reverse case: 100 clusters are within 256, so only the byte limit can cut.
  for (int i = 0; i < 100; ++i) over_bytes += family;  // 100 clusters, 1,100 bytes
  struct Case {
    std::string text;
    std::string title;
  };
  const std::vector<Case> table = {
      {"Docs", "Docs"},
      {"  padded\t ", "padded"},
      {"a\tb\nc\x7F" "d\xC2\x85" "e", "a b c d e"},
      {"\x01\x02 \t\r\n \xC2\x9F", "Browser"},
      {"", "Browser"},
      {"\xE3\x80\x80", "Browser"},                                // ideographic space only
      {"\xE2\x80\x8F" "abc\xE2\x80\xAE", "\xE2\x80\x8F" "abc\xE2\x80\xAE"},  // bidi controls are kept
      {std::string(300, 'x'), std::string(256, 'x')},
      {clusters_257, clusters_257.substr(0, 256 * e_acute.size())},
      {over_bytes, over_bytes.substr(0, 93 * family.size())},  // the 94th cluster would pass 1,024 bytes
  };
  for (const Case& c : table) EXPECT_EQ(safe_title(c.text), c.title) << c.text.substr(0, 32);
  // Of 2,000 one-byte clusters 256 remain, far below 1,024 bytes, so the cluster limit decides
  // here.
  EXPECT_EQ(safe_title(std::string(2'000, 'y')).size(), 256u);
}

TEST(BrowserMetadata, RevisionRisesOnlyOnVisibleChanges) {
  BrowserMetadata m = browsed("https://example.com/a?x=1");
  const std::uint64_t start = m.revision;
  // Same address with another query, while not loading: loading and the new
  // entry make one visible change, not two.
  EXPECT_EQ(m.accept_navigation(at("https://example.com/a?x=2")), true);
  EXPECT_EQ(m.revision, start + 1);
  // The entry was added although the displayed address, which has no query, stayed the same.
  EXPECT_EQ(m.history.size(), 2u);
  // Again while loading: nothing visible changes.
  EXPECT_EQ(m.accept_navigation(at("https://example.com/a?x=2")), false);
  EXPECT_EQ(m.revision, start + 1);
  // A fragment or a query alone is not visible; the title is.
  BrowserMetadata candidate = m;
  candidate.url = at("https://example.com/a?x=3#f");
  // Set on the copy only, to show that a pending target is no visible difference either.
  candidate.pending_history_target = 0;
  // Equal to the revision m already has: the candidate would be stored without a rise.
  EXPECT_EQ(m.revision_for_candidate(candidate), start + 1);
  EXPECT_EQ(m.set_title("News"), true);
  EXPECT_EQ(m.set_title("News"), false);
  EXPECT_EQ(m.set_design_mode(true), true);
  EXPECT_EQ(m.set_visible(true), true);
  // Four rises since the start: the navigation, the title, design mode and visibility. The
  // repeated navigation and the repeated title added none.
  EXPECT_EQ(m.revision, start + 4);
}

TEST(BrowserMetadata, TheRevisionStopsAtTheLargestSafeInteger) {
  BrowserMetadata m = browsed("https://example.com/");
  // Set directly, since 2^53 - 1 changes cannot be made one by one.
  m.revision = kMaxBrowserRevision;
  EXPECT_EQ(m.set_loading(false), false);  // nothing visible: still fine
  EXPECT_TRUE(m.ensure_loading(false));
  // The page is not loading, so this would be a visible change and need a revision above the
  // limit.
  EXPECT_EQ(error_of(m.ensure_loading(true)), BrowserError::Unavailable);
  EXPECT_EQ(error_of(m.set_design_mode(true)), BrowserError::Unavailable);
  EXPECT_EQ(error_of(m.ensure_accept_navigation(at("https://example.com/b"))), BrowserError::Unavailable);
  // The ensure_ twin and the operation itself must refuse alike, as a command relies on the first
  // to predict the second.
  EXPECT_EQ(error_of(m.accept_navigation(at("https://example.com/b"))), BrowserError::Unavailable);
  EXPECT_EQ(entries(m), std::vector<std::string>{"https://example.com/"});  // unchanged
  EXPECT_FALSE(m.design_mode);
  // Past the limit even a change that shows nothing is refused, unlike at the limit itself.
  m.revision = kMaxBrowserRevision + 1;
  EXPECT_EQ(error_of(m.set_loading(false)), BrowserError::Unavailable);
}

TEST(BrowserMetadata, BackThenNavigateDropsTheForwardEntries) {
  BrowserMetadata m = browsed("https://a.test/", {"https://b.test/", "https://c.test/"});
  ASSERT_EQ(m.history_index, 2u);

  auto target = m.navigation_target(BrowserNavigationAction::Back);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->buffer(), "https://b.test/");
  // Asking for the target only notes entry 1; the index moves from 2 to 1 when the navigation is
  // accepted.
  EXPECT_EQ(m.pending_history_target, 1u);
  EXPECT_EQ(m.accept_navigation(*target), true);
  EXPECT_EQ(m.history_index, 1u);
  EXPECT_FALSE(m.pending_history_target);
  EXPECT_TRUE(m.can_go_forward());
  EXPECT_EQ(entries(m), (std::vector<std::string>{"https://a.test/", "https://b.test/", "https://c.test/"}));

  ASSERT_TRUE(m.set_loading(false));
  // The pending entry is now a.test at index 0, which the next navigation does not match.
  ASSERT_TRUE(m.navigation_target(BrowserNavigationAction::Back));
  // Not the target: the entries after the current one go, the new one follows.
  EXPECT_EQ(m.accept_navigation(at("https://d.test/")), true);
  EXPECT_EQ(entries(m), (std::vector<std::string>{"https://a.test/", "https://b.test/", "https://d.test/"}));
  EXPECT_EQ(m.history_index, 2u);
  EXPECT_FALSE(m.can_go_forward());
}

TEST(BrowserMetadata, NoTargetAtEitherEndOrForOtherActions) {
  // With one entry the index is 0 and the size 1, so back and forward both have nowhere to go. The
  // other actions never select an entry.
  BrowserMetadata m = browsed("https://a.test/");
  for (auto action : {BrowserNavigationAction::Back, BrowserNavigationAction::Forward,
                      BrowserNavigationAction::Reload, BrowserNavigationAction::OpenExternal}) {
    EXPECT_FALSE(m.navigation_target(action));
  }
  EXPECT_FALSE(m.pending_history_target);
  // Now at the newer of two entries, where back would work but forward is still at the end.
  m = browsed("https://a.test/", {"https://b.test/"});
  EXPECT_FALSE(m.navigation_target(BrowserNavigationAction::Forward));
  EXPECT_FALSE(m.pending_history_target);
}

TEST(BrowserMetadata, HistoryKeepsTheNewest128Entries) {
  BrowserMetadata m = browsed("https://example.com/0");
  // Each address is new, so every step adds an entry; with the opening one that makes exactly 128.
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(m.accept_navigation(at("https://example.com/" + std::to_string(i))));
  ASSERT_EQ(m.history.size(), 128u);
  ASSERT_EQ(m.history_index, 127u);
  // The 129th entry pushes out the oldest, so the index stays at 127 while the address under it
  // changes.
  ASSERT_TRUE(m.accept_navigation(at("https://example.com/128")));
  EXPECT_EQ(m.history.size(), 128u);
  EXPECT_EQ(m.history_index, 127u);
  EXPECT_EQ(m.history.front().buffer(), "https://example.com/1");
  EXPECT_EQ(m.history.back().buffer(), "https://example.com/128");
}

TEST(BrowserMetadata, ReconcilingWithWhatTheViewDisplays) {
  // The view shows the current entry: only loading changes.
  BrowserMetadata m = browsed("https://a.test/", {"https://b.test/"});
  // Loading the current address again adds no entry and only sets loading, which the reconcile
  // then clears.
  ASSERT_TRUE(m.accept_navigation(at("https://b.test/")));
  EXPECT_EQ(m.reconcile_displayed(at("https://b.test/"), false), true);
  EXPECT_FALSE(m.loading);

  // A load that failed back to the previous entry forgets the abandoned one.
  ASSERT_TRUE(m.accept_navigation(at("https://c.test/")));
  EXPECT_EQ(m.reconcile_displayed(at("https://b.test/"), false), true);
  EXPECT_EQ(entries(m), (std::vector<std::string>{"https://a.test/", "https://b.test/"}));
  EXPECT_EQ(m.history_index, 1u);
  EXPECT_EQ(m.url.buffer(), "https://b.test/");

  // A redirect elsewhere is a new entry, and clears a pending target.
  ASSERT_TRUE(m.navigation_target(BrowserNavigationAction::Back));
  EXPECT_EQ(m.reconcile_displayed(at("https://z.test/"), true), true);
  EXPECT_FALSE(m.pending_history_target);
  EXPECT_EQ(entries(m), (std::vector<std::string>{"https://a.test/", "https://b.test/", "https://z.test/"}));
  EXPECT_TRUE(m.loading);
}

TEST(BrowserNavigationAction, NamesRoundTrip) {
  // Spelled out here and not taken from the table, so a changed spelling there makes this test
  // fail.
  const std::string_view names[] = {"back", "forward", "reload", "startDesignMode",
                                    "stopDesignMode", "stop", "openExternal"};
  for (std::string_view text : names) {
    auto action = navigation_action_named(text);
    ASSERT_TRUE(action) << text;
    EXPECT_EQ(name(*action), text);
  }
  // The lookup is exact, so a capital letter already makes the name unknown.
  EXPECT_FALSE(navigation_action_named("Back"));
  EXPECT_FALSE(navigation_action_named(""));
}

}  // namespace
}  // namespace vz::browser
