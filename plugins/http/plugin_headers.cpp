#include "plugins/http/plugin_headers.hpp"

#include <algorithm>

namespace vz::plugins {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void PluginHeaders::insert(std::string_view name, core::SecretText value) {
  std::string key = lowered(name);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const PluginHeader& h) { return h.name == key; });
  if (same != entries_.end()) {
    same->value = std::move(value);
    return;
  }
  entries_.push_back({std::move(key), std::move(value)});
}

void PluginHeaders::erase(std::string_view name) {
  const std::string key = lowered(name);
  std::erase_if(entries_, [&](const PluginHeader& h) { return h.name == key; });
}

const core::SecretText* PluginHeaders::find(std::string_view name) const {
  const std::string key = lowered(name);
  for (const PluginHeader& header : entries_) {
    if (header.name == key) return &header.value;
  }
  return nullptr;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::expected<PluginHeaders, PluginError> bearer_headers(std::string_view token) {
  if (!valid_header_value(token)) return std::unexpected(PluginError::InvalidRequest);
  core::SecretText value("Bearer ");
  value.buffer().reserve(value.size() + token.size());
  value.buffer().append(token);
  PluginHeaders headers;
  headers.insert("authorization", std::move(value));
  headers.insert("content-type", "application/json");
  return headers;
}

}  // namespace vz::plugins
