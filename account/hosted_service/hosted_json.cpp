/*
 * Writes request bodies and bearer headers directly into secret texts, and reads answers into JSON
 * that is zeroed on destruction. Both directions aim to leave no stray copy of a token: buffers
 * are reserved before they are filled, and the answer's text is wiped once parsed.
 */
#include "account/hosted_service/hosted_json.hpp"

#include <array>

#include "libs/core/json/json_escape.hpp"

namespace vz::account {
namespace {

// Copies unescaped runs whole and replaces one byte at a time between them; next_json_escape
// returns the text's size when nothing is left to escape.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::array<char, 8> scratch{};
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at = core::next_json_escape(text, from);
    out.append(text.substr(from, at - from));
    if (at == text.size()) break;
    out.append(core::json_escape_of(static_cast<unsigned char>(text[at]), scratch));
    from = at + 1;
  }
  out.push_back('"');
}

}  // namespace

core::SecretText json_string_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Every escape is at most six bytes: reserve the worst case so the
  // secret is never copied by a regrowth.
  std::size_t worst = 2;
  // The last 6 covers four quotes, a colon and a comma. A member "a" with value "b" reserves 2 + 6
  // + 6 + 6 = 20 bytes and uses 9.
  for (const auto& [name, value] : members) worst += name.size() * 6 + value.size() * 6 + 6;
  core::SecretText body;
  std::string& out = body.buffer();
  out.reserve(worst);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.push_back('}');
  return body;
}

platform::HttpHeader bearer_header(std::string_view access_token) {
  constexpr std::string_view kScheme = "Bearer ";
  core::SecretText value;
  value.buffer().reserve(kScheme.size() + access_token.size());
  value.buffer().append(kScheme).append(access_token);
  return {"authorization", std::move(value)};
}

void wipe_json(core::Json& value) noexcept {
  if (value.is_string()) {
    core::wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_json(element);
  }
}

std::optional<WipedJson> answer_object(FinishedResponse& answer) {
  std::optional<WipedJson> object;
  if (success_status(answer.status) && answer.content_class == ContentClass::Json && !answer.body.empty()) {
    auto parsed = core::parse_json(answer.body);
    if (parsed && parsed->is_object()) {
      object.emplace(std::move(*parsed));
    } else if (parsed) {
      // An array or bare string never reaches WipedJson, so it is wiped by hand.
      wipe_json(*parsed);
    }
  }
  core::wipe_string(answer.body);
  return object;
}

}  // namespace vz::account
