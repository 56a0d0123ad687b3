#pragma once

// Byte sinks for JSON text, and one compact writer for any of them.
//
// Every JSON form the chat service hands out (thread payloads for
// revisions, thread views, update events) is written through a `JsonSink`,
// so that the same code makes the reply text, its SHA-256 and its counted
// size: a reply is never measured by a second writer that could disagree.
// Writers stop as soon as a sink refuses a piece (a counting sink past its
// limit), so a huge value is refused without being copied.
//
// `write_compact_json` gives byte for byte the text of core::write_json
// (members in insertion order, numbers in nlohmann's shortest form,
// nlohmann's escapes); it streams, where write_json builds one string.
//
// Sinks are plain values owned by one caller; not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {

class JsonSink {
 public:
  virtual ~JsonSink() = default;
  // Takes the bytes, or answers false (and keeps nothing of them) to stop
  // the writer.
  virtual bool write(std::string_view bytes) = 0;
};

// Appends to a string it does not own.
class StringSink final : public JsonSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view bytes) override {
    out_.append(bytes);
    return true;
  }

 private:
  std::string& out_;
};

// The failure text of a counting sink that went past its limit.
inline constexpr std::string_view kSerializedValueExceedsLimit = "serialized value exceeds limit";

// Measures what a writer produces and stores nothing. A write that would
// take the count past the limit (or overflow it) is refused, sets the
// exceeded mark and leaves the count as it was; reaching the limit exactly
// is allowed.
class CountingWriter final : public JsonSink {
 public:
  explicit CountingWriter(std::uint64_t limit) : limit_(limit) {}
  bool write(std::string_view bytes) override;

  std::uint64_t count() const { return count_; }
  bool exceeded() const { return exceeded_; }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t limit_;
  bool exceeded_ = false;
};

// Writes one JSON object member by member, in call order; after the sink
// refuses a piece every further call does nothing and `close` answers
// false.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(JsonSink& sink);

  JsonObjectWriter& text(std::string_view name, std::string_view value);
  JsonObjectWriter& optional_text(std::string_view name, const std::optional<std::string>& value);
  JsonObjectWriter& uuid(std::string_view name, const core::Uuid& value);
  JsonObjectWriter& optional_uuid(std::string_view name, const std::optional<core::Uuid>& value);
  JsonObjectWriter& integer(std::string_view name, std::int64_t value);
  JsonObjectWriter& unsigned_integer(std::string_view name, std::uint64_t value);
  JsonObjectWriter& boolean(std::string_view name, bool value);
  JsonObjectWriter& null(std::string_view name);
  // A value written compactly (small values: enumerations, usage, plans).
  JsonObjectWriter& json(std::string_view name, const core::Json& value);
  // A value written by `write(JsonSink&) -> bool`.
  template <typename Write>
  JsonObjectWriter& value(std::string_view name, Write&& write) {
    if (key(name)) ok_ = write(sink_);
    return *this;
  }
  // Ends the object: true when every piece went out.
  bool close();

 private:
  bool key(std::string_view name);

  JsonSink& sink_;
  bool ok_;
  bool first_ = true;
};

// The order in which a writer puts an object's members: as they were
// inserted, or in ascending byte order of their names (the canonical form
// whose digests other parties compute from a sorted map).
enum class MemberOrder : std::uint8_t { AsInserted, ByName };

// The compact text of `value` into `sink`; false when the sink stopped it.
bool write_compact_json(const core::Json& value, JsonSink& sink, MemberOrder order = MemberOrder::AsInserted);
// One JSON string (quotes included), escaped as nlohmann escapes it.
bool write_json_string(std::string_view text, JsonSink& sink);

}  // namespace vz::core
