/*
 * Turns the bytes of one preference into per-engine chat setups and stores those that pass. The
 * bytes are parsed twice: once into a map of engine id to JSON value, and once as a stream of
 * events that finds setups naming a member twice, which the map can no longer show. Each map entry
 * then goes through engine lookup, decoding, the size checks and conversion to the stored form
 * before the store is asked to insert it. Entries are judged apart from each other, so a refused
 * one adds a reason to the tally and the loop goes on.
 */
#include "import/legacy_swift_migration/chat_items/chat_setup_adoption.hpp"

#include <map>
#include <set>

#include "domain/agent/engine_catalog.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/import/document_adoption.hpp"

namespace vz::import::legacy_swift_migration::profile {

using core::codec::kInPlace;
using core::codec::text_in_place;
namespace {

// The limits count bytes, not characters: a model of 128 two-byte letters is 256 bytes long and
// fits, one more letter is too many.
constexpr std::size_t kMaxModelBytes = 256;
constexpr std::size_t kMaxOptionIdBytes = 128;
constexpr std::size_t kMaxOptionValueBytes = 256;

bool plausible_text(const std::string& text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !core::has_control(text);
}

using SetupOptions = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One option of a setup: its id, and its value (present, null or text)
// where it stands, whatever else the option holds.
struct SetupOption {
  std::string id;
  // Stays nullptr when the member is missing, while a JSON null gives a pointer to a null value;
  // read_options refuses the first and accepts the second. It points into the parsed element, so
  // it must not outlive that element.
  const core::Json* value = nullptr;
};
constexpr auto kSetupOption = core::codec::record<SetupOption>(
    "SetupOption", {.unknown = core::UnknownMembers::Ignore}, core::codec::field("id", &SetupOption::id),
    core::codec::field("value", &SetupOption::value, kInPlace).defaulted());

// Builds the list in document order. One bad element refuses the whole list, and the error carries
// the path of the list, not of the element. For example [{"id": "effort", "value": "high",
// "extra": 1}] gives the single pair of effort and high.
std::expected<SetupOptions, core::JsonError> read_options(const core::Json& value, const std::string& path) {
  const core::JsonError refused{path, "invalid provider options"};
  if (!value.is_array()) return std::unexpected(refused);
  SetupOptions options;
  for (const core::Json& element : value) {
    auto option = kSetupOption.read(element);
    if (!option || option->value == nullptr) return std::unexpected(refused);
    if (option->value->is_null()) {
      options.emplace_back(std::move(option->id), std::nullopt);
    } else if (const std::string* text = text_in_place(option->value)) {
      options.emplace_back(std::move(option->id), *text);
    } else {
      return std::unexpected(refused);
    }
  }
  return options;
}

core::Json write_options(const SetupOptions& options) {
  core::Json out = core::Json::array();
  for (const auto& [id, value] : options) {
    out.push_back({{"id", id}, {"value", value ? core::Json(*value) : core::Json(nullptr)}});
  }
  return out;
}

constexpr auto kSetupOptions = core::codec::custom<SetupOptions>(read_options, write_options);
constexpr auto kSetupMode = core::codec::via<domain::ChatRunMode>(
    [](const core::Json& value, const std::string& path) { return domain::read_chat_run_mode(value, path); });

// The model (null or text), the options and the mode, required; the three
// members once each and no others, or the array of the three.
constexpr auto kLegacyChatSetup = core::codec::record<LegacyChatSetup>(
    "LegacyChatSetup", {.positional = core::codec::Positional::Allowed},
    core::codec::field("model", &LegacyChatSetup::model),
    core::codec::field("providerOptions", &LegacyChatSetup::options, kSetupOptions).defaulted(),
    core::codec::field("mode", &LegacyChatSetup::mode, kSetupMode));

// Finds the engine ids whose (last) setup object names one of its own
// members twice, which the parse that keeps the last value hides.
class RepeatedSetupMembers final : public nlohmann::json_sax<core::Json> {
 public:
  std::set<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Arrays count towards the depth as objects do, so a setup in array form sits at depth 2 with
    // no keys of its own, and the keys of its options lie deeper.
    ++depth_;
    if (depth_ == 2) members_.clear();
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      engine_ = name;
      // A later setup for the same engine replaces the earlier one, so the earlier verdict is
      // dropped too. When "grok" first holds "mode" twice and then appears again holding it once,
      // the id is added during the first setup and erased here at the second.
      repeated.erase(name);
    } else if (depth_ == 2 && !members_.insert(name).second) {
      repeated.insert(engine_);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::string engine_;
  std::set<std::string> members_;
};

std::set<std::string> repeated_setup_members(const std::string& bytes) {
  RepeatedSetupMembers finder;
  (void)core::Json::sax_parse(bytes.begin(), bytes.end(), &finder, nlohmann::detail::input_format_t::json, true, false);
  // The member has to be moved explicitly; returning it by name would copy the set.
  return std::move(finder.repeated);
}

// The preference's bytes as engine id → setup value, in byte order of the
// ids; a repeated id keeps its last value. None when not such an object.
std::optional<std::map<std::string, core::Json>> setups_object(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  // The byte limit is the input's own length, which leaves the nesting depth as the bound that
  // matters here.
  auto parsed = core::parse_json(
      bytes, {.max_bytes = bytes.size(), .max_depth = 128, .duplicates = core::DuplicateMembers::KeepLast});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, core::Json> members;
  for (auto& [name, value] : parsed->items()) members[name] = value;
  return members;
}

// This build's form; none when an option has no value (it keeps only
// options with one).
std::optional<persistence::StoredChatThreadSetup> stored_form(const LegacyChatSetup& setup) {
  persistence::StoredChatThreadSetup stored{.model = setup.model, .provider_options = {}, .mode = setup.mode};
  for (const auto& [id, value] : setup.options) {
    // An option with a null value decodes and counts as plausible, so it is here that the whole
    // setup is turned down; the caller then notes it as invalid.
    if (!value) return std::nullopt;
    stored.provider_options.push_back({.id = id, .value = *value});
  }
  return stored;
}

std::optional<domain::AgentEngine> chat_engine_of(const std::string& legacy_id) {
  auto engine = domain::engine_for_legacy_id(legacy_id);
  if (!engine || !domain::is_chat_engine(*engine)) return std::nullopt;
  return *engine;
}

}  // namespace

std::optional<LegacyChatSetup> decode_chat_setup(const core::Json& value) {
  auto setup = kLegacyChatSetup.read(value);
  if (!setup) return std::nullopt;
  return std::move(*setup);
}

bool chat_setup_plausible(const LegacyChatSetup& setup) {
  // A missing model is accepted, but an empty one is refused by plausible_text.
  if (setup.model && !plausible_text(*setup.model, kMaxModelBytes)) return false;
  if (setup.options.size() > kMaxSetupOptions) return false;
  for (const auto& [id, value] : setup.options) {
    if (!plausible_text(id, kMaxOptionIdBytes)) return false;
    if (value && !plausible_text(*value, kMaxOptionValueBytes)) return false;
  }
  return true;
}

// persistence and entries are taken by value and so live in the coroutine's frame, while tally is
// a reference that the caller must keep alive until the awaitable finishes.
boost::asio::awaitable<std::uint64_t> adopt_chat_thread_setups(persistence::PersistenceService persistence,
                                                               std::vector<PreferenceEntry> entries, Tally& tally) {
  if (entries.empty()) co_return 0;
  const auto* data = std::get_if<PreferenceData>(&entries.front().value);
  auto members = data != nullptr ? setups_object(data->bytes) : std::nullopt;
  if (!members) {
    tally.note(MigrationReason::PreferenceInvalid);
    co_return 0;
  }
  const std::set<std::string> repeated = repeated_setup_members(data->bytes);
  std::uint64_t adopted = 0;
  for (const auto& [name, value] : *members) {
    const std::optional<domain::AgentEngine> engine = chat_engine_of(name);
    if (!engine) {
      tally.note(MigrationReason::PreferenceNotRepresentable);
      continue;
    }
    // The repeat check has to use the finder's result: value holds only the last of the repeated
    // members and could decode without complaint.
    const auto setup = repeated.contains(name) ? std::nullopt : decode_chat_setup(value);
    const auto stored = setup && chat_setup_plausible(*setup) ? stored_form(*setup) : std::nullopt;
    if (!stored) {
      tally.note(MigrationReason::PreferenceInvalid);
      continue;
    }
    auto adopting = persistence::adopt_chat_thread_setup(persistence, *engine, *stored);
    const auto inserted = co_await std::move(adopting);
    // A failed write, such as for a setup too large to store, costs only this engine; the ones
    // after it are still tried.
    if (!inserted) {
      tally.note(MigrationReason::TargetUnavailable);
    } else if (*inserted) {
      ++adopted;
    } else {
      tally.note(MigrationReason::RustDataExists);
    }
  }
  co_return adopted;
}

}  // namespace vz::import::legacy_swift_migration::profile
