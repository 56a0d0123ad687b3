#pragma once

// The `prompts` item: the older application's saved prompts handed to the
// signed-in account's saved prompt library, whose import decides which are
// added; its five counts become the item's tally. Without an owner the
// item waits for a sign-in.
//
// The source at the location is "prompts.json", an array of {"id":
// <UUID>, "createdAt", "title", "content", "updatedAt"?}; only the first
// 1,000 elements are looked at. A missing file is `notPresent`.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/chat/saved_prompts.hpp"

namespace vz::import::legacy_swift_migration::extras {

inline constexpr std::string_view kPromptsFileName = "prompts.json";
inline constexpr std::size_t kMaxSourcePrompts = 1'000;

// One source element as a carried prompt; none when it is unusable.
std::optional<persistence::prompts::SavedPrompt> carried_prompt(const core::Json& element);

boost::asio::awaitable<ItemOutcome> migrate_prompts(std::shared_ptr<LegacySwiftMigration> service,
                                                    std::shared_ptr<const profile::ProfileContext> context);

// The hand-over of a source array read.
boost::asio::awaitable<ItemOutcome> carry_prompts(std::shared_ptr<const profile::ProfileContext> context,
                                                  std::shared_ptr<const core::Json> source);

}  // namespace vz::import::legacy_swift_migration::extras
