#pragma once

// The shell integration scripts written into the "terminal-assist" folder:
// zsh and bash load them through the launch overrides and report prompts,
// commands and their folder as OSC 133 and OSC 9;9 marks carrying the
// launch's token.

#include <string>
#include <string_view>
#include <vector>

namespace vz::terminals {

struct IntegrationScript {
  std::string_view name;
  std::string text;
};

// The seven files in the order they are written. `folder` is the folder's
// text as the loaders fall back to it when VZEN_SHELL_INTEGRATION_DIR is
// missing.
std::vector<IntegrationScript> integration_scripts(std::string_view folder);

// `text` as the inside of a double-quoted shell word: `\`, `"`, `$` and
// backquote are escaped, so the folder's path is taken literally.
std::string double_quoted_shell_text(std::string_view text);

}  // namespace vz::terminals
