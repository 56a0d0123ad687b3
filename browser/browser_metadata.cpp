/*
 * Keeps a browser surface's address, title, history and flags, and decides which changes count as
 * new to the front end. Each recorded change starts as a full copy of the record with some fields
 * altered, which replace_with gives a revision and swaps in as a whole. The ensure_ methods build
 * the same candidate but stop after the revision check. Back and forward take two steps:
 * navigation_target notes the entry, and the navigation accepted afterwards moves the index to it.
 */
#include "browser/browser_metadata.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::browser {
namespace {

constexpr std::string_view kFallbackTitle = "Browser";

// Folds only A to Z, so the result does not depend on the locale, and inputs of different length
// never match.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Compares the last label as a whole: "app.dev.localhost" gives "localhost" and matches,
// "localhost.example.com" gives "com", and "notlocalhost" has no dot and is compared entire.
bool is_localhost_domain(std::string_view host) {
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  return ascii_iequals(last, "localhost");
}

bool is_title_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

// The cluster as stored: its controls turned into spaces.
std::string cleaned_cluster(std::string_view cluster) {
  std::string out;
  out.reserve(cluster.size());
  core::for_each_scalar(cluster, [&out](char32_t scalar) {
    if (is_title_control(scalar)) {
      out.push_back(' ');
    } else {
      core::append_utf8(out, scalar);
    }
  });
  return out;
}

// What the front end sees of a record; the revision counts changes of it.
bool differs_visibly(const BrowserMetadata& a, const BrowserMetadata& b) {
  // Query, fragment, pending target and load count are left out, so a change in those alone keeps
  // the revision. History counts only through whether back and forward are possible.
  return display_url(a.url) != display_url(b.url) || transport_security(a.url) != transport_security(b.url) ||
         a.title != b.title || a.loading != b.loading || a.can_go_back() != b.can_go_back() ||
         a.can_go_forward() != b.can_go_forward() || a.visible != b.visible || a.design_mode != b.design_mode;
}

// A candidate: a copy with one field changed.
template <typename Field, typename Value>
BrowserMetadata with_field(const BrowserMetadata& current, Field BrowserMetadata::*field, Value value) {
  BrowserMetadata candidate = current;
  candidate.*field = std::move(value);
  return candidate;
}

}  // namespace

std::string_view name(TransportSecurity security) {
  switch (security) {
    case TransportSecurity::Secure:
      return "secure";
    case TransportSecurity::Local:
      return "local";
    case TransportSecurity::Insecure:
      return "insecure";
  }
  return "insecure";
}

TransportSecurity transport_security(const boost::urls::url& url) {
  if (url.scheme_id() == boost::urls::scheme::https) return TransportSecurity::Secure;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127 ? TransportSecurity::Local : TransportSecurity::Insecure;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback() ? TransportSecurity::Local : TransportSecurity::Insecure;
    case boost::urls::host_type::name: {
      const std::string host = url.host_name();
      return !host.empty() && is_localhost_domain(host) ? TransportSecurity::Local : TransportSecurity::Insecure;
    }
    // Covers a URL without a host and the IPvFuture form.
    default:
      return TransportSecurity::Insecure;
  }
}

std::string display_url(const boost::urls::url& url) {
  boost::urls::url shown = url;
  shown.remove_query();
  shown.remove_fragment();
  return std::string(shown.buffer());
}

std::string safe_title(std::string_view text) {
  // Cuts by cluster count first, which bounds the loop below however long the page's title is.
  std::string_view rest = core::clip_graphemes(text, kMaxTitleClusters);
  std::string out;
  while (!rest.empty()) {
    const std::string_view cluster = core::clip_graphemes(rest, 1);
    // An empty cluster would remove nothing from the rest and keep the loop running for ever.
    if (cluster.empty()) break;
    std::string cleaned = cleaned_cluster(cluster);
    // Measures the cleaned text, as a two-byte C1 control shrinks to one space. A cluster goes in
    // whole or not at all: 93 clusters of 11 bytes make 1,023, and the next would reach 1,034.
    if (out.size() + cleaned.size() > kMaxTitleBytes) break;
    out += cleaned;
    rest.remove_prefix(cluster.size());
  }
  // Trimming comes after cleaning, so controls at either end, by now spaces, go too.
  const std::string_view trimmed = core::trim_white_space(out);
  return trimmed.empty() ? std::string(kFallbackTitle) : std::string(trimmed);
}

