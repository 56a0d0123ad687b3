#include "hosted/tavren_prompt_context.hpp"

#include <algorithm>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxWorkspaceIdBytes = 1'024;
constexpr std::size_t kMaxContextVersionBytes = 64;
constexpr std::size_t kMaxEvidence = 8;
constexpr std::size_t kMaxEvidencePathBytes = 512;
constexpr std::size_t kMaxExcerptBytes = 2'000;

constexpr auto kVoiceEvidence = codec::record<VoiceEvidence>("VoiceEvidence", codec::field("id", &VoiceEvidence::id),
                                                             codec::field("path", &VoiceEvidence::path),
                                                             codec::field("excerpt", &VoiceEvidence::excerpt));

constexpr auto kVoiceContext = codec::record<VoiceContext>(
    "VoiceContext", codec::field("schema_version", &VoiceContext::schema_version),
    codec::field("context_version", &VoiceContext::context_version),
    codec::field("workspace_id", &VoiceContext::workspace_id), codec::field("target_id", &VoiceContext::target_id),
    codec::field("runtime_id", &VoiceContext::runtime_id), codec::field("operation_id", &VoiceContext::operation_id),
    codec::field("mode", &VoiceContext::mode),
    codec::field("evidence", &VoiceContext::evidence, codec::array_of(codec::nested(kVoiceEvidence))),
    codec::field("truncated", &VoiceContext::truncated));

bool printable(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !core::has_control(text);
}

bool excerpt_text(std::string_view text) {
  if (text.size() > kMaxExcerptBytes) return false;
  bool clean = true;
  core::for_each_scalar(text, [&clean](char32_t c) {
    if (core::is_control(c) && c != U'\n' && c != U'\r' && c != U'\t') clean = false;
  });
  return clean;
}

bool valid_evidence(const VoiceEvidence& evidence) {
  return printable(evidence.id, kMaxIdBytes) && printable(evidence.path, kMaxEvidencePathBytes) &&
         excerpt_text(evidence.excerpt);
}

}  // namespace

VZ_DESCRIBE(kVoiceEvidence)
VZ_DESCRIBE(kVoiceContext)

bool VoiceContext::validate() const {
  const bool mode_known = mode == "agent" || mode == "code" || mode == "chat";
  return schema_version == 1 && printable(operation_id, kMaxIdBytes) && printable(workspace_id, kMaxWorkspaceIdBytes) &&
         printable(target_id, kMaxIdBytes) && (!runtime_id || printable(*runtime_id, kMaxIdBytes)) && mode_known &&
         context_version.size() <= kMaxContextVersionBytes && evidence.size() <= kMaxEvidence &&
         std::ranges::all_of(evidence, valid_evidence);
}

}  // namespace vz::hosted
