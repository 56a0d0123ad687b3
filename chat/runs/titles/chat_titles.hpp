#pragma once

// What a title run of a new chat is and what is taken from it: the launch
// of the short, read-only engine program that names the conversation from
// the first prompt (Claude Code and Codex only), and the collector of its
// answer, which gives up as soon as the program does anything but answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_launch.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/chat_engine_event.hpp"

namespace vz::chat {

inline constexpr std::size_t kTitleTextMaxEntries = 32;
inline constexpr std::size_t kTitleTextMaxBytes = 4'096;

extern const std::string_view kTitleInstructions;

struct TitleLaunch {
  agents::ProviderProcessLaunch launch;
  std::string prompt;  // written whole to the program's standard input
};

// None for an engine without a title run, or a launch the builder refuses.
// The request reaches the program only as quoted data: {"request":"..."}.
std::optional<TitleLaunch> title_launch(domain::AgentEngine engine, const std::optional<std::string>& model,
                                        agents::ProviderWorkingDirectory working_directory, std::string_view request);

class TitleText {
 public:
  // False once the run must be given up (a tool, a command, an approval, a
  // failure, an unsuccessful end, or more than 32 items or 4,096 bytes);
  // events after that are not looked at.
  bool apply(const domain::ChatEngineEvents& events);
  void store(std::string_view item_id, std::string_view text, bool append);
  // The answer's pieces joined in order of first appearance.
  std::string joined() const;

 private:
  bool within_bounds() const;

  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_set<std::string> reasoning_;
};

}  // namespace vz::chat
