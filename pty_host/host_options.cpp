#include "pty_host/host_options.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vz::pty_host {
namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// Control characters include C1 (U+0080 to U+009F), which UTF-8 writes as
// 0xC2 0x80 to 0xC2 0x9F.
bool valid_app_version(std::string_view text) {
  if (text.empty() || text.size() > kMaxAppVersionBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (is_control(byte)) return false;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool valid_launch_nonce(std::string_view text) {
  return !text.empty() && text.size() <= kMaxLaunchNonceBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<HostMode> parse_arguments(std::span<const std::string_view> arguments) {
  std::optional<std::string> data_dir;
  std::optional<std::string> app_version;
  std::optional<std::string> launch_nonce;
  bool shutdown_all = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--shutdown-all") {
      shutdown_all = true;
      continue;
    }
    if (argument != "--data-dir" && argument != "--app-version" && argument != "--launch-nonce") return std::nullopt;
    if (i + 1 >= arguments.size()) return std::nullopt;
    const std::string_view value = arguments[++i];
    if (argument == "--data-dir") {
      data_dir = std::string(value);
    } else if (argument == "--app-version") {
      if (!valid_app_version(value)) return std::nullopt;
      app_version = std::string(value);
    } else {
      if (!valid_launch_nonce(value)) return std::nullopt;
      launch_nonce = std::string(value);
    }
  }
  if (!data_dir || data_dir->empty() || data_dir->front() != '/') return std::nullopt;
  if (shutdown_all) return ShutdownAllMode{*data_dir};
  HostConfig config;
  config.data_dir = *data_dir;
  if (app_version) config.app_version = *app_version;
  config.launch_nonce = launch_nonce;
  return ServerMode{std::move(config)};
}

}  // namespace vz::pty_host
