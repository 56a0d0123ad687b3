/*
 * Writes text in form encoding and reads whole form bodies back into fields. Writing escapes byte
 * by byte; reading cuts at '&', then at the first '=', and only then decodes, so an escaped
 * separator stays part of its name or value.
 */
#include "libs/core/text/form_encoding.hpp"

#include "libs/core/text/percent_encoding.hpp"

namespace vz::core {

namespace {

bool form_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

void append_form_encoded(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, because a negative char would shift to a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (form_plain(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
}

std::vector<FormField> decode_form_fields(std::string_view text) {
  std::vector<FormField> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // "a&&b" gives two fields, not three.
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    // Without '=' the position is npos, so the whole piece becomes the name and the value stays
    // empty.
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    FormField field;
    append_percent_decoded(field.name, name, PlusSign::Space);
    field.value.buffer().reserve(value.size());  // decoding only shrinks: no reallocation
    append_percent_decoded(field.value.buffer(), value, PlusSign::Space);
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace vz::core
