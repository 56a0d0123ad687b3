#include "domain/agent/engine_catalog.hpp"

#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/agent/install_plan.hpp"
#include "tests/support/error_of.hpp"

namespace vz::domain {
namespace {

using testing::error_of;

core::Json embedded_document() {
  auto parsed = core::parse_json(embedded_engine_catalog_text());
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(core::Json::object());
}

// The built-in catalog, changed by `edit`, as text.
std::string edited_catalog(const std::function<void(core::Json&)>& edit) {
  core::Json document = embedded_document();
  edit(document);
  return document.dump();
}

core::Json& record_of(core::Json& document, std::string_view wire_id) {
  for (core::Json& record : document["engines"]) {
    if (record["wireId"] == wire_id) return record;
  }
  ADD_FAILURE() << "no record " << wire_id;
  return document;
}

TEST(EngineCatalog, TheBuiltInCatalogLoadsFifteenEnginesInItsOrder) {
  // Loading through the lookup is what a bad catalog would fail first.
  const EngineCatalog& catalog = engine_catalog();
  EXPECT_EQ(catalog.schema_version, 2);
  const AgentEngine order[] = {AgentEngine::ClaudeCode, AgentEngine::Codex,    AgentEngine::Cursor,
                               AgentEngine::Gemini,     AgentEngine::GitHubCopilot, AgentEngine::Droid,
                               AgentEngine::OpenCode,   AgentEngine::DeepSeek, AgentEngine::Grok,
                               AgentEngine::Kimi,       AgentEngine::Amp,      AgentEngine::Antigravity,
                               AgentEngine::Aider,      AgentEngine::Muse,     AgentEngine::Terminal};
  ASSERT_EQ(catalog.engines.size(), std::size(order));
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(catalog.engines[i].wire_id, order[i]) << i;
  for (AgentEngine engine : all_agent_engines()) EXPECT_NE(engine_record(engine), nullptr) << agent_engine_id(engine);

  const EngineCatalogRecord* terminal = engine_record(AgentEngine::Terminal);
  ASSERT_NE(terminal, nullptr);
  EXPECT_FALSE(terminal->install);
  EXPECT_FALSE(terminal->vendor);
  EXPECT_FALSE(terminal->install_hint);
  EXPECT_FALSE(terminal->teammate);
  EXPECT_FALSE(terminal->accepts_prompt);
  EXPECT_TRUE(terminal->candidates.empty());
  EXPECT_EQ(terminal->prompt_strategy.value.index(), 2u);

  for (const EngineCatalogRecord& record : catalog.engines) {
    const bool chat = record.wire_id == AgentEngine::ClaudeCode || record.wire_id == AgentEngine::Codex ||
                      record.wire_id == AgentEngine::Cursor || record.wire_id == AgentEngine::OpenCode ||
                      record.wire_id == AgentEngine::Grok;
    EXPECT_EQ(record.supports_chat, chat) << record.display_name;
    const bool deep_seek = record.wire_id == AgentEngine::DeepSeek;
    EXPECT_EQ(record.web_surface.has_value(), deep_seek) << record.display_name;
    EXPECT_EQ(record.probe_guard.has_value(), deep_seek) << record.display_name;
    if (record.install) EXPECT_TRUE(record.install->docs_url.starts_with("https://")) << record.display_name;
  }
  EXPECT_EQ(catalog_display_name(AgentEngine::GitHubCopilot), "GitHub Copilot");
  EXPECT_EQ(engine_record(AgentEngine::DeepSeek)->web_surface->default_port, 3080);
}

TEST(EngineCatalog, LegacyIdsMatchByteForByte) {
  EXPECT_EQ(engine_for_legacy_id("shell"), AgentEngine::Terminal);
  EXPECT_EQ(engine_for_legacy_id("copilot"), AgentEngine::GitHubCopilot);
  EXPECT_EQ(engine_for_legacy_id("claude"), AgentEngine::ClaudeCode);
  for (std::string_view unknown : {"Claude", "", "claude-code"}) {
    EXPECT_EQ(error_of(engine_for_legacy_id(unknown)).sentence(), "The legacy agent engine is not supported.")
        << unknown;
  }
}

TEST(EngineCatalog, TextsOutsideTheFormatFailToLoad) {
  const std::pair<const char*, std::function<void(core::Json&)>> refused[] = {
      {"an extra key in a record", [](core::Json& d) { d["engines"][0]["colour"] = "red"; }},
      {"an extra key in an install record", [](core::Json& d) { d["engines"][0]["install"]["extra"] = 1; }},
      {"an extra key beside a shell method", [](core::Json& d) { d["engines"][0]["install"]["macos"]["x"] = 1; }},
      {"schemaVersion 70000", [](core::Json& d) { d["schemaVersion"] = 70000; }},
      {"defaultPort -1", [](core::Json& d) { record_of(d, "deep-seek")["webSurface"]["defaultPort"] = -1; }},
      {"an npm method without prerequisite",
       [](core::Json& d) { record_of(d, "gemini")["install"]["windows"].erase("prerequisite"); }},
      {"an npm method with a null prerequisite",
       [](core::Json& d) { record_of(d, "gemini")["install"]["windows"]["prerequisite"] = nullptr; }},
      {"a shell method without command", [](core::Json& d) { d["engines"][0]["install"]["macos"].erase("command"); }},
      {"kind brew", [](core::Json& d) { d["engines"][0]["install"]["macos"]["kind"] = "brew"; }},
      {"wireId claude", [](core::Json& d) { d["engines"][0]["wireId"] = "claude"; }},
      {"a wireId in object form", [](core::Json& d) { d["engines"][0]["wireId"] = {{"claude-code", nullptr}}; }},
      {"a required key null", [](core::Json& d) { d["engines"][0]["displayName"] = nullptr; }},
      {"a prerequisite of python",
       [](core::Json& d) { record_of(d, "gemini")["install"]["macos"]["prerequisite"] = "python"; }},
      {"an unknown prompt kind", [](core::Json& d) { d["engines"][0]["promptStrategy"]["kind"] = "pipe"; }},
      {"no engines", [](core::Json& d) { d.erase("engines"); }},
  };
  for (const auto& [what, edit] : refused) {
    EXPECT_FALSE(parse_engine_catalog(edited_catalog(edit)).has_value()) << what;
  }
  // Texts no edit of a value can give.
  const std::string text(embedded_engine_catalog_text());
  const std::string duplicated = "{\"schemaVersion\": 2, \"schemaVersion\": 2," + text.substr(text.find('{') + 1);
  EXPECT_FALSE(parse_engine_catalog(duplicated).has_value());
  EXPECT_FALSE(parse_engine_catalog(text + " {}").has_value());
  EXPECT_TRUE(parse_engine_catalog(text + " \n\t").has_value());
}

TEST(EngineCatalog, OptionalKeysMayBeAbsentOrNullAndKeylessKindsIgnoreTheRest) {
  auto loaded = parse_engine_catalog(edited_catalog([](core::Json& d) {
    core::Json& claude = d["engines"][0];
    claude["install"]["windows"]["prerequisite"] = nullptr;  // powershell, null
    claude["install"]["macos"].erase("prerequisite");        // shell, absent
    claude.erase("vendor");
    claude["install"]["note"] = nullptr;
    record_of(d, "codex")["install"]["macos"] = {{"kind", "page"}, {"whatever", 1}};
    record_of(d, "gemini")["promptStrategy"]["extra"] = true;  // typeAfterLaunch
  }));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const EngineCatalogRecord& claude = loaded->engines[0];
  EXPECT_FALSE(claude.vendor);
  const auto& script = std::get<InstallMethodRecord::PowerShell>(claude.install->windows.value);
  EXPECT_FALSE(script.prerequisite);
  EXPECT_FALSE(std::get<InstallMethodRecord::Shell>(claude.install->macos.value).prerequisite);
  EXPECT_TRUE(std::holds_alternative<InstallMethodRecord::Page>(loaded->record(AgentEngine::Codex)->install->macos.value));
}

// Every POSIX install command of the built-in catalog has one fixed form: a
// vendor script fetched over HTTPS and piped into a shell, or a global npm
// install of one package. Nothing else of the shell's syntax can appear, so
// the line the window previews is all the terminal runs.
TEST(EngineCatalog, EveryPosixInstallCommandHasTheFixedForm) {
  const std::regex fetch_and_pipe(R"(^curl((?: -[A-Za-z]+)*) (https://[^\s'";`|&$()<>\\*?\[\]{}!#~]+)((?: -[A-Za-z]+)*) \| (bash|sh)$)");
  const std::regex npm_install(R"(^npm install -g (\S+)$)");
  std::size_t fetched = 0;
  for (const EngineCatalogRecord& record : engine_catalog().engines) {
    if (!record.install) continue;
    const auto* shell = std::get_if<InstallMethodRecord::Shell>(&record.install->macos.value);
    if (shell == nullptr) continue;
    std::smatch parts;
    if (std::regex_match(shell->command, parts, fetch_and_pipe)) {
      EXPECT_TRUE(parts[1].length() + parts[3].length() > 0) << shell->command;
      EXPECT_TRUE(script_url_allowed(parts[2].str())) << shell->command;
      ++fetched;
    } else if (std::regex_match(shell->command, parts, npm_install)) {
      EXPECT_TRUE(install_token_allowed(parts[1].str())) << shell->command;
    } else {
      ADD_FAILURE() << record.display_name << ": " << shell->command;
    }
  }
  EXPECT_EQ(fetched, 12u);
}

}  // namespace
}  // namespace vz::domain
