#include "domain/agent/engine_catalog.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

namespace codec = core::codec;
using CatalogMethod = InstallMethodRecord;
using CatalogPrompt = PromptStrategyRecord;

constexpr std::pair<InstallPrerequisite, std::string_view> kCatalogPrerequisites[] = {
    {InstallPrerequisite::Node, "node"},
    {InstallPrerequisite::Git, "git"},
};
constexpr auto kCatalogPrerequisite = codec::enumeration(kCatalogPrerequisites);

// Only the plain wire id names an engine here.
constexpr auto kCatalogWireId = codec::custom<AgentEngine>(
    [](const core::Json& value, const std::string& path) -> std::expected<AgentEngine, core::JsonError> {
      const std::string text = VZ_TRY(codec::read_string(value, path));
      if (auto engine = agent_engine_from_id(text)) return *engine;
      return std::unexpected(core::JsonError{path, "unknown agent engine"});
    },
    [](AgentEngine engine) { return to_json(engine); });

constexpr std::array<std::string_view, 6> kCatalogMethodNames = {"shell", "powershell", "winget",
                                                                 "npm",   "page",       "unavailable"};

// Variants without members of their own ignore whatever stands beside "kind".
constexpr codec::Policy kCatalogIgnoresRest{.unknown = core::UnknownMembers::Ignore};

constexpr auto kCatalogMethod =
    codec::internal("InstallMethodRecord", &CatalogMethod::value, "kind", kCatalogMethodNames,
                    codec::record<CatalogMethod::Shell>(
                        "InstallMethodRecord", codec::field("command", &CatalogMethod::Shell::command),
                        codec::field("prerequisite", &CatalogMethod::Shell::prerequisite, kCatalogPrerequisite)),
                    codec::record<CatalogMethod::PowerShell>(
                        "InstallMethodRecord", codec::field("scriptUrl", &CatalogMethod::PowerShell::script_url),
                        codec::field("prerequisite", &CatalogMethod::PowerShell::prerequisite, kCatalogPrerequisite)),
                    codec::record<CatalogMethod::Winget>("InstallMethodRecord",
                                                         codec::field("wingetId", &CatalogMethod::Winget::winget_id)),
                    codec::record<CatalogMethod::Npm>(
                        "InstallMethodRecord", codec::field("npmPackage", &CatalogMethod::Npm::npm_package),
                        codec::field("prerequisite", &CatalogMethod::Npm::prerequisite, kCatalogPrerequisite)),
                    codec::record<CatalogMethod::Page>("InstallMethodRecord", kCatalogIgnoresRest),
                    codec::record<CatalogMethod::Unavailable>(
                        "InstallMethodRecord", codec::field("reason", &CatalogMethod::Unavailable::reason)));

constexpr auto kCatalogInstall = codec::record<InstallRecord>(
    "InstallRecord", codec::field("docsUrl", &InstallRecord::docs_url), codec::field("note", &InstallRecord::note),
    codec::field("loginArgs", &InstallRecord::login_args),
    codec::field("macos", &InstallRecord::macos, codec::nested(kCatalogMethod)),
    codec::field("windows", &InstallRecord::windows, codec::nested(kCatalogMethod)));

constexpr std::array<std::string_view, 3> kCatalogPromptNames = {"inlineArg", "typeAfterLaunch", "none"};

constexpr auto kCatalogPrompt =
    codec::internal("PromptStrategyRecord", &CatalogPrompt::value, "kind", kCatalogPromptNames,
                    codec::record<CatalogPrompt::InlineArg>(
                        "PromptStrategyRecord", codec::field("template", &CatalogPrompt::InlineArg::template_text)),
                    codec::record<CatalogPrompt::TypeAfterLaunch>("PromptStrategyRecord", kCatalogIgnoresRest),
                    codec::record<CatalogPrompt::None>("PromptStrategyRecord", kCatalogIgnoresRest));

constexpr auto kCatalogWebSurface =
    codec::record<WebSurfaceRecord>("WebSurfaceRecord", codec::field("subcommand", &WebSurfaceRecord::subcommand),
                                    codec::field("portFlag", &WebSurfaceRecord::port_flag),
                                    codec::field("defaultPort", &WebSurfaceRecord::default_port));

using CatalogEntry = EngineCatalogRecord;
constexpr auto kCatalogRecord = codec::record<CatalogEntry>(
    "EngineCatalogRecord", codec::field("swiftId", &CatalogEntry::swift_id),
    codec::field("wireId", &CatalogEntry::wire_id, kCatalogWireId),
    codec::field("displayName", &CatalogEntry::display_name),
    codec::field("shortDisplayName", &CatalogEntry::short_display_name), codec::field("vendor", &CatalogEntry::vendor),
    codec::field("command", &CatalogEntry::command), codec::field("candidates", &CatalogEntry::candidates),
    codec::field("probeGuard", &CatalogEntry::probe_guard), codec::field("installHint", &CatalogEntry::install_hint),
    codec::field("install", &CatalogEntry::install, codec::nested(kCatalogInstall)),
    codec::field("promptStrategy", &CatalogEntry::prompt_strategy, codec::nested(kCatalogPrompt)),
    codec::field("webSurface", &CatalogEntry::web_surface, codec::nested(kCatalogWebSurface)),
    codec::field("acceptsPrompt", &CatalogEntry::accepts_prompt),
    codec::field("supportsChat", &CatalogEntry::supports_chat), codec::field("teammate", &CatalogEntry::teammate));

constexpr auto kCatalogDocument = codec::record<EngineCatalog>(
    "EngineCatalog", codec::field("schemaVersion", &EngineCatalog::schema_version),
    codec::field("engines", &EngineCatalog::engines, codec::array_of(codec::nested(kCatalogRecord))));

EngineCatalog load_embedded_catalog() {
  auto loaded = parse_engine_catalog(embedded_engine_catalog_text());
  if (!loaded) throw std::logic_error("catalog/engines.json must parse");
  return std::move(*loaded);
}

}  // namespace

const EngineCatalogRecord* EngineCatalog::record(AgentEngine engine) const {
  for (const EngineCatalogRecord& entry : engines) {
    if (entry.wire_id == engine) return &entry;
  }
  return nullptr;
}

std::expected<EngineCatalog, core::JsonError> parse_engine_catalog(std::string_view text) {
  const core::Json document = VZ_TRY(core::parse_json(text));
  return kCatalogDocument.read(document);
}

const EngineCatalog& engine_catalog() {
  // A throwing initialiser leaves the value unset: the next call loads again.
  static const EngineCatalog loaded = load_embedded_catalog();
  return loaded;
}

const EngineCatalogRecord* engine_record(AgentEngine engine) { return engine_catalog().record(engine); }

std::expected<AgentEngine, AppError> engine_for_legacy_id(std::string_view legacy_id) {
  for (const EngineCatalogRecord& entry : engine_catalog().engines) {
    if (entry.swift_id == legacy_id) return entry.wire_id;
  }
  return std::unexpected(AppError::invalid_request("The legacy agent engine is not supported."));
}

std::string_view catalog_display_name(AgentEngine engine) {
  const EngineCatalogRecord* entry = engine_record(engine);
  return entry != nullptr ? std::string_view(entry->display_name) : std::string_view();
}

}  // namespace vz::domain
