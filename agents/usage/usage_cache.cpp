#include "agents/usage/usage_cache.hpp"

#include <optional>
#include <utility>

#include "libs/core/files.hpp"
#include "libs/core/json.hpp"
#include "libs/core/json_sink.hpp"

namespace vz::agents::agent_usage {
namespace {

constexpr std::size_t kMaxDayBytes = 32;

// Reading: a member that is there must have its type; a missing counter
// counts 0. Negative values are read as they stand, for the bounds check to
// drop the cache.
std::optional<UsageTally> read_day(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path);
  UsageTally tally{.input = reader.optional_integer("input").value_or(0),
                   .output = reader.optional_integer("output").value_or(0),
                   .cache_read = reader.optional_integer("cacheRead").value_or(0),
                   .cache_write = reader.optional_integer("cacheWrite").value_or(0),
                   .reasoning = reader.optional_integer("reasoning").value_or(0)};
  if (!reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  return tally;
}

std::optional<UsageWalStamp> read_wal_stamp(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path);
  UsageWalStamp stamp{.size = reader.unsigned_integer("size"),
                      .modified_unix_ns = reader.optional_unsigned_integer("modifiedUnixNs")};
  if (!reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  return stamp;
}

std::optional<UsageFileRecord> read_record(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path);
  UsageFileRecord record;
  record.size = reader.unsigned_integer("size");
  record.mtime_ms = reader.integer("mtimeMs");
  if (const core::Json* stamp = reader.optional_object("walStamp")) {
    record.wal_stamp = read_wal_stamp(*stamp, path + ".walStamp");
    if (!record.wal_stamp) return std::nullopt;
  }
  const core::Json* source = reader.member("source");
  const core::Json* days = reader.object("days");
  record.partial = reader.optional_boolean("partial").value_or(false);
  if (!reader.finish(core::UnknownMembers::Ignore) || source == nullptr || days == nullptr) return std::nullopt;
  auto read_source = read_usage_source(*source, path + ".source");
  if (!read_source) return std::nullopt;
  record.source = *read_source;
  for (const auto& [day, counters] : days->items()) {
    auto tally = read_day(counters, path + ".days");
    if (!tally) return std::nullopt;
    record.days.emplace(day, *tally);
  }
  return record;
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
  auto parsed = core::parse_json(text, {.max_bytes = kMaxUsageCacheBytes, .max_depth = 8});
  if (!parsed || !parsed->is_object()) return {};
  core::JsonObjectReader reader(*parsed);
  UsageCacheDocument document;
  document.schema_version = reader.optional_integer_as<std::uint32_t>("schemaVersion").value_or(0);
  if (!reader.ok()) return {};
  if (document.schema_version >= 2) return UsageCacheDocument{.schema_version = document.schema_version, .files = {}};
  const core::Json* files = reader.optional_object("files");
  if (!reader.finish(core::UnknownMembers::Ignore)) return {};
  if (files == nullptr) return document;
  for (const auto& [key, value] : files->items()) {
    auto record = read_record(value, "$.files");
    if (!record) return {};
    document.files.emplace(key, std::move(*record));
  }
  return document;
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
