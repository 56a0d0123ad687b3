/*
 * Lists, saves and deletes launch presets, which live together in one stored document. Each
 * command first checks the calling window and the schema version, and a successful one ends by
 * loading the document for its reply. Save and delete hand a small change function to
 * edit_presets, which runs it under the shared lock and retries when the document was altered
 * meanwhile. The body functions own the services through shared pointers and lend plain pointers
 * to the work they await.
 */
#include "agents/commands/launch_preset_commands.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "agents/launch/launch_preset_edits.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/terminals/launch_presets_store.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

// The save request and the list reply share this codec, so a change to how a preset is read in the
// domain reaches both.
constexpr auto kPreset = codec::via<domain::SavedLaunchPreset>(
    [](const core::Json& value, const std::string& path) { return domain::read_saved_launch_preset(value, path); });

constexpr auto kListRequest = codec::record<ListLaunchPresetsRequest>(
    "ListLaunchPresetsRequest", codec::field("schemaVersion", &ListLaunchPresetsRequest::schema_version));
constexpr auto kSaveRequest = codec::record<SaveLaunchPresetRequest>(
    "SaveLaunchPresetRequest", codec::field("schemaVersion", &SaveLaunchPresetRequest::schema_version),
    codec::field("preset", &SaveLaunchPresetRequest::preset, kPreset));
constexpr auto kDeleteRequest = codec::record<DeleteLaunchPresetRequest>(
    "DeleteLaunchPresetRequest", codec::field("schemaVersion", &DeleteLaunchPresetRequest::schema_version),
    codec::field("presetId", &DeleteLaunchPresetRequest::preset_id));

constexpr auto kPresetsView = codec::record<LaunchPresetsView>(
    "LaunchPresetsView", codec::field("schemaVersion", &LaunchPresetsView::schema_version),
    codec::field("presets", &LaunchPresetsView::presets, codec::array_of(kPreset)),
    codec::field("readOnly", &LaunchPresetsView::read_only), codec::field("notice", &LaunchPresetsView::notice));

// This counts all tries, not the retries after a first one: four saves that each find the document
// changed end the edit.
constexpr std::size_t kEditAttempts = 4;

constexpr domain::CommandError kNotThisSurface{"invalid_request", "This request is not allowed from this surface."};
constexpr domain::CommandError kNewerSchema{"unsupported_schema", "This state was written by a newer Velmora build."};
// This refusal has a code of its own, so a caller can tell a locked document from a bad request.
// The three below share one code and differ only in their message.
constexpr domain::CommandError kReadOnly{
    "launch_presets_read_only", "Launch presets were saved by a newer Velmora build and can't be changed here."};
constexpr domain::CommandError kPresetIdInvalid{"invalid_request", "The launch preset identifier is invalid."};
constexpr domain::CommandError kPresetGone{"invalid_request", "That preset no longer exists."};
constexpr domain::CommandError kKeptChanging{"invalid_request", "Launch presets changed while saving. Try again."};

// A returned value means stop; nullopt means go on. The window is judged before the version, so a
// wrong window with a wrong version gets the surface answer.
std::optional<domain::CommandFailure> preset_refusal(std::string_view caller, std::uint16_t schema_version) {
  if (caller != "main") return domain::CommandFailure(kNotThisSurface);
  if (schema_version != 1) return domain::CommandFailure(kNewerSchema);
  return std::nullopt;
}

boost::asio::awaitable<PresetReply> load_view(const LaunchPresetContext& context) {
  auto loading = persistence::load_launch_presets(*context.persistence);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  LaunchPresetsView view;
  view.presets = std::move(loaded->value.presets);
  // A read-only document is still listed; only edits are refused because of it.
  view.read_only = loaded->read_only;
  // Only the first notice reaches the reply. Its text is copied into the view, because the loaded
  // result ends with this coroutine.
  if (!loaded->notices.empty()) view.notice = std::string(loaded->notices[0].message);
  co_return view;
}

// One guarded read-change-write of the document. `change` edits the copy or
// answers why not.
using PresetChange = std::function<std::optional<domain::CommandFailure>(domain::LaunchPresetDocument&)>;

// Answers nullopt once the change is saved, otherwise the reason it was not. `change` may run up
// to four times, each time on a fresh copy, so it must work from the document it is given and
// carry nothing over from an earlier run. The context is a reference and must outlive the wait.
boost::asio::awaitable<std::optional<domain::CommandFailure>> edit_presets(const LaunchPresetContext& context,
                                                                           PresetChange change) {
  // The guard lives until this coroutine ends, so every attempt runs under one hold. It orders
  // only edits that take this lock; the guarded save below covers writers that do not.
  auto locking = context.write_lock->lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  for (std::size_t attempt = 0; attempt < kEditAttempts; ++attempt) {
    // Loading belongs inside the loop: a retry with the old copy would be compared against the
    // same outdated document again.
    auto loading = persistence::load_launch_presets(*context.persistence);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return domain::CommandFailure(loaded.error());
    // This comes before the change, so deleting an unknown preset from a read-only document
    // answers read-only, not that the preset is gone.
    if (loaded->read_only) co_return domain::CommandFailure(kReadOnly);
    // The loaded value stays untouched as the base for the guarded save, and only the copy is
    // changed.
    domain::LaunchPresetDocument next = loaded->value;
    if (auto failure = change(next)) co_return failure;
    auto saving = persistence::save_launch_presets_if_unchanged(*context.persistence, loaded->value, next);
    auto saved = co_await std::move(saving);
    if (!saved) co_return domain::CommandFailure(saved.error());
    // False means the stored document was no longer the one loaded. Say this edit read preset P
    // and another writer then added Q: the save answers false, the next round loads P and Q, and
    // the change is applied on top, so Q is not lost.
    if (*saved) co_return std::nullopt;
  }
  co_return domain::CommandFailure(kKeptChanging);
}

