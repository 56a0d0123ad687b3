#pragma once

// The remote service's table of operation authorities (authority.hpp):
// command delivery issues one per phone command, and whoever ends a link's
// right to act (the link work, the socket loop, the settings actions, the
// service's stop, sign-out) revokes the authorities of that link or of all
// links here, or suspends them while it changes the link.
//
// The table never keeps an authority alive: it holds weak references and
// drops those of authorities that are gone at the next issue or revoke.
// Suspensions are a list of keys (a link id, or every link) in which a key
// may stand several times; each `Suspension` owns one entry, and while any
// matching entry stands, authorities of that link are born revoked.
// Authorities revoked stay revoked when their suspension ends.
//
// Locks: the table lock, a plain mutex held for the list work only, then
// one authority's operation lock. A revoke holds the table lock while it
// takes each matching authority's operation lock, so it (and every issue
// and suspend behind it) waits for a running `with_operation` of that
// authority. Any thread; `revoke` and `suspend` block their thread for
// that wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/authority/authority.hpp"

namespace vz::remote {

class Suspension;

class Authorities {
  struct Table;

 public:
  // `clock`'s wall time decides expiry.
  explicit Authorities(std::shared_ptr<const core::Clock> clock);
  Authorities(const Authorities&) = delete;
  Authorities& operator=(const Authorities&) = delete;
  ~Authorities();

  // An authority for one command of `link_id` until `expires_at` (Unix
  // seconds). Born revoked while the link, or every link, is suspended.
  // Never fails.
  std::shared_ptr<Authority> issue_until(std::string link_id, std::vector<kit::RemoteScope> scopes,
                                         std::int64_t expires_at, bool files_read);

  // Revokes every live authority of `link_id`, or of every link without
  // one; returns once each of them was revoked under its operation lock.
  void revoke(std::optional<std::string_view> link_id = std::nullopt);

  // Suspends `link_id` (every link without one) until the guard ends and
  // revokes its live authorities.
  [[nodiscard]] Suspension suspend(std::optional<std::string_view> link_id = std::nullopt);

  // Authorities the table still refers to, live or gone (tests).
  std::size_t entries() const;

 private:
  friend class Suspension;
  std::shared_ptr<Table> table_;
};

// A suspension's entry in its table; ending it (dropping it) removes that
// one entry. The table stays alive while the guard lives.
class Suspension {
 public:
  Suspension(Suspension&& other) noexcept = default;
  Suspension& operator=(Suspension&& other) noexcept;
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;
  ~Suspension() { end(); }

  void end();

 private:
  friend class Authorities;
  Suspension(std::shared_ptr<Authorities::Table> table, std::optional<std::string> key)
      : table_(std::move(table)), key_(std::move(key)) {}

  std::shared_ptr<Authorities::Table> table_;
  // None: every link.
  std::optional<std::string> key_;
};

}  // namespace vz::remote
