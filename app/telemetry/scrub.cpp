/*
 * Reduces an event to a fixed set of details before it is sent. The hook from make_before_send
 * drops events while delivery is off and passes the others to sanitize_event, which clears
 * free-form fields, filters tags against a table of accepted values, and rebuilds the message and
 * fingerprint from the tags that are left. Users, exceptions, stacks and images each have a helper
 * that keeps only selected parts.
 */
#include "app/telemetry/scrub.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

#include "app/telemetry/release.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::app::telemetry {
namespace {

using Values = std::vector<std::string_view>;

// Both key and value must be listed for a tag to be kept, so a new failure code or stage has to be
// added here or it disappears from reports.
const std::map<std::string_view, Values>& accepted_tags() {
  static const std::map<std::string_view, Values> table = {
      {"failure_code",
       {"startup_failed", "database_failed", "filesystem_failed", "serialization_failed", "persisted_data_invalid",
        "background_task_failed", "persistence_lock_failed", "terminal_operation_failed", "auth_response_invalid",
        "auth_sign_in_unavailable", "auth_browser_unavailable", "auth_service_unavailable", "auth_runtime_unavailable",
        "auth_persistence_unavailable", "auth_persistence_recovered", "auth_persistence_session_only"}},
      {"failure_stage",
       {"path_resolution", "path_hardening", "agent_persistence", "persistence", "chat_runtime", "browser_runtime",
        "main_webview_resize", "microphone_policy", "credential_vault", "auth_client", "hosted_client", "record_read",
        "record_decode", "record_validate", "record_encode", "record_write", "fingerprint_read", "fingerprint_write"}},
      {"failure_step",
       {"create_directory", "canonicalize", "harden_directory", "containment", "provider_directory",
        "harden_database_file"}},
      {"io_kind", {"not_found", "permission_denied", "read_only", "storage_full", "other"}},
      {"terminal_operation",
       {"read", "start", "write", "launch", "resize", "profiles", "terminate", "install_start", "install_terminate",
        "attachment_write", "auto_restart_start", "auto_restart_terminate"}},
      {"auth_operation", {"profile", "account"}},
      {"auth_failure_kind", {"transport", "http_status", "response_read", "response_decode", "response_validation"}},
  };
  return table;
}

// "100" to "599" written canonically: digits only, no sign, no leading zero.
bool is_http_status(std::string_view value) {
  // The size is tested first, so an empty value never reaches value[0]. "404" passes; "099", "600"
  // and "+20" do not.
  if (value.size() != 3 || value[0] < '1' || value[0] > '5') return false;
  return std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
}

bool tag_survives(const std::string& key, const std::string& value) {
  if (key == "http_status") return is_http_status(value);
  const auto& table = accepted_tags();
  auto it = table.find(key);
  return it != table.end() && std::ranges::find(it->second, value) != it->second.end();
}

std::optional<std::string> tag(const Event& event, const char* key) {
  auto it = event.tags.find(key);
  if (it == event.tags.end()) return std::nullopt;
  return it->second;
}

// Has to run after the tag filter, because tag values are copied into the message. With
// failure_code "terminal_operation_failed" and terminal_operation "write", the message is "Native
// application failure: terminal_operation_failed (write)" and the code and "write" follow the
// default entry in the fingerprint.
void set_message_and_fingerprint(Event& event) {
  std::optional<std::string> code = tag(event, "failure_code");
  std::optional<std::string> stage = tag(event, "failure_stage");
  if (!stage) stage = tag(event, "terminal_operation");
  std::string message = "Native application failure";
  event.fingerprint = {"{{ default }}"};
  if (code) {
    message += ": " + *code;
    if (stage) message += " (" + *stage + ")";
    event.fingerprint.push_back(*code);
  }
  // A stage without a code still affects the fingerprint, though the message leaves it out.
  if (stage) event.fingerprint.push_back(*stage);
  event.message = std::move(message);
}

void scrub_user(Event& event) {
  if (!event.user) return;
  std::optional<std::string> id = event.user->id;
  if (id && core::is_lower_hex(*id, 64)) {
    // Building a new User drops the email, name, address and further fields together.
    User kept;
    kept.id = std::move(id);
    event.user = std::move(kept);
  } else {
    event.user.reset();
  }
}

// The exception's type and module stay, as do the mechanism's type and handled flag.
void scrub_exception(Exception& exception) {
  exception.value = "Native application failure (details withheld)";
  exception.raw_stacktrace.reset();
  exception.thread_id.reset();
  if (exception.stacktrace) scrub_stack(exception.stacktrace->frames);
  if (exception.mechanism) {
    exception.mechanism->data = core::Json::object();
    exception.mechanism->description.reset();
    exception.mechanism->help_link.reset();
  }
}

void scrub_debug_meta(Event& event) {
  if (!event.debug_meta) return;
  event.debug_meta->sdk_info.reset();
  std::erase_if(event.debug_meta->images, [](const DebugImage& image) { return !is_native_module(image); });
  for (DebugImage& image : event.debug_meta->images) {
    // The view points into the string being assigned, so it is copied into a temporary string
    // first.
    image.code_file = std::string(last_path_component(image.code_file));
    image.debug_file = std::string(last_path_component(image.debug_file));
  }
}

}  // namespace

