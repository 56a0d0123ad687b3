#pragma once

// The application's own record of what a browser surface shows and where it
// can go: the single source of the surface view the front end reads.
//
// Changes are made through candidates: a complete copy with some fields
// changed, whose revision `revision_for_candidate` decides. The revision
// rises by one per change the front end can see (and never past 2^53 - 1,
// the largest integer a JSON number keeps exactly), so a reader waiting for
// "something new" compares revisions. Each set_/accept_ operation answers
// whether the revision changed (the caller then wakes the surface's
// waiters); each ensure_ twin only checks that the change could be recorded,
// so that a command refuses before it asks the native view to act.
//
// The history is kept here, not in the native view: back and forward load a
// recorded address like any other navigation, and what the view reports
// corrects the history afterwards.
//
// Addresses have passed validate_browser_navigation; two addresses are equal
// when their serializations are byte for byte equal. Not thread-safe: every
// operation runs under the surface's metadata lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "browser/browser_error.hpp"

namespace vz::browser {

inline constexpr std::uint64_t kMaxBrowserRevision = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxBrowserHistory = 128;
inline constexpr std::size_t kMaxTitleClusters = 256;
inline constexpr std::size_t kMaxTitleBytes = 1'024;

enum class TransportSecurity : std::uint8_t { Secure, Local, Insecure };
// "secure", "local", "insecure".
std::string_view name(TransportSecurity security);

// https is secure; otherwise a loopback host (127.x.x.x, ::1, localhost or a
// domain whose last label is localhost) is local; everything else insecure.
TransportSecurity transport_security(const boost::urls::url& url);
// The address without its query and fragment.
std::string display_url(const boost::urls::url& url);
// At most 256 grapheme clusters and 1,024 bytes, C0 and C1 controls turned
// into spaces, trimmed; "Browser" when nothing is left.
std::string safe_title(std::string_view text);

enum class BrowserNavigationAction : std::uint8_t {
  Back,
  Forward,
  Reload,
  StartDesignMode,
  StopDesignMode,
  Stop,
  OpenExternal,
};
// The actions as the front end names them.
inline constexpr std::array<std::pair<BrowserNavigationAction, std::string_view>, 7> kNavigationActionNames = {{
    {BrowserNavigationAction::Back, "back"},
    {BrowserNavigationAction::Forward, "forward"},
    {BrowserNavigationAction::Reload, "reload"},
    {BrowserNavigationAction::StartDesignMode, "startDesignMode"},
    {BrowserNavigationAction::StopDesignMode, "stopDesignMode"},
    {BrowserNavigationAction::Stop, "stop"},
    {BrowserNavigationAction::OpenExternal, "openExternal"},
}};
std::string_view name(BrowserNavigationAction action);
std::optional<BrowserNavigationAction> navigation_action_named(std::string_view text);

struct BrowserMetadata {
  // What the surface shows at `url`, loading, with `url` as its only history.
  BrowserMetadata(boost::urls::url opened, bool visible);

  std::optional<std::size_t> pending_history_target;  // the entry back or forward is loading
  boost::urls::url url;
  std::string title;
  std::vector<boost::urls::url> history;  // oldest first, 1 to 128 entries
  std::uint64_t revision = 0;
  std::size_t history_index = 0;  // always below history.size()
  bool loading = true;
  bool visible = false;
  bool design_mode = false;
  // The view's own reports of a load starting or finishing, counted (not
  // shown): a command compares the count across the load it issues.
  std::uint64_t load_reports = 0;

  bool can_go_back() const { return history_index != 0; }
  bool can_go_forward() const { return history_index + 1 < history.size(); }

  // The candidate's revision: unchanged when nothing visible differs, one
  // more when something does; Unavailable when that would pass the limit.
  std::expected<std::uint64_t, BrowserError> revision_for_candidate(const BrowserMetadata& candidate) const;

  std::expected<bool, BrowserError> set_loading(bool value);
  std::expected<void, BrowserError> ensure_loading(bool value) const;
  std::expected<bool, BrowserError> set_design_mode(bool value);
  std::expected<void, BrowserError> ensure_design_mode(bool value) const;
  std::expected<bool, BrowserError> set_visible(bool value);
  // Stores the safe title of `text`.
  std::expected<bool, BrowserError> set_title(std::string_view text);
  std::expected<bool, BrowserError> accept_navigation(const boost::urls::url& target);
  std::expected<void, BrowserError> ensure_accept_navigation(const boost::urls::url& target) const;
  // What a command records once the view took the load it issued (a
  // navigation, or a reload): the page counts as loading unless the view
  // reported a load since `reports_before`, the count read before the load
  // was issued. A quick load, or one that fails at once, can settle before
  // the command gets here, and then the view's report stands.
  std::expected<bool, BrowserError> accept_issued_navigation(const boost::urls::url& target,
                                                             std::uint64_t reports_before);
  std::expected<bool, BrowserError> accept_issued_reload(std::uint64_t reports_before);

  // Loading `target`: the move to a pending back or forward entry, the
  // current entry again, or a new entry after the current one (the entries
  // after it dropped, the oldest dropped past 128).
  BrowserMetadata navigation_candidate(const boost::urls::url& target) const;
  // The entry back or forward loads, recorded as the pending target (no
  // revision); none for other actions and at either end of the history.
  std::optional<boost::urls::url> navigation_target(BrowserNavigationAction action);
  // Brings the record in line with what the view displays: the current
  // entry, a fall-back to the previous one (the abandoned entry forgotten),
  // or a new entry.
  std::expected<bool, BrowserError> reconcile_displayed(const boost::urls::url& shown, bool now_loading);
  // An in-page move (only the fragment differs): the current entry becomes
  // `moved` in place, without a new entry.
  std::expected<bool, BrowserError> move_in_page(const boost::urls::url& moved);

 private:
  std::expected<bool, BrowserError> replace_with(BrowserMetadata candidate);
  std::expected<void, BrowserError> recordable(const BrowserMetadata& candidate) const;
};

bool same_url(const boost::urls::url& a, const boost::urls::url& b);
// Equal up to and including the query, different after it.
bool differs_only_in_fragment(const boost::urls::url& a, const boost::urls::url& b);

}  // namespace vz::browser
