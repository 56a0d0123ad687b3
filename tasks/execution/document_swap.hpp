#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/files/unique_fd.hpp"
#include "libs/tickets/ticket_error.hpp"

// Replacing a document of the ticket storage folder while keeping the one it
// replaces as its previous copy, with one write of the new bytes instead of
// two whole files.
namespace vz::tasks::execution {

// Puts the bytes of `pieces`, one after another, in place as `name` and
// keeps what `name` held as `previous_name` (the caller holds the folder's
// writer lock): the new bytes go to a fresh ".tmp" file beside them (the
// disk is started on them while they are written) and are flushed; that
// file and `name` trade places in one step (renameat2 with RENAME_EXCHANGE);
// the file that comes out, the old document, is already on the disk and is
// renamed over `previous_name`; then the folder is flushed.
//
// A reader after a crash at any point finds either the old or the new
// document as `name`, and as `previous_name` either the copy it held or the
// old document (a ".tmp" file may remain, as after any replacement).
//
// `name` and `previous_name` are checked as every file of the folder is
// (regular, one link, ours) and are never followed through a link. When
// `name` does not exist it is simply written, and the previous copy is left
// alone. When the old document turns out not to be the file swapped out, or
// cannot be set aside, the swap is undone and nothing changes. A file system
// without the exchange gets the previous copy written from the bytes of
// `name` and then the new document. More than 32 MiB is
// `capacity_exceeded`, any other failure `persistence_unavailable`.
//
// Removing a large file takes a while, so with `replaced_copy` the previous
// copy that the swap replaces is handed over still open: its link is gone at
// once, and its space is given back when the caller closes it (after a
// crash, when the file system is next mounted).
vz::tickets::Result<void> swap_in(const std::filesystem::path& folder, std::span<const std::string_view> pieces,
                                  std::string_view name, std::string_view previous_name,
                                  core::UniqueFd* replaced_copy = nullptr);

// Whether the file `name` of the folder (checked as `swap_in` checks it)
// holds exactly the bytes of `pieces`, read a chunk at a time rather than
// into one buffer; false as well when it cannot be read.
bool holds_exactly(const std::filesystem::path& folder, std::string_view name,
                   std::span<const std::string_view> pieces);

// The pieces joined into one text.
std::string joined(std::span<const std::string_view> pieces);

}  // namespace vz::tasks::execution
