/*
 * Takes one relay frame from lease to effect. `handle_control_frame` gets the lease, then the
 * state lock, and `admit_frame` must pass before the frame's kind is looked at. A delivery then
 * takes the lock away with it into `deliver`, while the other kinds run in `by_kind` with the lock
 * still held here. Both change the shared `Inner` state or the connection slot directly and give
 * back a `FrameEffect` for what is left to the caller; an error ends the frame at the step that
 * met it.
 */
#include "remote/runtime/control_frames.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "account/session/entitled_command.hpp"
#include "libs/core/log.hpp"
#include "remote/runtime/command_delivery.hpp"
#include "remote/runtime/host.hpp"
#include "remote/runtime/link_frames.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

using Handled = std::expected<FrameEffect, RemoteError>;
using StateLock = RemoteService::StateLock;

// Removes the links of `ids` from the record and saves it; nothing when
// none of them is there.
boost::asio::awaitable<std::expected<void, RemoteError>> remove_links(RemoteService& service, Inner& inner,
                                                                      std::vector<std::string> ids) {
  // Revoked for every id first, whether or not the record still has the link, so a failed save
  // below cannot leave operations running under a removed link.
  for (const std::string& id : ids) service.authorities().revoke(id);
  std::vector<Link>& links = inner.store.record().links;
  const auto listed = [&ids](const Link& link) {
    return std::find(ids.begin(), ids.end(), link.grant.link_id) != ids.end();
  };
  // The links leave the record in memory before the save is tried. With no match nothing changed,
  // so a repeated `link.revoked` succeeds without a write.
  if (std::erase_if(links, listed) == 0) co_return std::expected<void, RemoteError>{};
  auto saving = inner.store.save_inner(Overwrite::No);
  co_return co_await std::move(saving);
}

// `ready` is set last, after the removals are saved: if the links cannot be read or the save
// fails, the socket stays as it was and `read_delivery` goes on ignoring deliveries unless it was
// ready before.
boost::asio::awaitable<Handled> hello_ok(RemoteService& service, Inner& inner, ConnectionSlot& slot, core::Json frame) {
  const std::optional<core::Json> links = hello_links(frame);
  if (!links) co_return std::unexpected(RemoteError::Unverified);
  auto removing = remove_links(service, inner, unlisted_links(inner.store.record(), inner.newest_link, *links));
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(removed.error());
  if (slot) slot->token_expiry = hello_token_expiry(frame);
  inner.ready = true;
  inner.last_error.reset();
  co_return FrameEffect{.acknowledged_hello = true};
}

// A delivery's checks; none while the socket is not ready, when it is
// ignored.
std::expected<std::optional<DeliveryFrame>, RemoteError> read_delivery(const Inner& inner, const core::Json& frame) {
  // Three results: an error for a malformed delivery, an empty optional for one to ignore, and the
  // frame. Readiness is tested first, so a malformed delivery on a socket that is not ready is
  // ignored too.
  if (!inner.ready) return std::nullopt;
  auto delivery = read_delivery_frame(frame);
  if (!delivery) return std::unexpected(RemoteError::Unverified);
  return std::move(delivery);
}

// Hands the state lock to command delivery and acknowledges the delivery
// once it was carried out, or refused as unverified or not permitted; any
// other failure leaves it for the relay to deliver again.
boost::asio::awaitable<Handled> deliver(RemoteService& service, StateLock lock, const Host& host, Lease& lease,
                                        ConnectionSlot& slot, core::Json frame) {
  // Must come before the lock is moved into `handle_delivery`, as the state is reached through it.
  auto read = read_delivery(*lock.state(), frame);
  if (!read) co_return std::unexpected(read.error());
  if (!*read) co_return FrameEffect{};
  // Only the envelope is moved out; the id stays in `read` for the acknowledgement.
  auto delivering = handle_delivery(service, std::move(lock), host, lease, slot, std::move((*read)->envelope));
  auto delivered = co_await std::move(delivering);
  if (!delivered) {
    // A failed send of an answer arrives through this same result, so it too normally ends here
    // without an acknowledgement.
    if (delivered.error() != RemoteError::Unverified && delivered.error() != RemoteError::NotPermitted) {
      co_return std::unexpected(delivered.error());
    }
    core::log_warn("remote.command_rejected");
  }
  auto sending = send(slot, {.kind = OutgoingMessage::Kind::Text, .data = acknowledgement((*read)->id)});
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
  co_return FrameEffect{};
}

