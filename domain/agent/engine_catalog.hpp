#pragma once

// The built-in engine catalog: one record per agent program this system
// knows (its identity, names, executables, how it is installed and signed in
// to, how a first prompt reaches it, three capability flags), kept in the
// repository as catalog/engines.json and compiled in as text.
//
// The text is parsed once, on the first lookup, into a value that lives
// until the process exits and is never changed; lookups scan the fifteen
// records in catalog order and copy nothing. A text that does not parse is a
// defect of the build: the lookup that asked throws "catalog/engines.json
// must parse" (a failed task, caught at its boundary) and the next lookup
// tries again. Every reader refuses unknown members, repeated members,
// missing required members and values out of range; optional members may be
// absent or null. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

enum class InstallPrerequisite : std::uint8_t { Node, Git };

// How a program is installed on one family of shells, tagged by "kind".
struct InstallMethodRecord {
  struct Shell {
    std::string command;  // a POSIX command line
    std::optional<InstallPrerequisite> prerequisite;
    friend bool operator==(const Shell&, const Shell&) = default;
  };
  struct PowerShell {
    std::string script_url;
    std::optional<InstallPrerequisite> prerequisite;
    friend bool operator==(const PowerShell&, const PowerShell&) = default;
  };
  struct Winget {
    std::string winget_id;
    friend bool operator==(const Winget&, const Winget&) = default;
  };
  struct Npm {
    std::string npm_package;
    InstallPrerequisite prerequisite = InstallPrerequisite::Node;
    friend bool operator==(const Npm&, const Npm&) = default;
  };
  struct Page {
    friend bool operator==(const Page&, const Page&) = default;
  };
  struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Shell, PowerShell, Winget, Npm, Page, Unavailable> value;
  friend bool operator==(const InstallMethodRecord&, const InstallMethodRecord&) = default;
};

struct InstallRecord {
  std::string docs_url;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> login_args;  // one word per element
  InstallMethodRecord macos;                           // POSIX shells, Linux too
  InstallMethodRecord windows;                         // PowerShell and cmd
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

struct PromptStrategyRecord {
  struct InlineArg {
    std::string template_text;  // with "{command}" and "{prompt}"
    friend bool operator==(const InlineArg&, const InlineArg&) = default;
  };
  struct TypeAfterLaunch {
    friend bool operator==(const TypeAfterLaunch&, const TypeAfterLaunch&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  std::variant<InlineArg, TypeAfterLaunch, None> value;
  friend bool operator==(const PromptStrategyRecord&, const PromptStrategyRecord&) = default;
};

struct WebSurfaceRecord {
  std::string subcommand;
  std::string port_flag;
  std::uint16_t default_port = 0;
  friend bool operator==(const WebSurfaceRecord&, const WebSurfaceRecord&) = default;
};

struct EngineCatalogRecord {
  std::string swift_id;  // the older Mac application's identifier
  AgentEngine wire_id = AgentEngine::Terminal;
  std::string display_name;
  std::string short_display_name;
  std::optional<std::string> vendor;
  std::string command;
  std::vector<std::string> candidates;
  std::optional<std::string> probe_guard;
  std::optional<std::string> install_hint;
  std::optional<InstallRecord> install;
  PromptStrategyRecord prompt_strategy;
  std::optional<WebSurfaceRecord> web_surface;
  bool accepts_prompt = false;
  bool supports_chat = false;
  bool teammate = false;
  friend bool operator==(const EngineCatalogRecord&, const EngineCatalogRecord&) = default;
};

struct EngineCatalog {
  std::uint16_t schema_version = 0;  // kept; nobody compares it
  std::vector<EngineCatalogRecord> engines;

  // The first record of that engine, in catalog order; null when none.
  const EngineCatalogRecord* record(AgentEngine engine) const;
};

// Reads a catalog text: one JSON value and nothing after it but white space.
std::expected<EngineCatalog, core::JsonError> parse_engine_catalog(std::string_view text);

// The text compiled in from catalog/engines.json.
std::string_view embedded_engine_catalog_text();

// The built-in catalog, loaded on the first call (see the top of the file).
const EngineCatalog& engine_catalog();
const EngineCatalogRecord* engine_record(AgentEngine engine);
// The engine whose `swiftId` is `legacy_id` byte for byte; else the
// invalid-request error "The legacy agent engine is not supported.".
std::expected<AgentEngine, AppError> engine_for_legacy_id(std::string_view legacy_id);
// The engine's `displayName`; empty when the catalog has no record of it.
std::string_view catalog_display_name(AgentEngine engine);

}  // namespace vz::domain
