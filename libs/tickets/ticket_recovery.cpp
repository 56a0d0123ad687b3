// Restoring the previous copy of the workspace document.
#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include <sys/stat.h>

#include "libs/core/text/unicode.hpp"
#include "libs/core/timestamp.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/private_files.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

constexpr std::string_view kRecoveredPrefix = "workspace.recovered-";
constexpr std::string_view kRecoveredSuffix = ".json";
constexpr std::size_t kRecoveredKept = 4;
// Added when the current document's own number cannot be read: a copy at 1 then continues at
// 1'001.
constexpr std::uint64_t kNumberGap = 1'000;

// An integer member that is at or past the largest revision, or negative.
bool counter_out_of_range(const Json& value) {
  // Comes before the signed test because is_number_integer() is also true for unsigned values, and
  // a very large one read as int64 would turn negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= kLargestRevision;
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    return number < 0 || static_cast<std::uint64_t>(number) >= kLargestRevision;
  }
  return false;
}

// Refusals that leave every file as it is.
Result<void> check_current(const Json& current) {
  const Json& version = member(current, "schemaVersion");
  if (version.is_number_integer() && non_negative(version).value_or(0) >= 2) {
    return std::unexpected(Error::UnsupportedSchema);
  }
  if (counter_out_of_range(member(current, "revision")) || counter_out_of_range(member(current, "nextNumber"))) {
    return std::unexpected(Error::RecoveryRequired);
  }
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests against max - b because a + b could wrap round to a small number already given out.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Receipts of the current document that the restored one lacks, by
// (`client`, `key`), appended in the current document's order.
void merge_receipts(Json& receipts, const Json& current) {
  std::set<std::pair<std::string, std::string>> known;
  auto pair_of = [](const Json& receipt) {
    return std::pair{member(receipt, "client").dump(), member(receipt, "key").dump()};
  };
  for (const Json& receipt : receipts) known.insert(pair_of(receipt));
  const Json& current_receipts = member(current, "receipts");
  if (!current_receipts.is_array()) return;
  for (const Json& receipt : current_receipts) {
    // insert().second is true only for a new pair, so the restored copy's receipt wins. With a and
    // b restored and a, b and c current, only c is appended.
    if (known.insert(pair_of(receipt)).second) receipts.push_back(receipt);
  }
}

// Counters of the set-aside document move into the restored one, so task
// numbers and revisions never go back.
void merge_counters(Json& restored, const Json& current) {
  std::uint64_t revision = non_negative(member(restored, "revision")).value_or(0);
  restored["revision"] = std::max(revision, non_negative(member(current, "revision")).value_or(0)) + 1;
  std::uint64_t next_number = non_negative(member(restored, "nextNumber")).value_or(1);
  auto current_next = non_negative(member(current, "nextNumber"));
  // With 3 in the copy and 4 in the current document the result is 4.
  restored["nextNumber"] =
      current_next ? std::max(next_number, *current_next) : saturating_add(next_number, kNumberGap);
}

// Every revision a client may have read is stale afterwards.
void raise_revisions(Json& restored, std::uint64_t now_ms) {
  std::uint64_t document = non_negative(member(restored, "revision")).value_or(0);
  // A copy at revision 2 restored at 1'700'000'000'000 ms gets that time as its revision; with a
  // clock that is behind, the old value plus one still moves forward. When there is no current
  // document, merge_counters is skipped and this is the only raise.
  document = std::max(document + 1, now_ms);
  restored["revision"] = document;
  for (const char* name : {"issues", "comments", "projects", "labels"}) {
    Json& records = restored[name];
    if (!records.is_array()) continue;
    for (Json& record : records) {
      std::uint64_t revision = non_negative(member(record, "revision")).value_or(0);
      record["revision"] = std::max(revision + 1, document);
    }
  }
}

struct Candidate {
  std::string name;
  std::pair<std::int64_t, std::int64_t> modified;  // seconds, nanoseconds
};

// A folder that cannot be opened gives an empty list, and a failed step ends the scan with what
// was found so far, so errors make pruning delete less, never more.
std::vector<Candidate> recovered_copies(const std::filesystem::path& folder, std::string_view just_written) {
  std::vector<Candidate> candidates;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return candidates;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name) || name == just_written || !name.starts_with(kRecoveredPrefix) ||
        !name.ends_with(kRecoveredSuffix)) {
      continue;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    candidates.push_back({std::move(name), {info.st_mtim.tv_sec, info.st_mtim.tv_nsec}});
  }
  return candidates;
}

}  // namespace

