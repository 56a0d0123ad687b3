/*
 * Turns the elements of the source array into presets and appends the new ones to the stored
 * document. Conversion goes inwards from preset to seat to single member, and a failure at any
 * depth travels back out, so one unusable seat costs the whole preset. merged works in memory on a
 * copy of the loaded document, while carry_launch_presets loads and saves around it. Since a save
 * can be refused, document and counts are rebuilt from a new load on each attempt.
 */
#include "import/legacy_swift_migration/later_items/launch_presets_item.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "domain/agent/engine_catalog.hpp"
#include "import/legacy_swift_migration/item_sources.hpp"
#include "import/legacy_swift_migration/migration_extras.hpp"
#include "persistence/terminals/launch_presets_store.hpp"

namespace vz::import::legacy_swift_migration::presets {
namespace {

using Reason = MigrationReason;
using domain::LaunchSeatKind;

std::optional<core::Uuid> uuid_of(const core::Json& object) {
  const core::Json* id = core::find_member(object, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return core::Uuid::parse(id->get_ref<const std::string&>());
}

// Absent or null: none; a text: itself; anything else fails the seat.
std::expected<std::optional<std::string>, bool> optional_text(const core::Json& seat, std::string_view key) {
  // The outer result says whether the member was usable, the inner optional whether it was there:
  // "startup": 5 is an error, a missing startup a value holding nothing. Callers do not read the
  // bool in the error.
  const core::Json* value = core::find_member(seat, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(false);
  return std::optional<std::string>(value->get<std::string>());
}

std::optional<LaunchSeatKind> seat_kind(const core::Json& seat) {
  const core::Json* kind = core::find_member(seat, "kind");
  // A kind that is not a text, such as 7, is passed over like a missing one and the agent decides;
  // an unknown text such as "canvas" fails the seat.
  if (kind != nullptr && kind->is_string()) {
    const auto& text = kind->get_ref<const std::string&>();
    if (text == "browser") return LaunchSeatKind{LaunchSeatKind::Browser{}};
    if (text != "terminal") return std::nullopt;
  }
  const core::Json* agent = core::find_member(seat, "agent");
  if (agent == nullptr || !agent->is_string()) {
    return LaunchSeatKind{LaunchSeatKind::Terminal{domain::AgentEngine::Terminal}};
  }
  const auto engine = domain::engine_for_legacy_id(agent->get_ref<const std::string&>());
  // An engine id the catalog does not know still gives a usable seat, as Claude Code, whereas a
  // seat without an agent became a plain terminal above.
  return LaunchSeatKind{LaunchSeatKind::Terminal{engine.value_or(domain::AgentEngine::ClaudeCode)}};
}

// The seat's own rules; its limits are checked with the whole preset.
std::optional<domain::LaunchSlotSpec> seat(const core::Json& element) {
  if (!element.is_object() || element.empty()) return std::nullopt;
  const auto id = uuid_of(element);
  if (!id) return std::nullopt;
  auto kind = seat_kind(element);
  if (!kind) return std::nullopt;
  auto startup = optional_text(element, "startup");
  auto label = optional_text(element, "label");
  if (!startup || !label) return std::nullopt;
  return domain::LaunchSlotSpec{.id = *id, .kind = std::move(*kind), .startup = std::move(*startup),
                                .label = std::move(*label)}.normalized();
}

std::optional<std::vector<domain::LaunchSlotSpec>> seats(const core::Json* slots) {
  if (slots == nullptr || !slots->is_array()) return std::nullopt;
  std::vector<domain::LaunchSlotSpec> out;
  for (const core::Json& element : *slots) {
    auto converted = seat(element);
    // Giving up at once keeps a preset from being carried with seats missing. An empty array
    // passes as an empty list and is left to validate().
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

bool holds(const std::vector<domain::SavedLaunchPreset>& presets, const core::Uuid& id) {
  return std::ranges::any_of(presets, [&](const domain::SavedLaunchPreset& kept) { return kept.id == id; });
}

// One pass over the source against the loaded document.
struct Merged {
  Tally tally;
  domain::LaunchPresetDocument document;
  // Kept apart from tally because new presets count as migrated only once the save has gone
  // through.
  std::uint64_t added = 0;
};

Merged merged(const core::Json& source, const domain::LaunchPresetDocument& loaded) {
  Merged out{.tally = {}, .document = loaded, .added = 0};
  const std::size_t count = std::min(source.size(), kMaxSourcePresets);
  for (std::size_t i = 0; i < count; ++i) {
    // The order of the tests sets the reason: an unusable element is RowSkipped even when the
    // document is full, and a preset already held is not TargetFull. Ids are looked up in the
    // growing document, so a repeated id in the source counts as AlreadyPresent. With 49 of 50
    // places taken, three new presets give one added and two TargetFull.
    auto converted = preset(source[i]);
    if (!converted) {
      out.tally.skip(Reason::RowSkipped);
    } else if (holds(out.document.presets, converted->id)) {
      out.tally.add_migrated();
      out.tally.note(Reason::AlreadyPresent);
    } else if (out.document.presets.size() >= domain::kMaxLaunchPresets) {
      out.tally.skip(Reason::TargetFull);
    } else {
      out.document.presets.push_back(std::move(*converted));
      ++out.added;
    }
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> timestamp(const core::Json& object, std::string_view key) {
  const auto value = extras::unix_ms(core::find_member(object, key));
  if (!value || *value < 0) return std::nullopt;
  return value;
}

std::optional<domain::SavedLaunchPreset> preset(const core::Json& element) {
  if (!element.is_object() || element.empty()) return std::nullopt;
  const auto id = uuid_of(element);
  if (!id) return std::nullopt;
  auto slots = seats(core::find_member(element, "slots"));
  if (!slots) return std::nullopt;
  const auto created = timestamp(element, "createdAt");
  if (!created) return std::nullopt;
  const auto updated = timestamp(element, "updatedAt");
  const core::Json* name = core::find_member(element, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // updatedAt is optional and never ends up before createdAt: a missing one, or 2020 against a
  // creation in 2024, becomes the creation time.
  domain::SavedLaunchPreset made{.id = *id,
                                 .name = name->get<std::string>(),
                                 .slots = std::move(*slots),
                                 .created_at_unix_ms = *created,
                                 .updated_at_unix_ms = updated && *updated >= *created ? *updated : *created};
  // Limits are checked on the normalised form, so spaces around a label do not count against it.
  // validate() also has to refuse repeated seat ids, since the conversion does not compare seats.
  made = made.normalized();
  if (!made.validate()) return std::nullopt;
  return made;
}

boost::asio::awaitable<ItemOutcome> migrate_launch_presets(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const profile::ProfileContext> context) {
  auto reading = sources::item_document(std::move(service), context->pool, std::string(kLaunchPresetsFileName), sources::Shape::Array);
  auto read = co_await std::move(reading);
  // The error side already holds the item's outcome, so a failed read ends the item before the
  // document is loaded.
  if (!read) co_return std::move(read.error());
  auto carrying = carry_launch_presets(std::move(context), std::move(*read));
  co_return co_await std::move(carrying);
}

boost::asio::awaitable<ItemOutcome> carry_launch_presets(std::shared_ptr<const profile::ProfileContext> context,
                                                         std::shared_ptr<const core::Json> source) {
  for (int attempt = 0; attempt < kLaunchPresetAttempts; ++attempt) {
    auto loading = persistence::load_launch_presets(context->persistence);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(Reason::TargetUnavailable);
    if (loaded->read_only) {
      Tally kept = Tally::with_status(ItemStatus::Skipped);
      kept.note(Reason::RustDataExists);
      co_return kept;
    }
    Merged pass = merged(*source, loaded->value);
    // Nothing new means no save, so a rerun leaves the document untouched and still reports the
    // presets it found.
    if (pass.added == 0) co_return std::move(pass.tally);
    if (!pass.document.validate()) co_return std::unexpected(Reason::SourceInvalid);
    // The loaded document serves as the expected old value. It can be moved out because merged
    // worked on its own copy and a further attempt loads again.
    auto saving = persistence::save_launch_presets_if_unchanged(context->persistence, std::move(loaded->value),
                                                                pass.document);
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(Reason::TargetUnavailable);
    // False means the stored document is no longer the one loaded; the pass is dropped with its
    // counts, so no preset is counted twice.
    if (*saved) {
      pass.tally.add_migrated(pass.added);
      co_return std::move(pass.tally);
    }
  }
  co_return std::unexpected(Reason::TargetUnavailable);
}

}  // namespace vz::import::legacy_swift_migration::presets
