#include "remote/controller/settings_actions.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "remote/controller/link_approval.hpp"
#include "remote/controller/pairing.hpp"
#include "remote/display_names.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/host.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

namespace codec = core::codec;
using Done = std::expected<void, RemoteError>;
using StateLock = RemoteService::StateLock;

constexpr std::array<std::string_view, 11> kActionTypes = {
    "enable", "disable", "beginPairing", "showPairingCode", "cancelPairing",        "approve",
    "revoke", "reset",   "armApprovals", "disarmApprovals", "dismissRemoteDecision"};

// The actions without members read `type` alone and let anything else be.
constexpr codec::Policy kTypeAlone{.unknown = core::UnknownMembers::Ignore};

constexpr auto kAction = codec::internal(
    "RemoteAction", &Action::value, "type", kActionTypes,
    codec::record<Action::Enable>("RemoteEnableAction", codec::field("name", &Action::Enable::name)),
    codec::record<Action::Disable>("RemoteDisableAction", kTypeAlone),
    codec::record<Action::BeginPairing>("RemoteBeginPairingAction", kTypeAlone),
    codec::record<Action::ShowPairingCode>("RemoteShowPairingCodeAction", kTypeAlone),
    codec::record<Action::CancelPairing>("RemoteCancelPairingAction", kTypeAlone),
    codec::record<Action::Approve>("RemoteApproveAction", codec::field("pairingId", &Action::Approve::pairing_id),
                                   codec::field("verificationCode", &Action::Approve::verification_code),
                                   codec::field("control", &Action::Approve::control),
                                   codec::field("manage", &Action::Approve::manage).defaulted(),
                                   codec::field("filesWrite", &Action::Approve::files_write).defaulted(),
                                   codec::field("filesRead", &Action::Approve::files_read).defaulted(),
                                   codec::field("terminalControl", &Action::Approve::terminal_control).defaulted(),
                                   codec::field("approve", &Action::Approve::approve).defaulted(),
                                   codec::field("approveSession", &Action::Approve::approve_session).defaulted()),
    codec::record<Action::Revoke>("RemoteRevokeAction", codec::field("linkId", &Action::Revoke::link_id)),
    codec::record<Action::Reset>("RemoteResetAction", kTypeAlone),
    codec::record<Action::ArmApprovals>("RemoteArmApprovalsAction", kTypeAlone),
    codec::record<Action::DisarmApprovals>("RemoteDisarmApprovalsAction", kTypeAlone),
    codec::record<Action::DismissRemoteDecision>("RemoteDismissRemoteDecisionAction", kTypeAlone));

template <typename A>
bool is(const Action& action) {
  return std::holds_alternative<A>(action.value);
}

// Marks the link as changed: the link work drops its socket and connects
// with the new state, and work begun before stops acting on it. A phone's
// refused request shown till now may no longer hold.
void changed(Inner& inner) {
  inner.reconnect = true;
  ++inner.generation;
  inner.refused_request.reset();
}

boost::asio::awaitable<Done> save(Inner& inner) {
  auto saving = inner.store.save_inner(Overwrite::No);
  co_return co_await std::move(saving);
}

boost::asio::awaitable<Done> enable(Inner& inner, std::string name) {
  std::optional<std::string> cleaned = computer_name(name);
  if (!cleaned) co_return std::unexpected(RemoteError::Unverified);
  inner.store.record().name = std::move(*cleaned);
  inner.store.record().enabled = true;
  changed(inner);
  auto saving = save(inner);
  co_return co_await std::move(saving);
}

// Off locally first, saved, then told to the relay with the lock released;
// the link work asserts the switch there again should this request fail.
boost::asio::awaitable<Done> disable(RemoteService& service, std::optional<StateLock>& lock, core::SecretText bearer) {
  service.authorities().revoke();
  Inner& inner = *(*lock).state();
  inner.store.record().enabled = false;
  changed(inner);
  inner.ready = false;
  inner.ceremony.reset();
  auto saving = save(inner);
  if (auto saved = co_await std::move(saving); !saved) co_return saved;
  auto session = inner.session();
  if (!session) co_return std::unexpected(session.error());
  lock.reset();
  const std::string path = "/remote/devices/" + session->identity.device_id();
  auto patching = session->relay.send(platform::HttpMethod::Patch, path, bearer, session->identity,
                                      core::Json{{"remote_enabled", false}});
  auto answer = co_await std::move(patching);
  if (!answer) co_return std::unexpected(answer.error());
  co_return Done{};
}

// The link's authorities go first, known link or not. The record holds at
// most eight waiting revocations: a ninth would fail the save and leave
// the store untrusted, so it waits, the record untouched, until the link
// work has delivered those at the relay.
boost::asio::awaitable<Done> revoke(RemoteService& service, Inner& inner, std::string link_id) {
  service.authorities().revoke(link_id);
  Record& record = inner.store.record();
  const auto held = [&link_id](const Link& link) { return link.grant.link_id == link_id; };
  if (std::none_of(record.links.begin(), record.links.end(), held)) co_return std::unexpected(RemoteError::Unverified);
  const bool listed =
      std::find(record.revocations.begin(), record.revocations.end(), link_id) != record.revocations.end();
  if (!listed && record.revocations.size() >= kMaxRevocations) co_return std::unexpected(RemoteError::Unreachable);
  std::erase_if(record.links, held);
  if (!listed) record.revocations.push_back(link_id);
  auto saving = save(inner);
  if (auto saved = co_await std::move(saving); !saved) co_return saved;
  changed(inner);
  co_return Done{};
}

