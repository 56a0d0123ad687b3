#pragma once

// The `layouts` item: the older application's workspace tabs carried into
// each carried workspace's pane layout document, written only where the
// workspace has none yet, with the agent panes found in them saved first as
// carried pane records (each only where none exists). What the user has
// here wins (`rustDataExists`); a rerun writes nothing twice.
//
// The layout document at the profile's location is "layouts.json":
//   {"panes": [<pane record>…],
//    "workspaces": [{"workspace": <workspace reference>, "selectedTabID": <UUID>,
//                    "tabs": [<tab>…]}…]}
// with the pane records of pane_records.hpp and the tabs of
// layout_conversion.hpp. A missing document is `notPresent`. A thread
// pane's chat counts as carried when the embedded thread's "id" is among
// the journal's carried chats.

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "libs/core/json/json.hpp"

namespace vz::import::legacy_swift_migration::layouts {

inline constexpr std::string_view kLayoutsFileName = "layouts.json";
inline constexpr std::size_t kMaxCarriedTabs = 32;

// Blocking. The document in `folder`: none when missing; `sourceUnreadable`
// for a refused file, `sourceInvalid` for one that is not a JSON object.
std::expected<std::optional<core::Json>, MigrationReason> read_layout_document(const std::filesystem::path& folder);

boost::asio::awaitable<ItemOutcome> migrate_layouts(std::shared_ptr<LegacySwiftMigration> service,
                                                    std::shared_ptr<const profile::ProfileContext> context,
                                                    Journal& journal);

// The conversion over a document read.
boost::asio::awaitable<Tally> carry_layouts(std::shared_ptr<LegacySwiftMigration> service,
                                            std::shared_ptr<const profile::ProfileContext> context,
                                            const Journal& journal, std::shared_ptr<const core::Json> document);

}  // namespace vz::import::legacy_swift_migration::layouts
