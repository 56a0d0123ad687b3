#pragma once

// The desktop end of the phone link, one per run. It owns what the link's
// parts share: the credential vault that holds the stored record, and the
// shared state `Inner` (the loaded store, the relay client, the open
// pairing ceremony and the link's volatile flags) behind one asynchronous
// lock, the state lock.
//
// Nothing is read from the vault before the first `initialize`, which the
// first of the link work, `remote_status` or `remote_action` calls; later
// calls find the state loaded and return at once. A failed `initialize`
// leaves the state empty and nothing cached, so the next caller tries
// again from the start.
//
// It also holds the table of the operation authorities that phone commands
// run under (remote/authority/authorities.hpp) and the mirror of the tool
// approvals shown to phones (remote/desktop/approvals.hpp).
//
// Locks, outermost first: the approval decision lock, the state lock, then
// whatever the state's users take under it (the authorities' table lock
// among them). The mirror's plain lock is taken briefly, under the state
// lock or without it. The state lock is never held across a relay request:
// `Inner::session` copies what such a request needs.
//
// Shared between the main thread and the task runtime's threads; every
// member is safe for that.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/text/bytes.hpp"
#include "platform/vault/credential_vault.hpp"
#include "remote/authority/authorities.hpp"
#include "remote/desktop/approvals.hpp"
#include "remote/kit/identity.hpp"
#include "remote/relay/relay.hpp"
#include "remote/remote_error.hpp"
#include "remote/runtime/ceremony.hpp"
#include "remote/runtime/remote_status.hpp"
#include "remote/storage/remote_store.hpp"

namespace vz::account {
struct HostedService;
}

namespace vz::remote {

class Host;

// What work that talks to the relay after the state lock is released
// carries: this computer's identity (its private keys wiped when dropped),
// a copy of the relay client sharing its HTTP client, and the generation
// the state had when the session was made.
struct RelaySession {
  kit::DeviceIdentity identity;
  Relay relay;
  std::uint64_t generation = 0;
};

// The shared state, created whole by `initialize` and kept for the run.
struct Inner {
  Store store;
  Relay relay;
  // The open pairing, if any; never stored.
  std::optional<Ceremony> ceremony = std::nullopt;
  // The text of the link's last failure, shown in the status view.
  std::optional<std::string> last_error = std::nullopt;
  // The last phone request refused for a permission its link lacks, shown
  // in the status view until an action changes the link.
  std::optional<RefusedRequest> refused_request = std::nullopt;
  // SHA-256 of the last published snapshot, and when it was stored.
  std::optional<core::Bytes> snapshot_digest = std::nullopt;
  // A new link whose grant is on its way to the relay.
  std::optional<std::string> newest_link = std::nullopt;
  std::int64_t snapshot_published_at = 0;
  // Raised, with `reconnect` set, by every action that changes the link.
  std::uint64_t generation = 0;
  // The relay acknowledged the hello on the current socket.
  bool ready = false;
  bool reconnect = false;

  // With the state lock held. Unverified when the stored identity no
  // longer rebuilds.
  std::expected<RelaySession, RemoteError> session() const;
  // The status view of the window's Remote commands, without the arming
  // deadline and the last phone decision (`decorate` adds them). With the
  // state lock held.
  RemoteStatus status() const;
};

class RemoteService {
 public:
  struct Parts {
    // The desktop vault, or none when not even a stand-in exists.
    std::shared_ptr<platform::CredentialVault> vault;
    // None: the program runs on the local session and there is no relay.
    std::shared_ptr<const account::HostedService> hosted;
    // Whose wall time decides the authorities' expiry and dates mirrored
    // approvals; none: the system's.
    std::shared_ptr<const core::Clock> clock = nullptr;
  };

  // The state lock held, with the state it guards (none until loaded).
  class StateLock {
   public:
    std::optional<Inner>& state() { return *state_; }
    Inner* operator->() { return &state_->value(); }
    // Lets the state lock go before the guard's end; the state is not to
    // be touched through this guard afterwards.
    void release() { guard_.release(); }

   private:
    friend class RemoteService;
    StateLock(core::AsyncMutex::Guard guard, std::optional<Inner>& state) : guard_(std::move(guard)), state_(&state) {}
    core::AsyncMutex::Guard guard_;
    std::optional<Inner>* state_;
  };

  explicit RemoteService(Parts parts);
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;
  // Stops, as `stop` does.
  ~RemoteService();

  // Loads the shared state unless it is loaded: the relay client (its
  // failure is the result), then the store opened for the relay's origin.
  // StorageUnavailable without a vault. Holds the state lock throughout.
  boost::asio::awaitable<std::expected<void, RemoteError>> initialize();

  // Waits for the state lock.
  boost::asio::awaitable<StateLock> lock_state();

  Authorities& authorities() { return authorities_; }
  Approvals& approvals() { return approvals_; }
  const core::Clock& clock() const { return *clock_; }

  // Starts the link task (link_task.hpp) on `executor` with `host`, unless
  // one is recorded; the task holds the service weakly. Any thread.
  static void start(const std::shared_ptr<RemoteService>& service, const boost::asio::any_io_executor& executor,
                    std::shared_ptr<const Host> host);

  // Revokes every operation authority, then aborts the link task, if one
  // is recorded: it leaves at its next wait, its socket dropped without a
  // closing handshake. Waits for the operations under an authority's lock
  // (authorities.hpp), not for the link task; touches neither the shared
  // state nor the record. Any thread.
  void stop();

 private:
  // The link task's handle; none until the link task starts, none again
  // after `stop`. Only held for the few steps that set or take it.
  std::mutex task_mutex_;
  std::optional<core::TaskHandle> task_;

  std::shared_ptr<platform::CredentialVault> vault_;
  std::shared_ptr<const account::HostedService> hosted_;
  std::shared_ptr<const core::Clock> clock_;
  Authorities authorities_;
  Approvals approvals_;
  core::AsyncMutex state_lock_;
  std::optional<Inner> state_;
};

}  // namespace vz::remote
