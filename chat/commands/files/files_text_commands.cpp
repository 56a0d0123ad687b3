/*
 * Reads, previews and saves a file entry in two phases: the entry's target is looked up in the
 * pane's registry, then the file work runs on the blocking pool with that target. Both reads share
 * read_entry and differ only in the operation they pass, while the save makes its own extra checks
 * first. on_blocking_pool turns the outcome into a reply for all three. The target is passed on by
 * value, so the second phase does not go back to the registry.
 */
#include "chat/commands/files/files_text_commands.hpp"

#include <utility>

#include "chat/commands/files/files_command_support.hpp"
#include "chat/files/files_pane.hpp"
#include "chat/files/files_save.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// Serves the text read and the preview alike. The positional form takes its values in the order of
// these fields, so moving one changes the meaning of an array such as [1, workspace, resource,
// entry].
constexpr auto kReadFilesTextRequest = codec::record<ReadFilesTextRequest>(
    "ReadFilesTextRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &ReadFilesTextRequest::supported_schema_version),
    codec::field("workspaceId", &ReadFilesTextRequest::workspace_id),
    codec::field("resourceId", &ReadFilesTextRequest::resource_id),
    codec::field("entryId", &ReadFilesTextRequest::entry_id));
constexpr auto kSaveFilesTextRequest = codec::record<SaveFilesTextRequest>(
    "SaveFilesTextRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &SaveFilesTextRequest::supported_schema_version),
    codec::field("workspaceId", &SaveFilesTextRequest::workspace_id),
    codec::field("resourceId", &SaveFilesTextRequest::resource_id),
    codec::field("entryId", &SaveFilesTextRequest::entry_id),
    codec::field("expectedRevision", &SaveFilesTextRequest::expected_revision),
    codec::field("text", &SaveFilesTextRequest::text));

// The file entry's target, looked up under the pane's mutex alone.
std::expected<files::FilesEntryTarget, domain::CommandFailure> file_target_of(const files::FilesPane& pane,
                                                                              const core::Uuid& workspace_id,
                                                                              const core::Uuid& resource_id,
                                                                              const core::Uuid& entry_id) {
  // The read of the pane can fail, and so can the lookup inside it; files_outcome folds both into
  // one failure.
  return files_outcome(pane.read([&](const files::FilesResourceRegistry& registry) {
    return registry.file_target(workspace_id, resource_id, entry_id);
  }));
}

// `operation` on the target, on the blocking pool.
template <typename View, typename Operation>
boost::asio::awaitable<std::expected<View, domain::CommandFailure>> on_blocking_pool(core::BlockingPool& blocking,
                                                                                     Operation operation) {
  auto running = core::run_blocking(blocking, std::move(operation));
  auto done = co_await std::move(running);
  // `done` has two layers: the outer one fails when the pool gives no result of the operation, the
  // inner one when the operation itself reports an error. The outer must be checked first, since
  // `*done` has no value without it.
  if (!done) co_return refused(files::kFilesOperationFailed);
  if (!*done) co_return std::unexpected(files_failure(done->error()));
  co_return std::move(**done);
}

// A read of the request's file entry: the checks, the target under the
// pane's mutex, then `operation` on it on the blocking pool.
template <typename View, typename Operation>
boost::asio::awaitable<std::expected<View, domain::CommandFailure>> read_entry(const files::FilesPane& pane,
                                                                               core::BlockingPool& blocking,
                                                                               const ReadFilesTextRequest& request,
                                                                               Operation operation) {
  // A wrong version or a nil id ends here, before the pane's mutex is taken.
  if (auto refusal = files_request_refusal(request.supported_schema_version,
                                           {request.workspace_id, request.resource_id, request.entry_id})) {
    co_return refused(*refusal);
  }
  auto target = file_target_of(pane, request.workspace_id, request.resource_id, request.entry_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The closure owns the target and the operation, so the pool's work needs nothing from this
  // frame.
  auto reading = on_blocking_pool<View>(
      blocking, [target = std::move(*target), operation = std::move(operation)] { return operation(target); });
  co_return co_await std::move(reading);
}

}  // namespace

VZ_DESCRIBE(kReadFilesTextRequest)
VZ_DESCRIBE(kSaveFilesTextRequest)

boost::asio::awaitable<std::expected<files::FilesTextView, domain::CommandFailure>> read_files_text_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<core::BlockingPool> blocking,
    ReadFilesTextRequest request) {
  auto reading = read_entry<files::FilesTextView>(*pane, *blocking, request, [](const files::FilesEntryTarget& target) {
    auto bytes = target.read_bytes(files::kMaxTextFileBytes);
    // The result type is spelled out because both returns of the lambda must have the same type,
    // and a bare std::unexpected would not match what text_view returns.
    if (!bytes) return files::FilesResult<files::FilesTextView>(std::unexpected(bytes.error()));
    return files::text_view(target.resource_id, target.entry_id, *bytes);
  });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<files::FilesPreviewView, domain::CommandFailure>> read_files_preview_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<core::BlockingPool> blocking,
    ReadFilesTextRequest request) {
  // read_preview makes the whole view; unlike the text read, no size limit is passed from here.
  auto reading = read_entry<files::FilesPreviewView>(
      *pane, *blocking, request, [](const files::FilesEntryTarget& target) { return target.read_preview(); });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<files::FilesTextView, domain::CommandFailure>> save_files_text_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<files::FilesSaveFence> fence,
    std::shared_ptr<core::BlockingPool> blocking, SaveFilesTextRequest request) {
  if (auto refusal = files_request_refusal(request.supported_schema_version,
                                           {request.workspace_id, request.resource_id, request.entry_id})) {
    co_return refused(*refusal);
  }
  // The limit counts bytes, not characters, so a letter stored as two bytes counts twice; a text
  // of exactly the limit passes. The revision must be lower-case hex of the fixed length, so one
  // with capital letters is refused. Both tests come before the lookup and the pool.
  if (request.text.size() > files::kMaxTextFileBytes ||
      !core::is_lower_hex(request.expected_revision, files::kRevisionLength)) {
    co_return refused(kFilesEditInvalid);
  }
  auto target = file_target_of(*pane, request.workspace_id, request.resource_id, request.entry_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The closure takes its own share of the fence, so the fence lives as long as the pool holds the
  // work. The expected revision travels with the text, and save_text gets both together with the
  // fence.
  auto saving = on_blocking_pool<files::FilesTextView>(
      *blocking,
      [target = std::move(*target), fence = std::move(fence), revision = std::move(request.expected_revision),
       text = std::move(request.text)] { return target.save_text(*fence, revision, text); });
  co_return co_await std::move(saving);
}

}  // namespace vz::chat_commands
