#include "agents/usage/usage_cache.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/core/files/files.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_sink.hpp"

namespace vz::agents::agent_usage {
namespace {

constexpr std::size_t kMaxDayBytes = 32;

// Reads the document in one pass, straight into records: a cache holds up to
// 50,000 records, too many for a document tree whose objects look their
// members up one by one. The records' shape is checked as they come; a
// record that breaks it spoils the records, but the schema version is still
// read, so a newer build's file is never taken for an unusable one.
class CacheReader {
 public:
  UsageCacheDocument take() && {
    if (broken_ || document_.schema_version >= 2) document_.files.clear();
    return std::move(document_);
  }

  bool null() { return value(Value{}); }
  bool boolean(bool v) { return value(Value{.kind = Value::Boolean, .boolean = v}); }
  bool number_integer(core::Json::number_integer_t v) {
    return value(v < 0 ? Value{.kind = Value::Negative, .negative = v}
                       : Value{.kind = Value::Unsigned, .unsigned_value = static_cast<std::uint64_t>(v)});
  }
  bool number_unsigned(core::Json::number_unsigned_t v) {
    return value(Value{.kind = Value::Unsigned, .unsigned_value = v});
  }
  bool number_float(core::Json::number_float_t, const core::Json::string_t&) {
    return value(Value{.kind = Value::Other});
  }
  bool string(core::Json::string_t& v) { return value(Value{.kind = Value::Text, .text = &v}); }
  bool binary(core::Json::binary_t&) { return false; }
  bool start_array(std::size_t);
  bool end_array() { return close(); }
  bool start_object(std::size_t) { return open(object_frame()); }
  bool end_object();
  bool key(core::Json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  enum class Frame : std::uint8_t { Top, Files, Record, WalStamp, Days, Day, Skip };

 private:
  struct Value {
    enum Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Text, Other } kind = Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative = 0;
    std::string* text = nullptr;
  };
  static constexpr std::size_t kMaxDepth = 16;
  static constexpr std::uint8_t kSize = 1, kMtime = 2, kSource = 4, kDays = 8, kWalSize = 16;

  Frame top() const { return frames_.empty() ? Frame::Skip : frames_.back(); }
  Frame object_frame();
  bool open(Frame frame);
  bool close();
  bool value(const Value& v);
  void record_value(const Value& v);
  void wal_value(const Value& v);
  void day_value(const Value& v);
  static std::optional<std::int64_t> signed_of(const Value& v) {
    if (v.kind == Value::Negative) return v.negative;
    if (v.kind == Value::Unsigned && v.unsigned_value <= INT64_MAX) return static_cast<std::int64_t>(v.unsigned_value);
    return std::nullopt;
  }
  void spoil() { broken_ = true; }

