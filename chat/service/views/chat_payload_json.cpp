/*
 * Streams chat payloads into a sink: the domain's visitor walks the members in order and
 * PayloadWriter forwards each piece, returning the sink's refusal to the walk as false. The two id
 * helpers append to a string instead.
 */
#include "chat/service/views/chat_payload_json.hpp"

#include "domain/chat/chat_thread.hpp"

namespace vz::chat {
namespace {

class PayloadWriter final : public domain::ChatPayloadVisitor {
 public:
  explicit PayloadWriter(JsonSink& sink) : sink_(sink) {}
  // Raw text is passed on unescaped, so it must already be JSON; text() adds the quotes and
  // escapes.
  bool raw(std::string_view text) override { return sink_.write(text); }
  bool value(const core::Json& value) override { return write_compact_json(value, sink_); }
  bool text(std::string_view text) override { return write_json_string(text, sink_); }

 private:
  JsonSink& sink_;
};

}  // namespace

bool write_chat_thread_payload(const domain::ChatThread& thread, JsonSink& sink) {
  PayloadWriter writer(sink);
  return domain::visit_chat_thread_json(thread, writer);
}

bool write_chat_item_payload(const domain::ChatItem& item, JsonSink& sink) {
  PayloadWriter writer(sink);
  return domain::visit_chat_item_json(item, writer);
}

void append_json_uuid(std::string& out, const core::Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Exactly two quotes, 32 hex digits and four dashes.
  char text[38];
  std::size_t at = 0;
  text[at++] = '"';
  const core::Uuid::ByteArray& bytes = id.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kDigits[bytes[i] >> 4];
    text[at++] = kDigits[bytes[i] & 0x0F];
  }
  text[at++] = '"';
  out.append(text, at);
}

void append_json_optional_uuid(std::string& out, const std::optional<core::Uuid>& id) {
  if (id) {
    append_json_uuid(out, *id);
  } else {
    out += "null";
  }
}

}  // namespace vz::chat
