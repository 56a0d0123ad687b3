#pragma once

// The prompt the persona Tavren writes for an agent from the builder's
// request, asked for at POST "/voice/tavren/prompt" (60 s).
//
// The request (snake_case; every object strict: unknown members, missing
// required ones and wrong types refused; optional ones may be null). Bounds
// in UTF-8 bytes; clean text holds no control character but tab and line
// feed:
//   context?   a VoiceContext, checked, never sent
//   request    not blank, at most 4,000, clean
//   agent      not blank, at most 64, clean
//   workspace  {name: not blank, 200; path: not blank, 1,024; branch?: 255}
//   pane?      {title?: 255; cwd?: 4,096; recent_output?: 6,000}
//   panes?     at most 12 {ref: 1 to 65,535; agent: 64; title: 255;
//              activity: 32}, texts clean and possibly empty
//
// The body: {"request","agent","workspace":{"name","path","branch"?},
// "pane"?:{"title"?,"cwd"?,"recent_output"?},"panes"?:[{"ref","agent",
// "title","activity"}]}, compact, absent members left out.
//
// The answer {"prompt": text, "notes"?: text | null} (others ignored, a
// repeated member refused): both lose their control characters but tab and
// line feed and are cut at a character boundary, the prompt to 16,000
// bytes and the notes to 2,000. A blank prompt is refused; blank notes are
// none. Error kinds and statuses: voice_answers.hpp.
//
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "account/hosted_service/auth_api.hpp"
#include "hosted/tavren_prompt_context.hpp"
#include "hosted/voice_answers.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::hosted {

inline constexpr std::size_t kMaxPromptRequestBytes = 4'000;
inline constexpr std::size_t kMaxPromptAgentBytes = 64;
inline constexpr std::size_t kMaxPromptWorkspaceNameBytes = 200;
inline constexpr std::size_t kMaxPromptWorkspacePathBytes = 1'024;
inline constexpr std::size_t kMaxPromptTitleBytes = 255;
inline constexpr std::size_t kMaxPromptCwdBytes = 4'096;
inline constexpr std::size_t kMaxPromptRecentOutputBytes = 6'000;
inline constexpr std::size_t kMaxPromptPanes = 12;
inline constexpr std::size_t kMaxPromptActivityBytes = 32;
inline constexpr std::size_t kMaxPromptAnswerBytes = 16'000;
inline constexpr std::size_t kMaxPromptNotesBytes = 2'000;

struct VoiceTavrenPromptWorkspace {
  std::string name;
  std::string path;
  std::optional<std::string> branch;

  friend bool operator==(const VoiceTavrenPromptWorkspace&, const VoiceTavrenPromptWorkspace&) = default;
};
VZ_DESCRIBED(VoiceTavrenPromptWorkspace);

struct VoiceTavrenPromptPane {
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> recent_output;

  friend bool operator==(const VoiceTavrenPromptPane&, const VoiceTavrenPromptPane&) = default;
};
VZ_DESCRIBED(VoiceTavrenPromptPane);

struct VoiceTavrenPromptPaneSummary {
  std::uint16_t ref = 0;
  std::string agent;
  std::string title;
  std::string activity;

  friend bool operator==(const VoiceTavrenPromptPaneSummary&, const VoiceTavrenPromptPaneSummary&) = default;
};
VZ_DESCRIBED(VoiceTavrenPromptPaneSummary);

struct VoiceTavrenPromptRequest {
  std::optional<VoiceContext> context;
  std::string request;
  std::string agent;
  VoiceTavrenPromptWorkspace workspace;
  std::optional<VoiceTavrenPromptPane> pane;
  std::optional<std::vector<VoiceTavrenPromptPaneSummary>> panes;

  // Every rule above; "The Tavren prompt request is invalid." answers any.
  bool validate() const;

  friend bool operator==(const VoiceTavrenPromptRequest&, const VoiceTavrenPromptRequest&) = default;
};
VZ_DESCRIBED(VoiceTavrenPromptRequest);

struct VoiceTavrenPromptResponse {
  std::string prompt;
  std::optional<std::string> notes;

  friend bool operator==(const VoiceTavrenPromptResponse&, const VoiceTavrenPromptResponse&) = default;
};
VZ_DESCRIBED(VoiceTavrenPromptResponse);

// The request with credential-shaped text replaced ("[credential
// omitted]") in every text the window wrote: the builder's request, the
// agent, the workspace's name and branch, the pane's texts and every pane
// summary's. The workspace path, which the registry gave, stays.
VoiceTavrenPromptRequest redacted(VoiceTavrenPromptRequest request);

core::SecretText tavren_prompt_body(const VoiceTavrenPromptRequest& request);

// The prompt a prompt exchange ended with.
std::expected<VoiceTavrenPromptResponse, VoiceApiError> tavren_prompt_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched);

}  // namespace vz::hosted