  UsageCacheDocument document_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string record_key_;
  std::string day_key_;
  UsageFileRecord record_;
  UsageTally day_;
  std::uint8_t seen_ = 0;
  bool broken_ = false;
};

// Whether `name` is a member the record kinds know: a value of the wrong
// type there spoils the records; unknown members are skipped.
bool known_member(CacheReader::Frame frame, std::string_view name) {
  using Frame = CacheReader::Frame;
  switch (frame) {
    case Frame::Top:
      return name == "schemaVersion" || name == "files";
    case Frame::Files:
    case Frame::Days:
      return true;  // every member is a record or a day
    case Frame::Record:
      return name == "size" || name == "mtimeMs" || name == "walStamp" || name == "source" || name == "days" ||
             name == "partial";
    case Frame::WalStamp:
      return name == "size" || name == "modifiedUnixNs";
    case Frame::Day:
      return name == "input" || name == "output" || name == "cacheRead" || name == "cacheWrite" || name == "reasoning";
    case Frame::Skip:
      return false;
  }
  return false;
}

CacheReader::Frame CacheReader::object_frame() {
  if (frames_.empty()) return Frame::Top;
  const Frame parent = top();
  if (parent == Frame::Top && key_ == "files") return Frame::Files;
  if (parent == Frame::Files) {
    record_key_ = key_;
    record_ = UsageFileRecord{};
    seen_ = 0;
    return Frame::Record;
  }
  if (parent == Frame::Record && key_ == "walStamp") {
    record_.wal_stamp = UsageWalStamp{};
    return Frame::WalStamp;
  }
  if (parent == Frame::Record && key_ == "days") {
    seen_ |= kDays;
    return Frame::Days;
  }
  if (parent == Frame::Days) {
    day_key_ = key_;
    day_ = UsageTally{};
    return Frame::Day;
  }
  if (known_member(parent, key_)) spoil();  // an object where a scalar belongs
  return Frame::Skip;
}

bool CacheReader::open(Frame frame) {
  if (frames_.size() >= kMaxDepth) return false;
  frames_.push_back(frame);
  return true;
}

bool CacheReader::start_array(std::size_t) {
  if (!frames_.empty() && known_member(top(), key_)) spoil();
  return open(Frame::Skip);
}

bool CacheReader::close() {
  if (frames_.empty()) return false;
  frames_.pop_back();
  return true;
}

bool CacheReader::end_object() {
  const Frame closing = top();
  if (!close()) return false;
  if (closing == Frame::Record) {
    if ((seen_ & (kSize | kMtime | kSource | kDays)) != (kSize | kMtime | kSource | kDays)) spoil();
    if (!document_.files.emplace(std::move(record_key_), std::move(record_)).second) spoil();
  } else if (closing == Frame::Day) {
    if (!record_.days.emplace(std::move(day_key_), day_).second) spoil();
  } else if (closing == Frame::WalStamp && !(seen_ & kWalSize)) {
    spoil();
  }
  return true;
}

bool CacheReader::value(const Value& v) {
  switch (top()) {
    case Frame::Top:
      if (key_ == "schemaVersion") {
        if (v.kind != Value::Unsigned || v.unsigned_value > UINT32_MAX) return false;
        document_.schema_version = static_cast<std::uint32_t>(v.unsigned_value);
      } else if (key_ == "files" && v.kind != Value::Null) {
        spoil();
      }
      return true;
    case Frame::Files:
    case Frame::Days:
      spoil();  // a record or a day that is no object
      return true;
    case Frame::Record:
      record_value(v);
      return true;
    case Frame::WalStamp:
      wal_value(v);
      return true;
    case Frame::Day:
      day_value(v);
      return true;
    default:
      return true;
  }
}

void CacheReader::record_value(const Value& v) {
  if (key_ == "size") {
    if (v.kind != Value::Unsigned) return spoil();
    record_.size = v.unsigned_value;
    seen_ |= kSize;
  } else if (key_ == "mtimeMs") {
    const auto time = signed_of(v);
    if (!time) return spoil();
    record_.mtime_ms = *time;
    seen_ |= kMtime;
  } else if (key_ == "source") {
    const auto source = v.kind == Value::Text ? usage_source_from_name(*v.text) : std::nullopt;
    if (!source) return spoil();
    record_.source = *source;
    seen_ |= kSource;
  } else if (key_ == "partial") {
    if (v.kind != Value::Boolean) return spoil();
    record_.partial = v.boolean;
  } else if (key_ == "days" || (key_ == "walStamp" && v.kind != Value::Null)) {
    spoil();  // days are required, a stamp is an object or null
  }
}

void CacheReader::wal_value(const Value& v) {
  if (key_ == "size") {
    if (v.kind != Value::Unsigned) return spoil();
    record_.wal_stamp->size = v.unsigned_value;
    seen_ |= kWalSize;
  } else if (key_ == "modifiedUnixNs") {
    if (v.kind == Value::Null) return;
    if (v.kind != Value::Unsigned) return spoil();
    record_.wal_stamp->modified_unix_ns = v.unsigned_value;
  }
}

void CacheReader::day_value(const Value& v) {
  std::int64_t* counter = key_ == "input"        ? &day_.input
                          : key_ == "output"     ? &day_.output
                          : key_ == "cacheRead"  ? &day_.cache_read
                          : key_ == "cacheWrite" ? &day_.cache_write
                          : key_ == "reasoning"  ? &day_.reasoning
                                                 : nullptr;
  if (counter == nullptr) return;
  const auto count = signed_of(v);
  if (!count) return spoil();
  *counter = *count;
}

bool tally_in_bounds(const UsageTally& t) {
  return t.input >= 0 && t.output >= 0 && t.cache_read >= 0 && t.cache_write >= 0 && t.reasoning >= 0;
}

bool record_in_bounds(const std::string& key, const UsageFileRecord& record) {
  if (key.size() > kMaxUsageKeyBytes || record.mtime_ms < 0) return false;
  for (const auto& [day, tally] : record.days) {
    if (day.empty() || day.size() > kMaxDayBytes || !tally_in_bounds(tally)) return false;
  }
  return true;
}

// Appends to a string until the text would pass its bound.
class BoundedText final : public core::JsonSink {
 public:
  explicit BoundedText(std::size_t max) : max_(max) {}
  bool write(std::string_view bytes) override {
    if (bytes.size() > max_ - text.size()) return false;
    text.append(bytes);
    return true;
  }
  std::string text;