// The writer lock is held until return, so no other holder of it can change the files between the
// reads and the final write. The previous copy is decoded and checked first, so a bad one fails
// before anything is written.
Result<Json> TicketStore::restore_previous() const {
  auto lock =
      VZ_TRY(disk::take_lock(folder_, disk::kWriterLock, {options_.lock_timeout, options_.lock_retry}, clock()));

  auto previous_bytes = VZ_TRY(disk::read_file(folder_, "workspace.previous.json"));
  if (!previous_bytes) return std::unexpected(Error::NotFound);
  auto previous_value = VZ_TRY(schema::decode(*previous_bytes, kFileLimit));
  auto checked_previous = VZ_TRY(Workspace::from_value(std::move(previous_value)));
  Json restored = std::move(checked_previous).take();

  const std::int64_t now_ms = now_unix_ms();
  Json receipts = member(restored, "receipts").is_array() ? member(restored, "receipts") : Json::array();

  auto current_bytes = VZ_TRY(disk::read_file(folder_, "workspace.json"));
  std::string recovered_name;
  if (current_bytes) {
    // A damaged current document does not block a restore: it counts as
    // having no counters.
    Json current = schema::decode(*current_bytes, kFileLimit).value_or(Json());
    VZ_TRY(check_current(current));
    recovered_name = std::string(kRecoveredPrefix) + workspace::uuid() + std::string(kRecoveredSuffix);
    // Stores the raw bytes, so a document that does not parse is kept too, and does so before
    // workspace.json is replaced.
    VZ_TRY(disk::write_file(folder_, *current_bytes, recovered_name));
    merge_counters(restored, current);
    merge_receipts(receipts, current);
  }

  // A negative time becomes 0; cast as it is, it would turn into a huge revision.
  raise_revisions(restored, static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
  // Runs after the merge, so receipts taken from the current document are marked as well.
  for (Json& receipt : receipts) {
    if (receipt.is_object()) receipt["invalidated"] = true;
  }
  restored["receipts"] = std::move(receipts);
  if (Json& connections = restored["connections"]; connections.is_array()) {
    for (Json& connection : connections) {
      if (connection.is_object()) connection["revokedAt"] = now_text();
    }
  }

  auto checked = VZ_TRY(Workspace::from_value(std::move(restored)));
  auto text = VZ_TRY(encode(checked.value()));
  // Does not go through store_workspace, so workspace.previous.json keeps its bytes. The board
  // cache needs no update because it finds boards by the file's bytes.
  VZ_TRY(disk::write_file(folder_, text, "workspace.json"));
  // The name is empty when no current document was set aside.
  if (!recovered_name.empty()) prune_recovered_copies(folder_, recovered_name);
  return std::move(checked).take();
}

void TicketStore::prune_recovered_copies(const std::filesystem::path& folder, std::string_view just_written) {
  std::vector<Candidate> candidates = recovered_copies(folder, just_written);
  // Newest first, equal times by name in descending byte order. An entry
  // whose time cannot be read was skipped as uninspectable.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  // The just-written copy is not in the list, so up to five are kept in all. With six older ones,
  // indexes 4 and 5, the two oldest, are removed.
  for (std::size_t i = kRecoveredKept; i < candidates.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove(folder / candidates[i].name, ignored);
  }
}

}  // namespace vz::tickets
