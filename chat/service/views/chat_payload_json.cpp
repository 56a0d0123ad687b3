#include "chat/service/views/chat_payload_json.hpp"

#include "domain/chat/chat_thread.hpp"

namespace vz::chat {
namespace {

class PayloadWriter final : public domain::ChatPayloadVisitor {
 public:
  explicit PayloadWriter(JsonSink& sink) : sink_(sink) {}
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

}  // namespace vz::chat
