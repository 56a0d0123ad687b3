#include "libs/pty_host/osc_scanner.hpp"

#include <charconv>
#include <cstring>

#include "libs/core/text/percent_encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::pty {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// An optional sign and decimal digits only, within the signed 32-bit range.
std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  text = core::trim_white_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void parse_prompt_mark(std::string_view rest, const std::optional<std::string>& token,
                       std::vector<OscAssistEvent>& events) {
  const auto parts = split(rest, ';');
  const std::string_view mark = parts[0];
  if (mark == "A" || mark == "B" || mark == "C") {
    if (token && (parts.size() != 2 || parts[1] != *token)) return;
    if (mark == "A") {
      events.emplace_back(PromptStart{});
    } else {
      events.emplace_back(CommandStart{});
    }
  } else if (mark == "D") {
    if (token && (parts.size() != 3 || parts[2] != *token)) return;
    std::optional<std::int32_t> code;
    if (parts.size() > 1) code = parse_exit_code(parts[1]);
    events.emplace_back(CommandFinished{code});
  }
}

void parse_folder_report(std::string_view value, const std::optional<std::string>& token,
                         std::vector<OscAssistEvent>& events) {
  std::string_view folder = value;
  if (token) {
    if (value.size() <= token->size() || !value.starts_with(*token) || value[token->size()] != ';') return;
    folder = value.substr(token->size() + 1);
  }
  if (folder.size() > 1 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
  if (folder.empty() || !is_clean_path(folder)) return;
  events.emplace_back(WorkingDirectory{std::string(folder)});
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void parse_file_url(std::string_view rest, std::vector<OscAssistEvent>& events) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  const std::string_view host = rest.substr(0, slash);
  std::string path = core::percent_decode_lossy(rest.substr(slash));
  // "/C:/Users" names a Windows drive, not a folder under the root.
  if (path.size() > 3 && is_ascii_letter(path[1]) && path[2] == ':' && (path[3] == '\\' || path[3] == '/')) {
    path.erase(0, 1);
  }
  if (!host.empty() && !equals_ignoring_ascii_case(host, "localhost")) return;
  if (path.empty() || !is_clean_path(path)) return;
  events.emplace_back(WorkingDirectory{std::move(path)});
}

}  // namespace

bool is_clean_path(std::string_view text) { return !core::has_control(text); }

void parse_payload(std::string_view payload, const std::optional<std::string>& token,
                   std::vector<OscAssistEvent>& events) {
  if (!core::is_valid_utf8(payload)) return;
  if (payload.starts_with("133;")) {
    parse_prompt_mark(payload.substr(4), token, events);
  } else if (payload.starts_with("9;9;")) {
    parse_folder_report(payload.substr(4), token, events);
  } else if (!token && payload.starts_with("7;file://")) {
    parse_file_url(payload.substr(9), events);
  }
}

std::vector<OscAssistEvent> OscScanner::scan(core::ByteView bytes) {
  std::vector<OscAssistEvent> events;
  const std::uint8_t* const end = bytes.data() + bytes.size();
  for (const std::uint8_t* at = bytes.data(); at < end; ++at) {
    const std::uint8_t byte = *at;
    switch (state_) {
      case State::Ground: {
        // Most output holds no escape at all: skip to the next one at once.
        const void* escape = std::memchr(at, kEsc, static_cast<std::size_t>(end - at));
        if (escape == nullptr) return events;
        at = static_cast<const std::uint8_t*>(escape);
        state_ = State::Escape;
        break;
      }
      case State::Escape:
        if (byte == ']') {
          payload_.clear();
          overflow_ = false;
          state_ = State::Payload;
        } else if (byte != kEsc) {
          state_ = State::Ground;
        }
        break;
      case State::Payload:
        if (byte == kBel) {
          finish_sequence(events);
        } else if (byte == kEsc) {
          state_ = State::PayloadEscape;
        } else if (!overflow_ && payload_.size() < kMaxOscPayloadBytes) {
          payload_.push_back(static_cast<char>(byte));
        } else {
          overflow_ = true;
        }
        break;
      case State::PayloadEscape:
        if (byte == kBel || byte == '\\') {
          finish_sequence(events);
        } else if (byte != kEsc) {
          if (!overflow_ && payload_.size() + 2 <= kMaxOscPayloadBytes) {
            payload_.push_back(static_cast<char>(kEsc));
            payload_.push_back(static_cast<char>(byte));
          } else {
            overflow_ = true;
          }
          state_ = State::Payload;
        }
        break;
    }
  }
  return events;
}

void OscScanner::finish_sequence(std::vector<OscAssistEvent>& events) {
  if (!overflow_) parse_payload(payload_, token_, events);
  payload_.clear();
  overflow_ = false;
  state_ = State::Ground;
}

}  // namespace vz::pty