 private:
  std::size_t max_;
};

bool write_days(const UsageDays& days, core::JsonSink& sink) {
  core::JsonObjectWriter writer(sink);
  for (const auto& [day, t] : days) {
    writer.value(day, [&](core::JsonSink& out) {
      return core::JsonObjectWriter(out)
          .integer("input", t.input)
          .integer("output", t.output)
          .integer("cacheRead", t.cache_read)
          .integer("cacheWrite", t.cache_write)
          .integer("reasoning", t.reasoning)
          .close();
    });
  }
  return writer.close();
}

bool write_record(const UsageFileRecord& record, core::JsonSink& sink) {
  core::JsonObjectWriter writer(sink);
  writer.unsigned_integer("size", record.size).integer("mtimeMs", record.mtime_ms);
  if (record.wal_stamp) {
    writer.value("walStamp", [&](core::JsonSink& out) {
      core::JsonObjectWriter stamp(out);
      stamp.unsigned_integer("size", record.wal_stamp->size);
      if (record.wal_stamp->modified_unix_ns) {
        stamp.unsigned_integer("modifiedUnixNs", *record.wal_stamp->modified_unix_ns);
      } else {
        stamp.null("modifiedUnixNs");
      }
      return stamp.close();
    });
  }
  writer.text("source", usage_source_name(record.source));
  writer.value("days", [&](core::JsonSink& out) { return write_days(record.days, out); });
  if (record.partial) writer.boolean("partial", true);
  return writer.close();
}

}  // namespace

UsageCacheDocument read_usage_cache(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input.
  if (text.size() > kMaxUsageCacheBytes || text.find('\0') != std::string_view::npos) return {};
  CacheReader reader;
  if (!core::Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false)) {
    return {};
  }
  return std::move(reader).take();
}

bool usage_cache_in_bounds(const UsageFiles& files) {
  if (files.size() > UsageScanLimits{}.max_records) return false;
  for (const auto& [key, record] : files) {
    if (!record_in_bounds(key, record)) return false;
  }
  return true;
}

UsageCacheDocument load_usage_cache(const std::filesystem::path& path) {
  auto text = core::read_bounded(path, kMaxUsageCacheBytes);
  if (!text) return {};
  return read_usage_cache(*text);
}

std::expected<std::string, std::string> usage_cache_text(const UsageFiles& files, std::size_t max_bytes) {
  BoundedText sink(max_bytes);
  core::JsonObjectWriter writer(sink);
  writer.unsigned_integer("schemaVersion", kUsageCacheSchema);
  writer.value("files", [&](core::JsonSink& out) {
    core::JsonObjectWriter entries(out);
    for (const auto& [key, record] : files) {
      entries.value(key, [&](core::JsonSink& inner) { return write_record(record, inner); });
    }
    return entries.close();
  });
  if (!writer.close()) return std::unexpected(std::string("usage cache exceeds its size limit"));
  return std::move(sink.text);
}

bool store_usage_cache(const std::filesystem::path& path, const UsageFiles& files) {
  auto text = usage_cache_text(files);
  if (!text) return false;
  return core::atomic_write(path, *text, core::FileMode::Private).has_value();
}

}  // namespace vz::agents::agent_usage
