#pragma once

// A real shell over the test front end (tests/fixtures/shell_frontend) that
// admits the program's command catalog from its main window, for tests that
// call commands from a page.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_catalog.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/shell.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
const AssetMapDescriptor& shell_fixture_frontend();
}

namespace vz::app::testing {

// The fixture pages' policy: the shipped directives, with frames of the
// page's own origin allowed so that a test can put a frame inside it.
inline constexpr std::string_view kFixturePagePolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// `handler` answers the page's calls; `loaded` gains the label of each web
// view whose page finished loading. Null when the shell cannot be built.
inline std::unique_ptr<shell::Shell> catalog_page_shell(std::shared_ptr<shell::CommandHandler> handler,
                                                        std::shared_ptr<std::set<std::string>> loaded) {
  auto context = web::build_shell_context(web::shell_fixture_frontend(), web::embedded_window_icon(),
                                          commands::main_window_commands());
  if (!context) return nullptr;
  context->security.production_policy = std::string(kFixturePagePolicy);
  auto built = shell::ShellBuilder()
                   .command_handler(std::move(handler))
                   .on_page_load([loaded](shell::AppHandle&, const shell::PageLoadEvent& event) {
                     if (event.phase == shell::PageLoadPhase::Finished) loaded->insert(event.webview_label);
                   })
                   .build(std::move(*context));
  if (!built) return nullptr;
  return std::move(*built);
}

// The program's dispatcher with a record of every call that reached it: the
// command's name and its arguments' text, in the order they came.
class RecordingDispatcher final : public shell::CommandHandler {
 public:
  explicit RecordingDispatcher(AppState& state) : dispatcher_(state) {}
  bool handle(shell::CommandCall call, shell::CommandResponder respond) override {
    reached.push_back(call.command);
    arguments.push_back(call.arguments);
    return dispatcher_.handle(std::move(call), std::move(respond));
  }
  std::size_t max_arguments_bytes() const override { return dispatcher_.max_arguments_bytes(); }
  std::vector<std::string> reached;
  std::vector<std::string> arguments;

 private:
  commands::Dispatcher dispatcher_;
};

}  // namespace vz::app::testing
