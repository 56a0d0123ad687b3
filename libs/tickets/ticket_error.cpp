#include "libs/tickets/ticket_error.hpp"

#include <array>
#include <utility>

#include "libs/core/files/disk_full.hpp"

namespace vz::tickets {
namespace {

constexpr std::string_view kDefaultSentence = "Tasks could not be saved. Check local disk access and try again.";

struct Entry {
  std::string_view code;
  std::string_view sentence;
};

// In the order of the enumeration; an empty sentence falls back to the default.
constexpr std::array<Entry, kErrorCount> kEntries = {{
    {"not_found", "That task or record is no longer available."},
    {"read_only", "This connection can only read tasks."},
    {"store_busy", "Another task change is being saved. Try again in a moment."},
    {"stale_cursor", "Tasks changed while paging. Restart the search."},
    {"unknown_tool", "This task tool is not supported."},
    {"invalid_request", "Check the task fields and try again."},
    {"invalid_relation", "Check the parent, project and related tasks. Circular links are not allowed."},
    {"recovery_conflict", "The workspace was restored. Read the current task and submit a new request key."},
    {"revision_conflict", "This record changed. Reload before saving your edits."},
    {"recovery_required", "The task file could not be read. Your original is preserved; restore a backup to continue."},
    {"capacity_exceeded", "The task request or library is too large."},
    {"helper_unavailable", "Open an installed Velmora Zenth app to connect its included task server."},
    {"connection_revoked", "This task connection was revoked. Create a new connection in Tasks."},
    {"unsupported_schema", "These tasks were saved by a newer app. Update Velmora Zenth."},
    {"ambiguous_reference", "More than one record matches. Use its ID."},
    {"idempotency_conflict", "This request key was used for a different change."},
    {"persistence_unavailable", ""},
    {core::kDiskFullCode, core::kDataDiskFullSentence},
}};

}  // namespace

std::string_view code(Error error) { return kEntries[std::to_underlying(error)].code; }

std::string_view message(Error error) { return sentence_for(code(error)); }

std::string_view sentence_for(std::string_view code) {
  for (const Entry& entry : kEntries) {
    if (entry.code == code && !entry.sentence.empty()) return entry.sentence;
  }
  return kDefaultSentence;
}

}  // namespace vz::tickets
