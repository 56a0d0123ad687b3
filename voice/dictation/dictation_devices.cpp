// The microphones of the dictation controller: their device ids and the
// choice of the one a take records from.

#include <algorithm>
#include <set>

#include "libs/core/async/deadline.hpp"
#include "libs/core/uuid.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/voice_create/voice_create_core.hpp"

namespace vz::voice {

namespace {

using platform::NativeVoiceInput;

bool all_zero(const platform::VoiceInputIdentity& identity) {
  return std::ranges::all_of(identity, [](std::uint8_t byte) { return byte == 0; });
}

// At most 64 devices, each with a non-zero endpoint id and identity, no
// endpoint id or identity twice.
bool well_formed(const std::vector<NativeVoiceInput>& inputs) {
  if (inputs.size() > kMaxDictationDevices) return false;
  std::set<std::uint64_t> endpoints;
  std::set<platform::VoiceInputIdentity> identities;
  for (const NativeVoiceInput& input : inputs) {
    if (input.id == 0 || all_zero(input.identity)) return false;
    // `insert` reports false in `second` for a value already in the set. For the pairs (1, 5) and
    // (2, 5), the second 5 is rejected and with it the whole list.
    if (!endpoints.insert(input.id).second || !identities.insert(input.identity).second) return false;
  }
  return true;
}

// Both parts must match. By identity alone, an id would survive a move to another endpoint; by
// endpoint alone, a different microphone that took over the number would inherit the id.
bool same_device(const NativeVoiceInput& a, const NativeVoiceInput& b) {
  return a.identity == b.identity && a.id == b.id;
}

}  // namespace

// The cast leaves `whisper_` null when the local engine is not a Whisper engine. It reads `local_`
// after that was filled, so `local_` has to be declared before `whisper_` in the class, since
// members are initialised in declaration order.
DictationController::DictationController(Parts parts, boost::asio::any_io_executor executor)
    : persistence_(std::move(parts.persistence)),
      capture_(std::move(parts.capture)),
      transcriber_(std::move(parts.transcriber)),
      local_(std::move(parts.local)),
      whisper_(std::dynamic_pointer_cast<LocalWhisperEngine>(local_)),
      clock_(std::move(parts.clock)),
      takes_(std::move(executor)) {}

std::vector<ListedDevice> DictationController::remember(const std::vector<NativeVoiceInput>& inputs) {
  std::lock_guard lock(mutex_);
  // Entries whose microphone is gone or has moved are dropped first. With A for (1, 10) and B for
  // (2, 20), a list of (1, 10) and (2, 21) keeps A, forgets B and gives (2, 21) a new id below.
  std::erase_if(state_.device_ids, [&inputs](const auto& entry) {
    return std::ranges::none_of(inputs,
                                [&entry](const NativeVoiceInput& input) { return same_device(input, entry.second); });
  });
  std::vector<ListedDevice> listed;
  listed.reserve(inputs.size());
  for (const NativeVoiceInput& input : inputs) {
    auto kept = std::ranges::find_if(state_.device_ids,
                                     [&input](const auto& entry) { return same_device(input, entry.second); });
    std::string device_id = kept != state_.device_ids.end() ? kept->first : core::Uuid::v4().to_string();
    // Written for a kept id too, so that details outside the comparison, such as the default mark,
    // follow the latest listing.
    state_.device_ids[device_id] = input;
    listed.push_back({std::move(device_id), input});
  }
  return listed;
}

// Knows only the ids of the last accepted listing; an older or foreign id gives none.
std::optional<platform::VoiceInputIdentity> DictationController::identity_of(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  auto found = state_.device_ids.find(device_id);
  if (found == state_.device_ids.end()) return std::nullopt;
  return found->second.identity;
}

boost::asio::awaitable<DictationResult<std::vector<ListedDevice>>> DictationController::refresh_devices() {
  auto asking = core::with_timeout(*clock_, kBackendWait, capture_->devices());
  auto answered = co_await std::move(asking);
  // A timeout, a backend error and a list that breaks a rule all end in the same refusal. Since
  // `remember` is not reached then, the ids known so far stay valid.
  if (!answered || !*answered || !well_formed(**answered)) co_return std::unexpected(kDictationUnavailable);
  co_return remember(**answered);
}

boost::asio::awaitable<DictationResult<std::optional<std::uint64_t>>> DictationController::selected_device(
    std::optional<std::string> device_id) {
  // The list is always read anew, so the endpoint belongs to the devices present now, and an id
  // whose microphone has moved or gone is refused below.
  auto refreshing = refresh_devices();
  auto listed = co_await std::move(refreshing);
  if (!listed) co_return std::unexpected(listed.error());
  std::optional<std::uint64_t> requested;
  if (device_id) {
    auto found = std::ranges::find(*listed, *device_id, &ListedDevice::device_id);
    if (found == listed->end()) co_return std::unexpected(kMicrophoneDisconnected);
    requested = found->input.id;
  }
  std::vector<InputCandidate> candidates;
  candidates.reserve(listed->size());
  for (const ListedDevice& device : *listed) {
    candidates.push_back({device.input.id, device.input.transport, device.input.is_default});
  }
  auto chosen = choose_input_device(candidates, requested);
  if (!chosen) co_return std::unexpected(kDictationUnavailable);
  // This may hold no endpoint: it is how the caller learns that no input qualified for automatic
  // choice.
  co_return *chosen;
}

}  // namespace vz::voice
