#include "import/legacy_swift_migration/chat_items/chat_setup_adoption.hpp"

#include <map>
#include <set>

#include "domain/agent/engine_catalog.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/legacy_import/document_adoption.hpp"

namespace vz::import::legacy_swift_migration::profile {
namespace {

constexpr std::size_t kMaxModelBytes = 256;
constexpr std::size_t kMaxOptionIdBytes = 128;
constexpr std::size_t kMaxOptionValueBytes = 256;

bool plausible_text(const std::string& text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !core::has_control(text);
}

std::optional<std::optional<std::string>> read_model(const core::Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::nullopt;
  return std::optional<std::string>(value.get<std::string>());
}

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> read_options(const core::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  for (const core::Json& option : value) {
    if (!option.is_object()) return std::nullopt;
    const auto id = option.find("id");
    const auto text = option.find("value");
    if (id == option.end() || !id->is_string() || text == option.end()) return std::nullopt;
    if (!text->is_null() && !text->is_string()) return std::nullopt;
    options.emplace_back(id->get<std::string>(),
                         text->is_null() ? std::nullopt : std::optional<std::string>(text->get<std::string>()));
  }
  return options;
}

std::optional<domain::ChatRunMode> read_mode(const core::Json& value) {
  auto mode = domain::read_chat_run_mode(value);
  if (!mode) return std::nullopt;
  return *mode;
}

std::optional<LegacyChatSetup> decode_members(const core::Json* model, const core::Json* options,
                                              const core::Json* mode) {
  if (mode == nullptr) return std::nullopt;
  LegacyChatSetup setup;
  if (model != nullptr) {
    auto read = read_model(*model);
    if (!read) return std::nullopt;
    setup.model = std::move(*read);
  }
  if (options != nullptr) {
    auto read = read_options(*options);
    if (!read) return std::nullopt;
    setup.options = std::move(*read);
  }
  auto read = read_mode(*mode);
  if (!read) return std::nullopt;
  setup.mode = *read;
  return setup;
}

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
    ++depth_;
    if (depth_ == 2) members_.clear();
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      engine_ = name;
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
  return std::move(finder.repeated);
}

// The preference's bytes as engine id → setup value, in byte order of the
// ids; a repeated id keeps its last value. None when not such an object.
std::optional<std::map<std::string, core::Json>> setups_object(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  auto parsed = core::parse_json(bytes, {.max_bytes = bytes.size(),
                                         .max_depth = 128,
                                         .duplicates = core::DuplicateMembers::KeepLast});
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
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    return decode_members(&value[0], &value[1], &value[2]);
  }
  if (!value.is_object()) return std::nullopt;
  const core::Json* model = nullptr;
  const core::Json* options = nullptr;
  const core::Json* mode = nullptr;
  for (const auto& [name, member] : value.items()) {
    const core::Json** slot = name == "model" ? &model : name == "providerOptions" ? &options : name == "mode" ? &mode : nullptr;
    if (slot == nullptr || *slot != nullptr) return std::nullopt;
    *slot = &member;
  }
  return decode_members(model, options, mode);
}

bool chat_setup_plausible(const LegacyChatSetup& setup) {
  if (setup.model && !plausible_text(*setup.model, kMaxModelBytes)) return false;
  if (setup.options.size() > kMaxSetupOptions) return false;
  for (const auto& [id, value] : setup.options) {
    if (!plausible_text(id, kMaxOptionIdBytes)) return false;
    if (value && !plausible_text(*value, kMaxOptionValueBytes)) return false;
  }
  return true;
}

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
    const auto setup = repeated.contains(name) ? std::nullopt : decode_chat_setup(value);
    const auto stored = setup && chat_setup_plausible(*setup) ? stored_form(*setup) : std::nullopt;
    if (!stored) {
      tally.note(MigrationReason::PreferenceInvalid);
      continue;
    }
    auto adopting = persistence::adopt_chat_thread_setup(persistence, *engine, *stored);
    const auto inserted = co_await std::move(adopting);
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
