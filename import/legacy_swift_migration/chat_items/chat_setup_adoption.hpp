#pragma once

// The older Mac application's per-engine chat setups (its preference
// "vzen.chatThreadSetups", raw data holding a JSON object with one member
// per engine id there) carried into this application's chat setup
// documents. A setup is adopted only for one of the five chat engines, when
// it decodes, is plausible, fits 16,384 bytes stored, and no setup is
// stored for that engine yet: a stored one always wins. Every setup not
// adopted notes one reason in the caller's tally; a preference refused
// whole notes one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_run_mode.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::import::legacy_swift_migration::profile {

inline constexpr std::size_t kMaxSetupOptions = 32;

// One setup as the older application wrote it; an option's value may be
// absent (JSON null).
struct LegacyChatSetup {
  std::optional<std::string> model;
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
};

// {"model", "providerOptions", "mode"} (mode required, nothing else, each
// once) or the array [model, providerOptions, mode]; none otherwise.
std::optional<LegacyChatSetup> decode_chat_setup(const core::Json& value);

// A model of 1 to 256 bytes, at most 32 options, each id 1 to 128 bytes and
// each value present 1 to 256 bytes, none with a control character.
bool chat_setup_plausible(const LegacyChatSetup& setup);

// Looks only at the first entry. The number of setups adopted.
boost::asio::awaitable<std::uint64_t> adopt_chat_thread_setups(persistence::PersistenceService persistence,
                                                                std::vector<PreferenceEntry> entries, Tally& tally);

}  // namespace vz::import::legacy_swift_migration::profile
