/*
 * Supplies what the shared settings-document load and save need for launch presets: a key, a set
 * of rules, an empty default and one parser. Loading and saving judge the stored row with that
 * same parser, so they agree on what counts as damaged. The blocking functions hold the database
 * guard until they return, and the coroutine ones hand them to the service as a body and await it.
 */
#include "persistence/terminals/launch_presets_store.hpp"

#include <utility>

#include "domain/value_json.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::persistence {

using domain::LaunchPresetDocument;

namespace {

constexpr SettingsDocumentRules kRules{
    .current_version = 1,
    .future_notice = {"future_launch_presets",
                      "Launch presets were saved by a newer Velmora build and can't be changed here."},
    .recovered_notice = {"launch_presets_recovered",
                         "Saved launch presets were damaged. Velmora set them aside and started with none."},
    .quarantine_reason = "invalid_launch_presets",
};

}  // namespace

std::optional<LaunchPresetDocument> read_stored_launch_presets(std::uint16_t version, std::string_view text) {
  // Versions 0 and 1 go on to the same parser; 2 and above give none before the text is looked at.
  if (version > kRules.current_version) return std::nullopt;
  auto document =
      domain::read_json_text<LaunchPresetDocument>(text, [](const core::Json& value, const std::string& path) {
        return domain::read_launch_preset_document(value, path);
      });
  // Text that parses but breaks a document rule, such as a repeated preset id, ends the same way
  // as broken JSON.
  if (!document || !document->validate()) return std::nullopt;
  return std::move(*document);
}

DbResult<LaunchPresetsLoad> load_launch_presets(const Database& database) {
  auto writer = VZ_TRY(database.lock());
  return load_settings_document(*writer, kLaunchPresetsKey, kRules, LaunchPresetDocument{}, read_stored_launch_presets);
}

DbResult<bool> save_launch_presets_if_unchanged(const Database& database, const LaunchPresetDocument& expected,
                                                const LaunchPresetDocument& next) {
  // Validating and serializing come before the lock, so a refused document never waits for the
  // writer and the guard isn't held while the text is built.
  VZ_TRY(next.validate());
  const std::string text = core::write_json(domain::to_json(next));
  auto writer = VZ_TRY(database.lock());
  return save_settings_document_if_unchanged(*writer, kLaunchPresetsKey, kRules, LaunchPresetDocument{},
                                             read_stored_launch_presets, expected, text);
}

boost::asio::awaitable<DbResult<LaunchPresetsLoad>> load_launch_presets(PersistenceService service) {
  auto body = [](const Database& database) { return load_launch_presets(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> save_launch_presets_if_unchanged(PersistenceService service,
                                                                        LaunchPresetDocument expected,
                                                                        LaunchPresetDocument next) {
  // Refused before the pool is asked for anything.
  if (auto valid = next.validate(); !valid) co_return std::unexpected(valid.error());
  // The body owns both documents and so refers to nothing in the coroutine. The blocking function
  // it calls validates `next` once more.
  auto body = [expected = std::move(expected), next = std::move(next)](const Database& database) {
    return save_launch_presets_if_unchanged(database, expected, next);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
