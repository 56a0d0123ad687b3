#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/try.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

// What a board brings with it; the rest of a folder's document stays.
constexpr std::array<std::string_view, 5> kCarriedCollections = {"issues", "comments", "history", "projects",
                                                                 "labels"};

std::uint64_t next_number_of(const Json& document) {
  const auto found = document.find("nextNumber");
  return found != document.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 1;
}

Result<Workspace> older_board(Json board) {
  if (!board.is_object()) return std::unexpected(Error::InvalidRequest);
  const auto version = board.find("schemaVersion");
  if (version != board.end() && version->is_number_unsigned() && version->get<std::uint64_t>() > 1) {
    return std::unexpected(Error::UnsupportedSchema);
  }
  return Workspace::from_value(std::move(board));
}

}  // namespace

Result<bool> TicketStore::import_board(Json board) const {
  Workspace older = VZ_TRY(older_board(std::move(board)));
  bool taken = false;
  VZ_TRY(transaction([&](Workspace& workspace, const Loaded&) -> Result<Change> {
    if (!workspace.records("issues").empty()) return Change{Json(), false};
    Json& document = workspace.value();
    const std::uint64_t next = std::max(next_number_of(document), next_number_of(older.value()));
    for (std::string_view name : kCarriedCollections) document[std::string(name)] = older.value()[std::string(name)];
    document["nextNumber"] = next;
    taken = true;
    return Change{Json(), true};
  }));
  return taken;
}

}  // namespace vz::tickets