// The context owns nothing. Its pointers stay valid only while the caller holds the service, the
// lock and the clock.
LaunchPresetContext context_of(const persistence::PersistenceService& persistence, const LaunchPresetLock& lock,
                               const core::Clock& clock) {
  return LaunchPresetContext{&persistence, lock.mutex.get(), &clock};
}

}  // namespace

VZ_DESCRIBE(kListRequest)
VZ_DESCRIBE(kSaveRequest)
VZ_DESCRIBE(kDeleteRequest)

VZ_DESCRIBE(kPresetsView)

std::expected<ListLaunchPresetsRequest, core::JsonError> read_list_launch_presets_request(const core::Json& value,
                                                                                          const std::string& path) {
  return kListRequest.read(value, path);
}
std::expected<SaveLaunchPresetRequest, core::JsonError> read_save_launch_preset_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kSaveRequest.read(value, path);
}
std::expected<DeleteLaunchPresetRequest, core::JsonError> read_delete_launch_preset_request(const core::Json& value,
                                                                                            const std::string& path) {
  return kDeleteRequest.read(value, path);
}

boost::asio::awaitable<PresetReply> list_launch_presets(LaunchPresetContext context, std::string caller,
                                                        ListLaunchPresetsRequest request) {
  if (auto refused = preset_refusal(caller, request.schema_version)) co_return std::unexpected(std::move(*refused));
  // Listing takes no lock, so it does not queue behind a running edit.
  co_return co_await load_view(context);
}

boost::asio::awaitable<PresetReply> save_launch_preset(LaunchPresetContext context, std::string caller,
                                                       SaveLaunchPresetRequest request) {
  if (auto refused = preset_refusal(caller, request.schema_version)) co_return std::unexpected(std::move(*refused));
  // Normalizing comes before validating so that the checks judge the very value that will be
  // stored.
  domain::SavedLaunchPreset preset = request.preset.normalized();
  if (auto valid = preset.validate(); !valid) co_return std::unexpected(domain::CommandFailure(valid.error()));
  // Before the epoch counts as 0; the clock's milliseconds always fit.
  const std::int64_t now = std::max<std::int64_t>(context.clock->now_unix_ms(), 0);
  // The preset can be captured by reference because this coroutine awaits the edit before it ends.
  // The time is captured by value and was read before the lock, so all retries use the same one,
  // and it can be earlier than the moment of writing.
  auto editing = edit_presets(context, [&preset, now](domain::LaunchPresetDocument& document) {
    std::optional<domain::CommandFailure> failure;
    if (auto upserted = vz::agents::upsert_launch_preset(document, preset, now); !upserted) {
      // A refused upsert ends the edit before anything is saved; at most the working copy was
      // touched.
      failure = domain::CommandFailure(upserted.error());
    }
    return failure;
  });
  if (auto failure = co_await std::move(editing)) co_return std::unexpected(std::move(*failure));
  // The edit has released the lock by now, so the reply may already include a later edit by
  // someone else.
  co_return co_await load_view(context);
}

boost::asio::awaitable<PresetReply> delete_launch_preset(LaunchPresetContext context, std::string caller,
                                                         DeleteLaunchPresetRequest request) {
  if (auto refused = preset_refusal(caller, request.schema_version)) co_return std::unexpected(std::move(*refused));
  // A nil id is refused before the lock is taken or the document loaded.
  if (request.preset_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kPresetIdInvalid));
  auto editing = edit_presets(context, [id = request.preset_id](domain::LaunchPresetDocument& document) {
    std::optional<domain::CommandFailure> failure;
    // The search runs anew on each attempt. If another writer removes the preset between two
    // attempts, the second one erases 0 entries and answers that it is gone.
    if (std::erase_if(document.presets, [&](const auto& preset) { return preset.id == id; }) == 0) {
      failure = domain::CommandFailure(kPresetGone);
    }
    return failure;
  });
  if (auto failure = co_await std::move(editing)) co_return std::unexpected(std::move(*failure));
  co_return co_await load_view(context);
}

boost::asio::awaitable<PresetReply> list_launch_presets_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<LaunchPresetLock> lock, std::shared_ptr<const core::Clock> clock,
    ListLaunchPresetsRequest request) {
  // The caller's label is read before any wait.
  auto running = list_launch_presets(context_of(*persistence, *lock, *clock), std::string(caller.label), request);
  // Awaiting here, instead of handing the inner coroutine back, keeps the shared pointers in this
  // frame alive while the context points into them.
  co_return co_await std::move(running);
}

boost::asio::awaitable<PresetReply> save_launch_preset_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<LaunchPresetLock> lock, std::shared_ptr<const core::Clock> clock, SaveLaunchPresetRequest request) {
  // The caller's label is read before any wait.
  auto running =
      save_launch_preset(context_of(*persistence, *lock, *clock), std::string(caller.label), std::move(request));
  // The request was moved into the inner coroutine along with its preset and must not be read here
  // any more.
  co_return co_await std::move(running);
}

boost::asio::awaitable<PresetReply> delete_launch_preset_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<LaunchPresetLock> lock, std::shared_ptr<const core::Clock> clock,
    DeleteLaunchPresetRequest request) {
  // The caller's label is read before any wait.
  auto running = delete_launch_preset(context_of(*persistence, *lock, *clock), std::string(caller.label), request);
  // The same lifetime rule as in the list body applies, and here it also covers the mutex that the
  // edit holds while it waits on the store.
  co_return co_await std::move(running);
}

}  // namespace vz::agent_commands
