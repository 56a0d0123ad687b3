#include "pty_host/screen/mode_tracker.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

namespace vz::pty_host {
namespace {

constexpr std::uint8_t kEsc = 0x1b;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1a;
constexpr std::size_t kMaxCsiBytes = 64;

}  // namespace

std::string input_mode_sequences(const InputModes& modes) {
  std::string out;
  out += modes.application_keypad ? "\x1b=" : "\x1b>";
  out += modes.application_cursor ? "\x1b[?1h" : "\x1b[?1l";
  out += modes.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  switch (modes.mouse) {
    case MouseMode::None:
      out += "\x1b[?1000l";
      break;
    case MouseMode::X10:
      out += "\x1b[?9h";
      break;
    case MouseMode::Click:
      out += "\x1b[?1000h";
      break;
    case MouseMode::Drag:
      out += "\x1b[?1002h";
      break;
    case MouseMode::Motion:
      out += "\x1b[?1003h";
      break;
  }
  switch (modes.mouse_encoding) {
    case MouseEncoding::Default:
      out += "\x1b[?1006l\x1b[?1015l\x1b[?1005l";
      break;
    case MouseEncoding::Utf8:
      out += "\x1b[?1005h";
      break;
    case MouseEncoding::Sgr:
      out += "\x1b[?1006h";
      break;
    case MouseEncoding::Urxvt:
      out += "\x1b[?1015h";
      break;
  }
  return out;
}

void ModeTracker::feed(core::ByteView bytes) {
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  while (at < end) {
    if (state_ == State::Ground) {
      // Text changes nothing here: on to the next escape.
      const void* escape = std::memchr(at, kEsc, static_cast<std::size_t>(end - at));
      if (escape == nullptr) return;
      at = static_cast<const std::uint8_t*>(escape);
    }
    const std::uint8_t byte = *at++;
    switch (state_) {
      case State::Ground:
        if (byte == kEsc) state_ = State::Escape;
        break;
      case State::Escape:
        escape_final(byte);
        break;
      case State::EscapeIntermediate:
        if (byte == kEsc) {
          state_ = State::Escape;
        } else if (byte >= 0x30 && byte <= 0x7e) {
          state_ = State::Ground;
        } else if (byte == kCan || byte == kSub) {
          state_ = State::Ground;
        }
        break;
      case State::Csi:
        csi_byte(byte);
        break;
      case State::String:
        if (byte == kEsc) {
          state_ = State::StringEscape;
        } else if (byte == kBel || byte == kCan || byte == kSub) {
          state_ = State::Ground;
        }
        break;
      case State::StringEscape:
        if (byte == '\\') {
          state_ = State::Ground;
        } else {
          escape_final(byte);
        }
        break;
    }
  }
}

void ModeTracker::csi_byte(std::uint8_t byte) {
  if (byte >= 0x40 && byte <= 0x7e) {
    csi_final(byte);
    state_ = State::Ground;
  } else if (byte >= 0x20 && byte <= 0x3f) {
    // Only private modes are tracked: a sequence that does not start with
    // '?' is skipped without keeping its bytes.
    if (!csi_overflow_ && csi_.size() < kMaxCsiBytes && (byte == '?' || !csi_.empty())) {
      csi_.push_back(static_cast<char>(byte));
    } else {
      csi_overflow_ = true;
    }
  } else if (byte == kEsc) {
    state_ = State::Escape;
  } else if (byte == kCan || byte == kSub) {
    state_ = State::Ground;
  }
  // Other control bytes act inside a sequence without ending it.
}

void ModeTracker::escape_final(std::uint8_t byte) {
  state_ = State::Ground;
  switch (byte) {
    case '[':
      csi_.clear();
      csi_overflow_ = false;
      state_ = State::Csi;
      return;
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      state_ = State::String;
      return;
    case '=':
      modes_.application_keypad = true;
      return;
    case '>':
      modes_.application_keypad = false;
      return;
    case 'c':
      modes_ = InputModes{};
      return;
    case kEsc:
      state_ = State::Escape;
      return;
    default:
      if (byte >= 0x20 && byte <= 0x2f) state_ = State::EscapeIntermediate;
      return;
  }
}

void ModeTracker::csi_final(std::uint8_t byte) {
  if (csi_overflow_ || (byte != 'h' && byte != 'l')) return;
  std::string_view params = csi_;
  if (params.empty() || params.front() != '?') return;
  params.remove_prefix(1);
  const bool set = byte == 'h';
  while (!params.empty()) {
    const std::size_t end = params.find(';');
    const std::string_view field = params.substr(0, end);
    int mode = 0;
    auto [ptr, error] = std::from_chars(field.data(), field.data() + field.size(), mode);
    if (error == std::errc() && ptr == field.data() + field.size()) private_mode(mode, set);
    if (end == std::string_view::npos) break;
    params.remove_prefix(end + 1);
  }
}

void ModeTracker::private_mode(int mode, bool set) {
  switch (mode) {
    case 1:
      modes_.application_cursor = set;
      break;
    case 66:
      modes_.application_keypad = set;
      break;
    case 2004:
      modes_.bracketed_paste = set;
      break;
    case 9:
      modes_.mouse = set ? MouseMode::X10 : MouseMode::None;
      break;
    case 1000:
      modes_.mouse = set ? MouseMode::Click : MouseMode::None;
      break;
    case 1002:
      modes_.mouse = set ? MouseMode::Drag : MouseMode::None;
      break;
    case 1003:
      modes_.mouse = set ? MouseMode::Motion : MouseMode::None;
      break;
    case 1005:
      modes_.mouse_encoding = set ? MouseEncoding::Utf8 : MouseEncoding::Default;
      break;
    case 1006:
      modes_.mouse_encoding = set ? MouseEncoding::Sgr : MouseEncoding::Default;
      break;
    case 1015:
      modes_.mouse_encoding = set ? MouseEncoding::Urxvt : MouseEncoding::Default;
      break;
    default:
      break;
  }
}

}  // namespace vz::pty_host
