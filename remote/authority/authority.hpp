#pragma once

// The permission under which one operation that a paired phone started
// runs: it belongs to one link, carries a copy of that link's scopes,
// expires with the phone's command and can be revoked. `Authorities`
// (authorities.hpp) issues and revokes it; nothing else changes it.
//
// An operation reaches its authority through the `OperationScope` that
// `execute` hands it, and passes that scope on, by value, to every check
// it makes and to the work it moves to the blocking pool: there is no
// task-local slot, so the scope is the operation's "current authority".
// Checks made with an empty scope (outside any authority) refuse.
//
// Revocation reaches running work in two ways. `with_operation` runs a
// short synchronous operation under the authority's operation lock, which
// revocation also takes, so an operation that passed its checks finishes
// before the revoke returns and none starts after it. Longer work races
// `cancelled`, which completes once the authority is revoked. Expiry wakes
// nobody: it only makes the checks refuse.
//
// The revocation signal is the chat runs' own (`chat::RemoteAuthority`): a
// turn that a phone starts is handed `run_authority()` and ends when it is
// revoked. It moves once, from live to revoked.
//
// Shared between the task runtime's threads and the blocking pool; every
// member is safe for that. `with_operation` blocks its thread while the
// operation runs, and a revoke of the authority blocks until it is done.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_run_mode.hpp"
#include "remote/kit/remote_scope.hpp"

namespace vz::core {
class Clock;
}
namespace vz::chat {
class RemoteAuthority;
}

namespace vz::remote {

class Authority;

// The authority of the operation that holds it, or none outside any.
class OperationScope {
 public:
  OperationScope() = default;
  explicit OperationScope(std::shared_ptr<const Authority> authority) : authority_(std::move(authority)) {}

  const std::shared_ptr<const Authority>& current() const { return authority_; }

 private:
  std::shared_ptr<const Authority> authority_;
};

class Authority {
  struct Private {};

 public:
  struct Grant {
    std::string link_id;
    std::vector<kit::RemoteScope> scopes;
    // Unix seconds; the authority is expired from this second on.
    std::int64_t expires_at = 0;
    // The link may read file contents.
    bool files_read = false;
  };

  // Made by `Authorities::issue_until` only.
  Authority(Private, Grant grant, bool born_revoked, std::shared_ptr<const core::Clock> clock);
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  ~Authority();

  const std::string& link_id() const { return grant_.link_id; }
  const std::vector<kit::RemoteScope>& scopes() const { return grant_.scopes; }
  std::int64_t expires_at() const { return grant_.expires_at; }
  bool files_read() const { return grant_.files_read; }
  // Unless the scopes hold both `files:write` and `terminal:control`.
  bool read_only() const { return read_only_; }
  bool revoked() const;
  bool holds(kit::RemoteScope scope) const;
  // The signal that a chat turn started under this authority watches.
  const std::shared_ptr<chat::RemoteAuthority>& run_authority() const { return run_; }

  // `ReadOnly` under a read-only authority, whatever was asked for;
  // otherwise `mode`. Revocation and expiry do not matter here.
  static domain::ChatRunMode current_mode(const OperationScope& scope, domain::ChatRunMode mode);

  // True only under an authority that is not revoked, not expired and
  // holds `needed`.
  static bool validate_operation(const OperationScope& scope, kit::RemoteScope needed);

  // Runs `operation` (synchronous, no arguments) under the authority's
  // operation lock when the authority is still valid and holds `needed`.
  // Its result, or none (false for an operation without a result) when it
  // did not run.
  template <typename Operation, typename R = std::invoke_result_t<Operation&>>
  static std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> with_operation(const OperationScope& scope,
                                                                                       kit::RemoteScope needed,
                                                                                       Operation operation);

  // Completes once `authority` is revoked, at once when it already is;
  // never without an authority (race it with the work it watches).
  static boost::asio::awaitable<void> cancelled(std::shared_ptr<const Authority> authority);

  // Runs the operation that `start` makes from the scope of `authority`
  // until it ends or the authority is revoked, whichever comes first; when
  // both happened by the time it looks, revocation wins. Its output, or
  // none when the authority was revoked first, in which case the
  // operation is cancelled at its next wait (a revoked authority runs
  // nothing at all).
  template <typename Start, typename T = typename std::invoke_result_t<Start&, OperationScope>::value_type>
  static boost::asio::awaitable<std::optional<T>> execute(std::shared_ptr<const Authority> authority, Start start);

 private:
  friend class Authorities;

  // Valid now and holding `needed`; the caller decides about the lock.
  bool permits(kit::RemoteScope needed) const;
  // Under the operation lock: sets the revocation signal, waking waiters.
  void revoke() const;
  // The operation until it ends or the authority is revoked: whether it
  // ran to its end first.
  static boost::asio::awaitable<bool> run_until_revoked(std::shared_ptr<const Authority> authority,
                                                        boost::asio::awaitable<void> operation);
  template <typename T>
  static boost::asio::awaitable<void> keep_output(std::shared_ptr<std::optional<T>> slot,
                                                  boost::asio::awaitable<T> operation) {
    *slot = co_await std::move(operation);
  }

  Grant grant_;
  bool read_only_;
  std::shared_ptr<const core::Clock> clock_;
  std::shared_ptr<chat::RemoteAuthority> run_;
  // Serialises `with_operation` and revocation of this authority.
  mutable std::mutex operation_lock_;
};

template <typename Operation, typename R>
std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> Authority::with_operation(const OperationScope& scope,
                                                                                        kit::RemoteScope needed,
                                                                                        Operation operation) {
  const Authority* authority = scope.current().get();
  if (authority == nullptr) return {};
  std::lock_guard lock(authority->operation_lock_);
  if (!authority->permits(needed)) return {};
  if constexpr (std::is_void_v<R>) {
    operation();
    return true;
  } else {
    return std::optional<R>(operation());
  }
}

template <typename Start, typename T>
boost::asio::awaitable<std::optional<T>> Authority::execute(std::shared_ptr<const Authority> authority, Start start) {
  if (authority == nullptr) co_return std::nullopt;
  auto slot = std::make_shared<std::optional<T>>();
  auto operation = keep_output<T>(slot, start(OperationScope(authority)));
  auto running = run_until_revoked(std::move(authority), std::move(operation));
  const bool finished = co_await std::move(running);
  if (!finished) co_return std::nullopt;
  co_return std::move(*slot);
}

}  // namespace vz::remote