// Cuts at either kind of slash: "/usr/lib/libc.so.6" gives "libc.so.6", a value without a slash is
// returned whole, and "/opt/" gives an empty view. The result is valid only as long as the
// argument's text.
std::string_view last_path_component(std::string_view value) {
  std::size_t cut = value.find_last_of("/\\");
  return cut == std::string_view::npos ? value : value.substr(cut + 1);
}

// Function names, line numbers and addresses stay, so a frame can still be located in the code.
void scrub_stack(std::vector<Frame>& frames) {
  for (Frame& frame : frames) {
    frame.package = std::string(last_path_component(frame.package));
    frame.filename = std::string(last_path_component(frame.filename));
    frame.abs_path.clear();
    frame.pre_context.clear();
    frame.context_line.reset();
    frame.post_context.clear();
    frame.vars = core::Json::object();
  }
}

// Works by clearing, so a field added to Event stays in the result unless it is handled here.
Event sanitize_event(Event event) {
  event.logentry.reset();
  event.request.reset();
  event.extra = core::Json::object();
  event.breadcrumbs.clear();
  event.contexts = core::Json::object();
  event.server_name.reset();
  event.culprit.reset();
  event.transaction.reset();
  event.template_info.reset();

  // The current thread's stack is rescued before the threads are cleared; a stack already on the
  // event takes precedence.
  if (!event.stacktrace) {
    auto current = std::ranges::find_if(event.threads, [](const Thread& thread) { return thread.current; });
    if (current != event.threads.end() && current->stacktrace) event.stacktrace = std::move(current->stacktrace);
  }
  event.threads.clear();

  std::erase_if(event.tags, [](const auto& entry) { return !tag_survives(entry.first, entry.second); });
  // Added after the filter, which would remove them because their keys are not in the accepted
  // table.
  event.tags["app"] = "velmora-zenth";
  event.tags["app_implementation"] = std::string(kImplementation);
  event.tags["runtime"] = "native";
  event.tags["target_os"] = "linux";
  event.tags["target_arch"] = "x86_64";
  event.tags["app_version"] = std::string(kAppVersion);

  set_message_and_fingerprint(event);
  scrub_user(event);
  for (Exception& exception : event.exceptions) scrub_exception(exception);
  if (event.stacktrace) scrub_stack(event.stacktrace->frames);
  scrub_debug_meta(event);
  return event;
}

BeforeSend make_before_send(std::shared_ptr<const std::atomic<bool>> delivery) {
  return [delivery = std::move(delivery)](Event event) -> std::optional<Event> {
    // The flag is read for each event, so a change applies from the next one on; a null pointer
    // counts as delivery being off.
    if (!delivery || !delivery->load()) return std::nullopt;
    return sanitize_event(std::move(event));
  };
}

}  // namespace vz::app::telemetry
