/*
 * Serializes an event to JSON and wraps it in an envelope for sending. to_json for an event is the
 * root: it writes the plain members itself and calls the helpers for exceptions, threads, user and
 * debug metadata, which in turn use the stack trace overload. Optional members without a value
 * leave their key out, and so do many empty texts and containers. envelope_body serializes the
 * event first, because the item header states the payload's length. Nothing is shared between
 * calls, and the event is only read.
 */
#include "app/telemetry/event.hpp"

#include "libs/core/timestamp.hpp"

namespace vz::app::telemetry {
namespace {

using core::Json;

// The event id on the wire: 32 hex digits without hyphens.
std::string simple_uuid(const core::Uuid& id) {
  std::string text = id.to_string();
  std::erase(text, '-');
  return text;
}

// Treats an empty string as unknown and omits the key, unlike put_optional, which writes an empty
// string if the optional holds one.
void put_text(Json& json, const char* key, const std::string& value) {
  if (!value.empty()) json[key] = value;
}

template <typename T>
void put_optional(Json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

Json frame_json(const Frame& frame) {
  Json json = Json::object();
  put_text(json, "function", frame.function);
  put_text(json, "symbol", frame.symbol);
  put_text(json, "module", frame.module);
  put_text(json, "package", frame.package);
  put_text(json, "filename", frame.filename);
  put_text(json, "abs_path", frame.abs_path);
  put_optional(json, "lineno", frame.lineno);
  put_optional(json, "colno", frame.colno);
  if (!frame.pre_context.empty()) json["pre_context"] = frame.pre_context;
  put_optional(json, "context_line", frame.context_line);
  if (!frame.post_context.empty()) json["post_context"] = frame.post_context;
  // Three states reach the output: true, false, and no key when the optional is unset. The test in
  // put_optional is for presence, so a false value is still written.
  put_optional(json, "in_app", frame.in_app);
  if (!frame.vars.empty()) json["vars"] = frame.vars;
  put_text(json, "image_addr", frame.image_addr);
  put_text(json, "instruction_addr", frame.instruction_addr);
  put_text(json, "symbol_addr", frame.symbol_addr);
  put_text(json, "addr_mode", frame.addr_mode);
  return json;
}

Json mechanism_json(const Mechanism& mechanism) {
  Json json = Json::object();
  // Written even when empty, as are an exception's type and value below.
  json["type"] = mechanism.type;
  put_optional(json, "handled", mechanism.handled);
  if (!mechanism.data.empty()) json["data"] = mechanism.data;
  put_optional(json, "description", mechanism.description);
  put_optional(json, "help_link", mechanism.help_link);
  return json;
}

Json exception_json(const Exception& exception) {
  Json json = Json::object();
  json["type"] = exception.type;
  json["value"] = exception.value;
  put_optional(json, "module", exception.module);
  // An absent stack trace gives no key, whereas one without frames gives an object with an empty
  // "frames" array.
  if (exception.stacktrace) json["stacktrace"] = to_json(*exception.stacktrace);
  if (exception.raw_stacktrace) json["raw_stacktrace"] = to_json(*exception.raw_stacktrace);
  put_optional(json, "thread_id", exception.thread_id);
  if (exception.mechanism) json["mechanism"] = mechanism_json(*exception.mechanism);
  return json;
}

Json thread_json(const Thread& thread) {
  Json json = Json::object();
  put_optional(json, "id", thread.id);
  put_optional(json, "name", thread.name);
  // A plain bool, so it appears for each thread, also when false.
  json["current"] = thread.current;
  if (thread.stacktrace) json["stacktrace"] = to_json(*thread.stacktrace);
  return json;
}

Json user_json(const User& user) {
  Json json = Json::object();
  put_optional(json, "id", user.id);
  put_optional(json, "email", user.email);
  put_optional(json, "username", user.username);
  put_optional(json, "ip_address", user.ip_address);
  // Comes last, so an entry in other named "email", for instance, replaces the value written
  // above.
  for (const auto& [key, value] : user.other.items()) json[key] = value;
  return json;
}

Json debug_meta_json(const DebugMeta& meta) {
  Json json = Json::object();
  put_optional(json, "sdk_info", meta.sdk_info);
  Json images = Json::array();
  for (const DebugImage& image : meta.images) {
    Json item = Json::object();
    item["type"] = image.type;
    put_text(item, "code_file", image.code_file);
    put_text(item, "debug_file", image.debug_file);
    put_text(item, "arch", image.arch);
    put_text(item, "image_addr", image.image_addr);
    put_optional(item, "image_size", image.image_size);
    put_text(item, "debug_id", image.debug_id);
    put_text(item, "code_id", image.code_id);
    images.push_back(std::move(item));
  }
  // Present even without images, as an empty array.
  json["images"] = std::move(images);
  return json;
}

// Puts a list into the wrapper object used for breadcrumbs, threads and exceptions: [a, b] becomes
// {"values": [a, b]}.
Json values_of(const Json& items) {
  Json json = Json::object();
  json["values"] = items;
  return json;
}

}  // namespace

std::string_view name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only for a value that is none of the enumerators, which is then reported as an error.
  return "error";
}

// The comparison is exact and case-sensitive; images listed by loaded_images have type "elf" and
// so qualify.
bool is_native_module(const DebugImage& image) {
  return image.type == "elf" || image.type == "macho" || image.type == "pe" || image.type == "symbolic";
}

// Keeps the order of the frames, which symbolize has already put outermost first.
Json to_json(const Stacktrace& stacktrace) {
  Json frames = Json::array();
  for (const Frame& frame : stacktrace.frames) frames.push_back(frame_json(frame));
  Json json = Json::object();
  json["frames"] = std::move(frames);
  return json;
}

// Event id, level, timestamp and platform are written for every event; the other keys depend on
// their member having a value or not being empty.
Json to_json(const Event& event) {
  Json json = Json::object();
  json["event_id"] = simple_uuid(event.event_id);
  json["level"] = name(event.level);
  // Milliseconds become fractional seconds: 1500 gives 1.5. The cast comes before the division,
  // which keeps the fraction.
  json["timestamp"] = static_cast<double>(event.timestamp_ms) / 1000.0;
  json["platform"] = event.platform;
  put_optional(json, "release", event.release);
  put_optional(json, "environment", event.environment);
  put_optional(json, "dist", event.dist);
  if (!event.sdk.empty()) json["sdk"] = event.sdk;
  if (!event.contexts.empty()) json["contexts"] = event.contexts;
  // Once a log entry exists, both its keys are written, even if params is empty.
  if (event.logentry) {
    Json entry = Json::object();
    entry["message"] = event.logentry->message;
    entry["params"] = event.logentry->params;
    json["logentry"] = std::move(entry);
  }
  put_optional(json, "message", event.message);
  if (!event.fingerprint.empty()) json["fingerprint"] = event.fingerprint;
  put_optional(json, "culprit", event.culprit);
  put_optional(json, "transaction", event.transaction);
  put_optional(json, "server_name", event.server_name);
  put_optional(json, "request", event.request);
  if (!event.extra.empty()) json["extra"] = event.extra;
  if (!event.breadcrumbs.empty()) json["breadcrumbs"] = values_of(Json(event.breadcrumbs));
  put_optional(json, "template", event.template_info);
  // An empty list leaves out the whole key and not just its values; the exceptions below are
  // handled the same way.
  if (!event.threads.empty()) {
    Json threads = Json::array();
    for (const Thread& thread : event.threads) threads.push_back(thread_json(thread));
    json["threads"] = values_of(threads);
  }
  if (!event.tags.empty()) json["tags"] = event.tags;
  if (event.user) json["user"] = user_json(*event.user);
  if (!event.exceptions.empty()) {
    Json exceptions = Json::array();
    for (const Exception& exception : event.exceptions) exceptions.push_back(exception_json(exception));
    json["exception"] = values_of(exceptions);
  }
  if (event.stacktrace) json["stacktrace"] = to_json(*event.stacktrace);
  if (event.debug_meta) json["debug_meta"] = debug_meta_json(*event.debug_meta);
  return json;
}

std::string envelope_body(const Event& event, std::int64_t sent_at_unix_ms) {
  // Serialized once and reused, so the length in the item header belongs to exactly the bytes
  // appended at the end.
  std::string payload = core::write_json(to_json(event));
  Json header = Json::object();
  // Uses the same conversion as the payload, so the two ids are equal.
  header["event_id"] = simple_uuid(event.event_id);
  // The sending time comes from the caller and is separate from the event's own timestamp, so an
  // event sent late keeps the time at which it occurred.
  header["sent_at"] = core::format_timestamp(sent_at_unix_ms);
  Json item = Json::object();
  item["type"] = "event";
  // Counts bytes, not characters, and leaves out the newline that follows the payload.
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  // The order is fixed by the envelope format: envelope header, item header, payload, each
  // followed by a newline.
  return core::write_json(header) + "\n" + core::write_json(item) + "\n" + payload + "\n";
}

}  // namespace vz::app::telemetry