std::string_view name(BrowserNavigationAction action) {
  for (const auto& [value, text] : kNavigationActionNames) {
    if (value == action) return text;
  }
  // The table lists every enumerator, so only a value outside the enum gets here.
  return "stop";
}

std::optional<BrowserNavigationAction> navigation_action_named(std::string_view text) {
  for (const auto& [value, named] : kNavigationActionNames) {
    if (named == text) return value;
  }
  return std::nullopt;
}

// Nothing is normalized: addresses that differ only in the case of the host count as different.
bool same_url(const boost::urls::url& a, const boost::urls::url& b) { return a.buffer() == b.buffer(); }

bool differs_only_in_fragment(const boost::urls::url& a, const boost::urls::url& b) {
  // Identical addresses are no fragment move; without this test they would pass the comparison
  // below.
  if (same_url(a, b)) return false;
  boost::urls::url a_base = a;
  boost::urls::url b_base = b;
  a_base.remove_fragment();
  b_base.remove_fragment();
  return same_url(a_base, b_base);
}

// Members are initialized in declaration order: url copies the address and title reads it before
// history moves it away. Declaring history ahead of either would leave them a moved-from URL.
BrowserMetadata::BrowserMetadata(boost::urls::url opened, bool visible_now)
    : url(opened), title(safe_title(opened.host())), history{std::move(opened)}, visible(visible_now) {
  if (!url.has_authority() || url.host().empty()) title = kFallbackTitle;
}

std::expected<std::uint64_t, BrowserError> BrowserMetadata::revision_for_candidate(
    const BrowserMetadata& candidate) const {
  // A revision already past the limit fails even when nothing visible changes; one exactly at the
  // limit still accepts such changes.
  if (revision > kMaxBrowserRevision) return std::unexpected(BrowserError::Unavailable);
  if (!differs_visibly(*this, candidate)) return revision;
  if (revision == kMaxBrowserRevision) return std::unexpected(BrowserError::Unavailable);
  return revision + 1;
}

// A refusal returns before the assignment, so the record stays as it was. When the answer is false
// the candidate is still stored, which is how a new query or a pending target gets in without a
// new revision.
std::expected<bool, BrowserError> BrowserMetadata::replace_with(BrowserMetadata candidate) {
  auto next = VZ_TRY(revision_for_candidate(candidate));
  const bool changed = next != revision;
  candidate.revision = next;
  *this = std::move(candidate);
  return changed;
}

std::expected<void, BrowserError> BrowserMetadata::recordable(const BrowserMetadata& candidate) const {
  VZ_TRY(revision_for_candidate(candidate));
  return {};
}

std::expected<bool, BrowserError> BrowserMetadata::set_loading(bool value) {
  return replace_with(with_field(*this, &BrowserMetadata::loading, value));
}

std::expected<void, BrowserError> BrowserMetadata::ensure_loading(bool value) const {
  return recordable(with_field(*this, &BrowserMetadata::loading, value));
}

std::expected<bool, BrowserError> BrowserMetadata::set_design_mode(bool value) {
  return replace_with(with_field(*this, &BrowserMetadata::design_mode, value));
}

std::expected<void, BrowserError> BrowserMetadata::ensure_design_mode(bool value) const {
  return recordable(with_field(*this, &BrowserMetadata::design_mode, value));
}

std::expected<bool, BrowserError> BrowserMetadata::set_visible(bool value) {
  return replace_with(with_field(*this, &BrowserMetadata::visible, value));
}

std::expected<bool, BrowserError> BrowserMetadata::set_title(std::string_view text) {
  return replace_with(with_field(*this, &BrowserMetadata::title, safe_title(text)));
}

std::expected<bool, BrowserError> BrowserMetadata::accept_navigation(const boost::urls::url& target) {
  return replace_with(navigation_candidate(target));
}

