#pragma once

// The event record of our crash-report client: what one failure report holds
// on its way from capture through the before-send hook to the transport,
// and its JSON form on the wire (the hosted error tracker's event schema).
// Plain values; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app::telemetry {

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Fatal };

std::string_view name(Level level);

// One stack frame. Text fields are empty when unknown; addresses are
// "0x..." text as the wire format has them.
struct Frame {
  std::string function;  // demangled
  std::string symbol;    // as linked (mangled)
  std::string module;
  std::string package;  // the image (executable or library) holding the code
  std::string filename;
  std::string abs_path;
  std::optional<std::uint32_t> lineno;
  std::optional<std::uint32_t> colno;
  std::vector<std::string> pre_context;
  std::optional<std::string> context_line;
  std::vector<std::string> post_context;
  std::optional<bool> in_app;
  core::Json vars = core::Json::object();
  std::string image_addr;
  std::string instruction_addr;
  std::string symbol_addr;
  std::string addr_mode;
};

// Frames outermost first, innermost (the capturing function) last.
struct Stacktrace {
  std::vector<Frame> frames;
};

struct Mechanism {
  std::string type;
  std::optional<bool> handled;
  core::Json data = core::Json::object();
  std::optional<std::string> description;
  std::optional<std::string> help_link;
};

struct Exception {
  std::string type;
  std::string value;
  std::optional<std::string> module;
  std::optional<Stacktrace> stacktrace;
  std::optional<Stacktrace> raw_stacktrace;
  std::optional<std::uint64_t> thread_id;
  std::optional<Mechanism> mechanism;
};

struct Thread {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  bool current = false;
  std::optional<Stacktrace> stacktrace;
};

struct User {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  core::Json other = core::Json::object();  // any further fields

  bool empty() const { return !id && !email && !username && !ip_address && other.empty(); }
};

struct LogEntry {
  std::string message;
  std::vector<std::string> params;
};

// A loaded image, for symbolication on the service's side.
struct DebugImage {
  std::string type;  // "elf" for the native modules of this platform
  std::string code_file;
  std::string debug_file;
  std::string arch;
  std::string image_addr;
  std::optional<std::uint64_t> image_size;
  std::string debug_id;
  std::string code_id;
};

// True for the image types that describe native modules.
bool is_native_module(const DebugImage& image);

struct DebugMeta {
  std::optional<core::Json> sdk_info;
  std::vector<DebugImage> images;
};

struct Event {
  core::Uuid event_id;
  Level level = Level::Error;
  std::int64_t timestamp_ms = 0;
  std::string platform = "native";
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> dist;
  core::Json sdk = core::Json::object();
  core::Json contexts = core::Json::object();  // name -> context object
  std::optional<LogEntry> logentry;
  std::optional<std::string> message;
  std::vector<std::string> fingerprint;
  std::optional<std::string> culprit;
  std::optional<std::string> transaction;
  std::optional<std::string> server_name;
  std::optional<core::Json> request;
  core::Json extra = core::Json::object();
  std::vector<core::Json> breadcrumbs;
  std::optional<core::Json> template_info;
  std::vector<Thread> threads;
  std::map<std::string, std::string> tags;
  std::optional<User> user;
  std::vector<Exception> exceptions;
  std::optional<Stacktrace> stacktrace;
  std::optional<DebugMeta> debug_meta;
};

core::Json to_json(const Stacktrace& stacktrace);
core::Json to_json(const Event& event);

// The envelope that carries one event to the ingest endpoint: a header line,
// an item header line and the event's JSON.
std::string envelope_body(const Event& event, std::int64_t sent_at_unix_ms);

}  // namespace vz::app::telemetry