// The frame's own step, under the state lock (a delivery's apart).
boost::asio::awaitable<Handled> by_kind(RemoteService& service, Inner& inner, ConnectionSlot& slot, core::Json frame) {
  const std::string kind = control_frame_kind(frame).value_or("");
  // Falls through to the empty effect at the end: the frame is logged and the state stays
  // untouched.
  if (kind == "error") core::log_warn("remote.relay_refused_frame", {{"code", relay_error_code(frame)}});
  if (kind == "reauth_required") co_return FrameEffect{.reauth = true};
  if (kind == "resync" || kind == "snapshot.request") {
    // Digest and time are cleared together, so neither an equal digest nor a recent publication is
    // left to compare with. The slot's own check time is reset by `handle_control_frame`, once
    // `resync` reaches it.
    inner.snapshot_digest.reset();
    inner.snapshot_published_at = 0;
    co_return FrameEffect{.resync = true};
  }
  if (kind == "hello_ok") {
    auto acknowledging = hello_ok(service, inner, slot, frame);
    co_return co_await std::move(acknowledging);
  }
  if (kind == "reauth_ok" && slot) {
    // A frame without a readable expiry keeps the earlier one.
    if (const std::optional<std::int64_t> expiry = reauth_expiry(frame)) slot->token_expiry = *expiry;
  }
  if (kind == "link.revoked") {
    auto revoked = revoked_link_id(frame);
    if (!revoked) co_return std::unexpected(RemoteError::Unverified);
    auto removing = remove_links(service, inner, {std::move(*revoked)});
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(removed.error());
  }
  co_return FrameEffect{};
}

// The checks every frame passes under the state lock.
boost::asio::awaitable<std::expected<void, RemoteError>> admit_frame(std::optional<Inner>& state, Lease& lease) {
  // The order matters: the session is confirmed before the record is read, and a record that is
  // switched off or waiting for a reconnect is refused before `bind` could change it.
  if (!state) co_return std::unexpected(RemoteError::StorageUnavailable);
  auto revalidating = lease.revalidate();
  if (auto valid = co_await std::move(revalidating); !valid) co_return valid;
  Record& record = state->store.record();
  if (!record.enabled || state->reconnect) co_return std::unexpected(RemoteError::NotPermitted);
  const account::EntitledCommand* capability = lease.capability();
  const std::optional<std::string> account = capability ? capability->user_id() : std::nullopt;
  if (!account) co_return std::unexpected(RemoteError::SignedOut);
  auto bound = record.bind(*account);
  if (!bound) co_return std::unexpected(bound.error());
  // False means the record needs no write; true means the binding is new and has to be saved
  // before the frame is handled.
  if (!*bound) co_return std::expected<void, RemoteError>{};
  auto saving = state->store.save_inner(Overwrite::No);
  co_return co_await std::move(saving);
}

}  // namespace

boost::asio::awaitable<Handled> handle_control_frame(RemoteService& service, const Host& host, ConnectionSlot& slot,
                                                     core::Json frame) {
  // Taken before the lock, because getting a lease can wait for a sign-out to finish and the state
  // lock must not be held meanwhile. It lives until this coroutine ends, so it also covers a
  // delivered command.
  auto leasing = host.control_lease();
  auto lease = co_await std::move(leasing);
  if (!lease) co_return std::unexpected(lease.error());
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  auto admitting = admit_frame(lock.state(), **lease);
  if (auto admitted = co_await std::move(admitting); !admitted) co_return std::unexpected(admitted.error());
  const std::optional<std::string> kind = control_frame_kind(frame);
  if (!kind) co_return FrameEffect{};
  if (*kind == "delivery") {
    // `lock` and `frame` are given away here, so this branch has to return without using either
    // again.
    auto delivering = deliver(service, std::move(lock), host, **lease, slot, std::move(frame));
    co_return co_await std::move(delivering);
  }
  auto handling = by_kind(service, *lock.state(), slot, frame);
  Handled handled = co_await std::move(handling);
  // The slot belongs to the calling link task, so its check time can be reset after the release.
  lock.release();
  if (handled && handled->resync && slot) slot->last_snapshot_check = 0;
  co_return handled;
}

}  // namespace vz::remote