std::expected<void, BrowserError> BrowserMetadata::ensure_accept_navigation(const boost::urls::url& target) const {
  return recordable(navigation_candidate(target));
}

std::expected<bool, BrowserError> BrowserMetadata::accept_issued_navigation(const boost::urls::url& target,
                                                                            std::uint64_t reports_before) {
  BrowserMetadata candidate = navigation_candidate(target);
  // The candidate assumes loading. If the count went from 4 to 6 while the command ran, the view
  // has already reported, and the current flag is kept.
  if (load_reports != reports_before) candidate.loading = loading;
  return replace_with(std::move(candidate));
}

std::expected<bool, BrowserError> BrowserMetadata::accept_issued_reload(std::uint64_t reports_before) {
  if (load_reports != reports_before) return false;
  return set_loading(true);
}

BrowserMetadata BrowserMetadata::navigation_candidate(const boost::urls::url& target) const {
  BrowserMetadata candidate = *this;
  candidate.url = target;
  candidate.loading = true;
  candidate.pending_history_target.reset();
  // The index is checked before the entry is read, and the address must match too: a pending back
  // that ends up elsewhere is treated as an ordinary navigation.
  if (pending_history_target && *pending_history_target < history.size() &&
      same_url(history[*pending_history_target], target)) {
    // Only the index moves, so the entries on both sides remain and forward still works after
    // back.
    candidate.history_index = *pending_history_target;
    return candidate;
  }
  if (same_url(history[history_index], target)) return candidate;
  // The index is below the size, so this only shrinks. With a, b, c and the index at b, loading d
  // leaves a, b, d.
  candidate.history.resize(history_index + 1);
  candidate.history.push_back(target);
  // A full history grows to 129 here and loses its oldest entry, which puts the index at 127.
  if (candidate.history.size() > kMaxBrowserHistory) {
    const auto excess = static_cast<std::ptrdiff_t>(candidate.history.size() - kMaxBrowserHistory);
    candidate.history.erase(candidate.history.begin(), candidate.history.begin() + excess);
  }
  candidate.history_index = candidate.history.size() - 1;
  return candidate;
}

std::optional<boost::urls::url> BrowserMetadata::navigation_target(BrowserNavigationAction action) {
  std::size_t target = 0;
  if (action == BrowserNavigationAction::Back) {
    if (history_index == 0) return std::nullopt;
    target = history_index - 1;
  } else if (action == BrowserNavigationAction::Forward) {
    if (history_index + 1 >= history.size()) return std::nullopt;
    target = history_index + 1;
  } else {
    return std::nullopt;
  }
  // The index stays put until the navigation is accepted, so asking for back twice before that
  // yields the same entry.
  pending_history_target = target;
  return history[target];
}

std::expected<bool, BrowserError> BrowserMetadata::reconcile_displayed(const boost::urls::url& shown,
                                                                        bool now_loading) {
  // A pending back or forward target survives this path; the paths below clear it.
  if (same_url(shown, url)) return set_loading(now_loading);
  BrowserMetadata candidate = *this;
  if (same_url(history[history_index], shown)) {
    candidate.url = shown;
  } else if (history_index > 0 && same_url(history[history_index - 1], shown)) {
    // With a, b, c at c and the view showing b, c is removed and the index falls to b, so forward
    // does not offer the page that never came up.
    candidate.history.erase(candidate.history.begin() + static_cast<std::ptrdiff_t>(history_index));
    candidate.history_index = history_index - 1;
    candidate.url = shown;
  } else {
    candidate = navigation_candidate(shown);
  }
  candidate.loading = now_loading;
  candidate.pending_history_target.reset();
  return replace_with(std::move(candidate));
}

std::expected<bool, BrowserError> BrowserMetadata::move_in_page(const boost::urls::url& moved) {
  BrowserMetadata candidate = *this;
  candidate.url = moved;
  // The entry changes together with url, so a later load of the moved address is recognized as the
  // current entry.
  candidate.history[history_index] = moved;
  candidate.loading = false;
  return replace_with(std::move(candidate));
}

}  // namespace vz::browser
