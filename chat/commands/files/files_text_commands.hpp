#pragma once

// The Files pane's text commands: `read_files_text` opens a file entry as
// text, `read_files_preview` shows an image or PDF document,
// `save_files_text` saves edited text when the file still has the revision
// the edit started from.
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version (1), the
// ids (none nil), a save's text and revision, the entry's target under the
// pane's mutex alone, and the file's work on the blocking pool with the
// mutex released. Saves queue at the program's one save fence. Bodies run
// as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/files/files_text.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::files {
class FilesPane;
class FilesSaveFence;
}  // namespace vz::files

namespace vz::chat_commands {

// Also the request of read_files_preview.
struct ReadFilesTextRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid resource_id;
  core::Uuid entry_id;
};

struct SaveFilesTextRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid resource_id;
  core::Uuid entry_id;
  std::string expected_revision;
  std::string text;
};

VZ_DESCRIBED(ReadFilesTextRequest);
VZ_DESCRIBED(SaveFilesTextRequest);

inline constexpr domain::CommandError kFilesEditInvalid{"invalid_request", "The Files edit is invalid."};

boost::asio::awaitable<std::expected<files::FilesTextView, domain::CommandFailure>> read_files_text_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<core::BlockingPool> blocking, ReadFilesTextRequest request);
boost::asio::awaitable<std::expected<files::FilesPreviewView, domain::CommandFailure>> read_files_preview_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<core::BlockingPool> blocking, ReadFilesTextRequest request);
boost::asio::awaitable<std::expected<files::FilesTextView, domain::CommandFailure>> save_files_text_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<files::FilesSaveFence> fence,
    std::shared_ptr<core::BlockingPool> blocking, SaveFilesTextRequest request);

}  // namespace vz::chat_commands
