#include "agents/process/provider_output.hpp"

#include <nlohmann/json.hpp>

#include "libs/core/unicode.hpp"

namespace vz::agents {

std::uint64_t ProviderOutputEvent::sequence() const {
  return std::visit([](const auto& event) { return event.sequence; }, value);
}

std::variant<std::string, ProviderStreamFailure> decode_output_frame(std::string_view line, bool json_required) {
  if (line.size() > kMaxProviderLineBytes) return ProviderStreamFailure::TooLong;
  if (!core::is_valid_utf8(line)) return ProviderStreamFailure::NotUtf8;
  // The SAX check builds no document; an empty line is not a JSON value.
  if (json_required && !nlohmann::json::accept(line)) return ProviderStreamFailure::NotJson;
  return std::string(line);
}

OutputLineSplitter::Lines OutputLineSplitter::feed(core::ByteView bytes) {
  Lines result;
  if (failed_) return result;
  pending_.append(core::as_text(bytes));
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed_at = pending_.find('\n', scanned_);
    if (feed_at == std::string::npos) break;
    std::string_view line(pending_.data() + start, feed_at - start);
    scanned_ = feed_at + 1;
    start = scanned_;
    if (line.size() > max_line_) {
      result.failure = ProviderStreamFailure::TooLong;
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto decoded = decode_output_frame(line, json_required_);
    if (auto* failure = std::get_if<ProviderStreamFailure>(&decoded)) {
      result.failure = *failure;
      break;
    }
    result.lines.push_back(std::move(std::get<std::string>(decoded)));
  }
  if (result.failure) {
    failed_ = true;
    pending_.clear();
    return result;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  if (pending_.size() > max_line_) {
    failed_ = true;
    pending_.clear();
    result.failure = ProviderStreamFailure::TooLong;
  }
  return result;
}

OutputLineSplitter::Lines OutputLineSplitter::finish() {
  Lines result;
  if (failed_ || pending_.empty()) return result;
  auto decoded = decode_output_frame(pending_, json_required_);
  if (auto* failure = std::get_if<ProviderStreamFailure>(&decoded)) {
    result.failure = *failure;
  } else {
    result.lines.push_back(std::move(std::get<std::string>(decoded)));
  }
  pending_.clear();
  failed_ = true;
  return result;
}

}  // namespace vz::agents
