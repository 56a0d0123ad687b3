/*
 * Turns a chat thread into its JSON text by letting the domain's visitor walk the thread and
 * append piece by piece to one string reserved up front. Raw pieces go in as they come, texts are
 * quoted and escaped, and other JSON values go through the general writer.
 */
#include "persistence/chat_thread_payload.hpp"

#include <array>

#include "domain/chat/chat_payload_visitor.hpp"
#include "libs/core/json.hpp"
#include "libs/core/json_escape.hpp"
#include "libs/core/unicode.hpp"

namespace vz::persistence {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  // Text that is not valid UTF-8 goes through the general JSON writer, so its handling of bad
  // bytes decides the result here too.
  if (!core::is_valid_utf8(text)) {
    out += core::write_json(core::Json(std::string(text)));
    return;
  }
  std::array<char, 8> scratch{};
  out.push_back('"');
  for (std::size_t run = 0; run < text.size();) {
    // For a"b the first round appends a and the escaped quote; the second appends b and stops at
    // the end.
    const std::size_t at = core::next_json_escape(text, run);
    out.append(text.data() + run, at - run);
    if (at == text.size()) break;
    out.append(core::json_escape_of(static_cast<unsigned char>(text[at]), scratch));
    run = at + 1;
  }
  out.push_back('"');
}

class StringPayload final : public domain::ChatPayloadVisitor {
 public:
  explicit StringPayload(std::string& out) : out_(out) {}
  bool raw(std::string_view text) override {
    out_.append(text);
    return true;
  }
  bool value(const core::Json& value) override {
    if (value.is_string()) {
      append_json_string(out_, value.get_ref<const std::string&>());
    } else {
      out_ += core::write_json(value);
    }
    return true;
  }
  bool text(std::string_view text) override {
    append_json_string(out_, text);
    return true;
  }

 private:
  std::string& out_;
};

// Room for the transcript's text and the members around it, so that a long
// thread is written without the string moving as it grows.
std::size_t payload_estimate(const domain::ChatThread& thread) {
  // Only a reservation: a low guess costs a reallocation, not correctness.
  std::size_t bytes = 4096;
  for (const domain::ChatItem& item : thread.items) bytes += item.text.size() + 384;
  return bytes;
}

}  // namespace

std::string chat_thread_payload(const domain::ChatThread& thread) {
  std::string out;
  out.reserve(payload_estimate(thread));
  StringPayload writer(out);
  (void)domain::visit_chat_thread_json(thread, writer);
  return out;
}

}  // namespace vz::persistence
