#pragma once

// The suggestion state of one terminal that runs with shell integration:
// the typed line and its ghost (AssistFsm), the scanner that picks the
// shell's marks out of the output (accepting only marks with this launch's
// token), the shell's working folder and the lookup generation.
//
// The terminal manager feeds it typed input and output chunks and hands the
// answers (AssistFollowUps) to the suggestion workers (assist_workers.hpp);
// the lookup worker installs what the history suggests. Not thread-safe:
// every call happens under the terminal's assist lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/osc_scanner.hpp"
#include "terminals/assist/assist_fsm.hpp"

namespace vz::terminals {

inline constexpr std::size_t kMaxLookupPrefixBytes = 256;

struct LookupRequest {
  std::string prefix;
  std::optional<std::string> cwd;
  std::uint64_t generation = 0;
  bool operator==(const LookupRequest&) const = default;
};

// What one input or output chunk asks of the workers; the last event of
// each kind in a chunk wins.
struct AssistFollowUps {
  std::optional<std::string> started;
  std::optional<std::string> dismissed;
  std::optional<LookupRequest> lookup;
  // Present when a command finished; inside, its exit code when the shell
  // reported one.
  std::optional<std::optional<std::int32_t>> finished;
  // The finish came before the start in this chunk (it belongs to the
  // command before), so it goes to the history first.
  bool finished_first = false;

  bool empty() const { return !started && !dismissed && !lookup && !finished; }
};

// The ghost as the window shows it: the part not typed yet.
struct GhostView {
  std::string tail;
  GhostSource source = GhostSource::Global;
  bool operator==(const GhostView&) const = default;
};
// {"tail", "source"}
core::Json to_json(const GhostView& view);

class SessionAssist {
 public:
  // `shell_program` is the shell's path; `token` the launch's assist token
  // (none for a shell without integration).
  SessionAssist(std::string_view shell_program, std::optional<std::string> token);

  AssistFollowUps ingest_input(std::string_view text);
  AssistFollowUps ingest_output(core::ByteView bytes);
  // The lookup worker's answer for request `generation`; refused when the
  // user has typed on since, or the line no longer fits.
  bool install_ghost(std::uint64_t generation, std::string_view prefix, std::string_view command, GhostSource source);
  std::optional<GhostView> snapshot() const;

  const std::string& shell() const { return shell_; }
  const std::optional<std::string>& cwd() const { return cwd_; }
  std::uint64_t generation() const { return generation_; }
  const AssistFsm& fsm() const { return fsm_; }

 private:
  void fold(std::vector<AssistEvent> events, AssistFollowUps& follow_ups) const;

  AssistFsm fsm_;
  std::string shell_;
  pty::OscScanner scanner_;
  std::optional<std::string> cwd_;
  std::uint64_t generation_ = 0;
};

}  // namespace vz::terminals
