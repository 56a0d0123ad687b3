#pragma once

// The authority of a turn that a paired phone asked for: it may be
// read-only, and the companion link may revoke it while the turn runs,
// which ends the turn (`revoke_remote_run`). A turn started on this machine
// has none.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"

namespace vz::chat {

class ActiveChatRun;
class ChatService;

class RemoteAuthority {
 public:
  explicit RemoteAuthority(bool read_only) : read_only_(read_only) {}
  RemoteAuthority(const RemoteAuthority&) = delete;
  RemoteAuthority& operator=(const RemoteAuthority&) = delete;

  bool read_only() const { return read_only_; }
  // Once revoked, always revoked. Any thread.
  void revoke() { revoked_.set(true); }
  bool revoked() const { return revoked_.get(); }
  // Completes when the authority is revoked (at once when it was).
  boost::asio::awaitable<void> cancelled();

 private:
  bool read_only_;
  core::Watch<bool> revoked_{false};
};

// Ends a live run whose authority was revoked: drops its title job and
// fails it with the generic sentence (its program ended). Nothing for a
// finished run.
boost::asio::awaitable<void> revoke_remote_run(ChatService& service, std::shared_ptr<ActiveChatRun> run);

}  // namespace vz::chat
