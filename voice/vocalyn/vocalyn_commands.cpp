/*
 * Turns the two import requests into calls on the shared importer and its answers into command
 * replies. The codec records give the JSON names of the request and view fields. Both bodies go
 * through `hold_session`, which yields the held sign-in together with its binding; the importer
 * ties a preview to that binding, so an apply succeeds only when its own hold produces the same
 * one. The held session stays in the body's coroutine frame while the importer works.
 */
#include "voice/vocalyn/vocalyn_commands.hpp"

#include <string>
#include <utility>

#include "chat/commands/signed_in_hold.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::voice::dictation_import {
namespace {

namespace codec = core::codec;

constexpr auto kPreviewRequest = codec::record<PreviewRequest>(
    "PreviewRequest", codec::field("supportedSchemaVersion", &PreviewRequest::supported_schema_version),
    codec::field("includeHistory", &PreviewRequest::include_history));
constexpr auto kApplyRequest = codec::record<ApplyRequest>(
    "ApplyRequest", codec::field("supportedSchemaVersion", &ApplyRequest::supported_schema_version),
    codec::field("previewId", &ApplyRequest::preview_id));
constexpr auto kPreviewView = codec::record<PreviewView>(
    "PreviewView", codec::field("schemaVersion", &PreviewView::schema_version),
    codec::field("previewId", &PreviewView::preview_id), codec::field("sourceFound", &PreviewView::source_found),
    codec::field("hasPreferences", &PreviewView::has_preferences),
    codec::field("vocabularyCount", &PreviewView::vocabulary_count),
    codec::field("historyCount", &PreviewView::history_count),
    codec::field("skippedCount", &PreviewView::skipped_count),
    codec::field("hasImportableData", &PreviewView::has_importable_data));

std::unexpected<domain::CommandFailure> refused(std::string_view message) {
  return std::unexpected(domain::CommandFailure(domain::CommandError{"invalid_request", message}));
}

// The session held for the command, with its binding.
struct Held {
  chat_commands::SignedInHold hold;
  std::string binding;
};

// Checks the version before touching the session, so a request with version 2 is refused without a
// hold being taken. `session` is a reference, so the caller must keep the session alive until this
// coroutine has finished; both bodies do so through their `shared_ptr` parameter.
boost::asio::awaitable<std::expected<Held, domain::CommandFailure>> hold_session(
    const account::SignedInSession& session, std::uint16_t schema_version) {
  if (schema_version != 1) co_return std::unexpected(domain::CommandFailure(domain::AppError::unsupported_schema()));
  auto holding = chat_commands::hold_signed_in(session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The binding has to be read before `*held` is moved into the result below. A hold without a
  // binding is refused, since the importer would have no owner to record for the preview.
  auto binding = held->entitled->session_binding();
  if (!binding) co_return refused(vocalyn::kGeneralFailure);
  co_return Held{.hold = std::move(*held), .binding = std::move(*binding)};
}

}  // namespace

VZ_DESCRIBE(kPreviewRequest)
VZ_DESCRIBE(kApplyRequest)
VZ_DESCRIBE(kPreviewView)

boost::asio::awaitable<PreviewReply> preview_vocalyn_import_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<VocalynImporter> importer,
                                                                 PreviewRequest request) {
  auto holding = hold_session(*session, request.supported_schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const auto history = request.include_history ? vocalyn::HistoryWanted::Yes : vocalyn::HistoryWanted::No;
  // Only the binding is moved out of `held`; `held->hold` stays in this frame and so lasts through
  // the reading.
  auto previewing = importer->preview(std::move(held->binding), history);
  auto previewed = co_await std::move(previewing);
  if (!previewed) co_return refused(previewed.error());
  co_return std::move(*previewed);
}

boost::asio::awaitable<ApplyReply> apply_vocalyn_import_body(std::shared_ptr<account::SignedInSession> session,
                                                             std::shared_ptr<VocalynImporter> importer,
                                                             ApplyRequest request) {
  // `hold_session` tests the version too, but only after the nil check below. Testing it here
  // first makes a request with version 0 and the nil id answer "unsupported_schema" rather than
  // "invalid_request".
  if (request.supported_schema_version != 1) {
    co_return std::unexpected(domain::CommandFailure(domain::AppError::unsupported_schema()));
  }
  if (request.preview_id.is_nil()) co_return refused(vocalyn::kGeneralFailure);
  auto holding = hold_session(*session, request.supported_schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The binding proves which sign-in made the preview, while the user id names the library to
  // write. They are separate members, so moving the one does not disturb the other within this
  // call.
  auto applying = importer->apply(std::move(held->binding), held->hold.user_id, request.preview_id);
  auto applied = co_await std::move(applying);
  if (!applied) co_return refused(applied.error());
  co_return *applied;
}

}  // namespace vz::voice::dictation_import
