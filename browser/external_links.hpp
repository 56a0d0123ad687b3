#pragma once

// Links the window opens in the user's own browser rather than in a pane of
// its own. Only secure links leave the application: `external_link_target`
// takes a text as the window holds it (untrimmed) and gives the normalised
// https address, or none.
//
//   open_external_link  {"url"}: hands the normalised address to the
//                       desktop; answers null. A refused link is "Only
//                       secure https links can be opened."; a desktop that
//                       could not open it "Velmora could not open your
//                       browser. Try again." (external_link_unavailable).
//
// The commands answer the main window alone (the catalog's caller check).
//
//   agent_install_open_docs  {"engine"} (or the one-element array [id]):
//                       opens the install documentation page of the engine's
//                       first catalog record, under the same check; an
//                       engine without one is "This agent has no docs page.".

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"

namespace vz::platform {
class SystemBrowser;
}

namespace vz::browser {

inline constexpr std::size_t kMaxExternalLinkBytes = 2'048;

// The normalised address (lower-case scheme and host, the root path of an
// address without one) when `text` is a 1 to 2,048 byte https URL with a
// host, without user name or password, without control characters or white
// space, whose normalised form is at most 2,048 bytes too.
std::optional<std::string> external_link_target(std::string_view text);

struct OpenExternalLinkRequest {
  std::string url;
};

VZ_DESCRIBED(OpenExternalLinkRequest);

struct AgentDocsLinkRequest {
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
};

VZ_DESCRIBED(AgentDocsLinkRequest);

// Answers null.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> agent_install_open_docs_body(
    std::shared_ptr<platform::SystemBrowser> browser, AgentDocsLinkRequest request);

// Answers null.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> open_external_link_body(
    std::shared_ptr<platform::SystemBrowser> browser, OpenExternalLinkRequest request);

}  // namespace vz::browser
