#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

// What a board brings with it; the rest of a folder's document stays.
constexpr std::array<std::string_view, 5> kCarriedCollections = {"issues", "comments", "history", "projects", "labels"};

// A count the document may hold; a value of another kind holds none.
struct MaybeCount : std::optional<std::uint64_t> {};
constexpr auto kMaybeCount = core::codec::custom<MaybeCount>(
    [](const Json& value, const std::string&) -> std::expected<MaybeCount, core::JsonError> {
      if (!value.is_number_unsigned()) return MaybeCount{};
      return MaybeCount{value.get<std::uint64_t>()};
    },
    [](const MaybeCount& count) { return count ? Json(*count) : Json(nullptr); });

// The members of a board looked at before it is taken in whole.
struct BoardCounts {
  MaybeCount schema_version;
  MaybeCount next_number;
};
constexpr auto kBoardCounts = core::codec::record<BoardCounts>(
    "BoardCounts", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("schemaVersion", &BoardCounts::schema_version, kMaybeCount).defaulted(),
    core::codec::field("nextNumber", &BoardCounts::next_number, kMaybeCount).defaulted());

BoardCounts counts_of(const Json& document) { return kBoardCounts.read(document).value_or(BoardCounts{}); }

std::uint64_t next_number_of(const Json& document) { return counts_of(document).next_number.value_or(1); }

Result<Workspace> older_board(Json board) {
  if (!board.is_object()) return std::unexpected(Error::InvalidRequest);
  if (counts_of(board).schema_version.value_or(0) > 1) return std::unexpected(Error::UnsupportedSchema);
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