// A new identity with Remote off and no phones, written over whatever the
// vault holds; the old device's links and pairings at the relay stay.
boost::asio::awaitable<Done> reset(RemoteService& service, Inner& inner) {
  service.authorities().revoke();
  service.approvals().dismiss_decision();
  auto resetting = inner.store.reset();
  if (auto written = co_await std::move(resetting); !written) co_return written;
  inner.ceremony.reset();
  changed(inner);
  inner.ready = false;
  co_return Done{};
}

PairingPermissions permissions_of(const Action::Approve& approve) {
  return PairingPermissions{.control = approve.control,
                            .manage = approve.manage,
                            .files_read = approve.files_read,
                            .files_write = approve.files_write,
                            .terminal_control = approve.terminal_control,
                            .approve = approve.approve,
                            .approve_session = approve.approve_session};
}

// The pairing actions run the ceremony's own operations, which take the
// state lock as they need it; none when the action is not one of them.
std::optional<boost::asio::awaitable<Done>> pairing_step(RemoteService& service, Action& action,
                                                         ActionContext& context) {
  if (is<Action::BeginPairing>(action)) return begin_pairing(service, std::move(context.bearer));
  if (is<Action::CancelPairing>(action)) return cancel_pairing(service, std::move(context.bearer));
  if (auto* approving = std::get_if<Action::Approve>(&action.value)) {
    return approve(service, std::move(context.bearer), std::move(approving->pairing_id),
                   std::move(approving->verification_code), permissions_of(*approving));
  }
  return std::nullopt;
}

// The actions that finish under the state lock.
boost::asio::awaitable<Done> local_step(RemoteService& service, std::optional<StateLock>& lock, Action action,
                                        ActionContext context) {
  Inner& inner = *(*lock).state();
  std::optional<boost::asio::awaitable<Done>> step;
  if (auto* enabling = std::get_if<Action::Enable>(&action.value)) {
    step = enable(inner, std::move(enabling->name));
  } else if (is<Action::Disable>(action)) {
    step = disable(service, lock, std::move(context.bearer));
  } else if (auto* revoking = std::get_if<Action::Revoke>(&action.value)) {
    step = revoke(service, inner, std::move(revoking->link_id));
  } else if (is<Action::ShowPairingCode>(action)) {
    if (!inner.ceremony) co_return std::unexpected(RemoteError::Unverified);
    co_return inner.ceremony->reveal_code(kit::unix_now(service.clock()));
  } else if (is<Action::ArmApprovals>(action)) {
    inner.store.record().approvals_armed_until = approvals_deadline(kit::unix_now(service.clock()));
    step = save(inner);
  } else if (is<Action::DisarmApprovals>(action)) {
    inner.store.record().approvals_armed_until.reset();
    step = save(inner);
  } else {
    service.approvals().dismiss_decision();
    co_return Done{};
  }
  co_return co_await std::move(*step);
}

// The checks every action passes under the state lock; `reset` skips the
// store's trust and the account's binding, being the way back to both.
boost::asio::awaitable<Done> admit(std::optional<Inner>& state, const Action& action, const ActionContext& context) {
  if (!state) co_return std::unexpected(RemoteError::StorageUnavailable);
  if (context.lease == nullptr) co_return std::unexpected(RemoteError::SignedOut);
  auto revalidating = context.lease->revalidate();
  if (!co_await std::move(revalidating)) co_return std::unexpected(RemoteError::SignedOut);
  if (is<Action::Reset>(action)) co_return Done{};
  if (state->store.compromised()) co_return std::unexpected(RemoteError::StorageUnavailable);
  auto bound = state->store.record().bind(context.account);
  if (!bound) co_return std::unexpected(bound.error());
  co_return Done{};
}

}  // namespace

VZ_DESCRIBE(kAction)

boost::asio::awaitable<std::expected<void, RemoteError>> apply(RemoteService& service, Action action,
                                                               ActionContext context) {
  core::AsyncMutex::Guard decision;
  if (is<Action::DisarmApprovals>(action)) {
    auto locking = service.approvals().decision_lock().lock();
    decision = co_await std::move(locking);
  }
  auto locking = service.lock_state();
  std::optional<StateLock> lock(co_await std::move(locking));
  auto admitting = admit(lock->state(), action, context);
  if (auto admitted = co_await std::move(admitting); !admitted) co_return admitted;
  if (is<Action::Reset>(action)) {
    auto resetting = reset(service, *lock->state());
    co_return co_await std::move(resetting);
  }
  if (auto pairing = pairing_step(service, action, context)) {
    lock.reset();
    co_return co_await std::move(*pairing);
  }
  auto stepping = local_step(service, lock, std::move(action), std::move(context));
  co_return co_await std::move(stepping);
}

}  // namespace vz::remote
