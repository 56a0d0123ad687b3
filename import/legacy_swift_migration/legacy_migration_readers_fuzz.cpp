// libFuzzer target for the Mac app migration's readers (cmake --preset fuzz;
// scripts/fuzz runs it): the input is read as the migration journal, as the
// staged scratchpad note, as one profile document with the shared field
// readers over its rows, as a path or workspace reference, and as a name
// of the migration's vocabulary. Besides not crashing, the promises checked
// are: a journal or note that is read writes back to text that reads as the
// same; a document gives at most 4,096 rows; a text field read is trimmed,
// within its bound and free of control characters; a path is made an
// absolute canonical text; a name read is that name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/migration_journal.hpp"
#include "import/legacy_swift_migration/migration_scratchpad.hpp"
#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace core = vz::core;
namespace migration = vz::import::legacy_swift_migration;
namespace profile = vz::import::legacy_swift_migration::profile;

namespace {

const std::optional<std::filesystem::path> kHome = std::filesystem::path("/home/ada");

void read_journal(std::string_view text) {
  (void)migration::written_by_newer_build(text);
  auto journal = migration::read_journal(text);
  if (!journal) return;
  auto again = migration::read_journal(migration::write_journal(*journal));
  fuzz_check(again.has_value() && *again == *journal);
  (void)journal->finish_state();
}

void read_note(std::string_view text) {
  auto note = migration::read_staged_note(text);
  if (!note) return;
  fuzz_check(!note->text.empty());
  auto again = migration::read_staged_note(core::write_json(migration::to_json(*note)));
  fuzz_check(again.has_value() && again->text == note->text && again->runs == note->runs);
}

void read_path(std::string_view text) {
  const auto canonical = profile::normalize_swift_path(text, kHome);
  if (!canonical) return;
  fuzz_check(canonical->starts_with('/') && !canonical->ends_with('/') && core::is_valid_utf8(*canonical));
  fuzz_check(canonical->find("//") == std::string::npos && !core::has_control(*canonical));
  for (std::string_view dots : {"/./", "/../"}) fuzz_check((*canonical + "/").find(dots) == std::string::npos);
}

void read_rows(std::string_view bytes) {
  auto rows = profile::array_rows(bytes);
  if (!rows) return;
  fuzz_check(rows->size() <= profile::kMaxProfileRows);
  const std::map<std::string, core::Uuid> workspaces = {
      {migration::workspace_key("/home/ada/code/app"), *core::Uuid::parse("e0000000-0000-4000-8000-000000000001")}};
  for (const core::Json& row : *rows) {
    for (std::string_view key : {"customName", "name", "path"}) {
      const auto text = profile::optional_text(row, key, 64);
      if (!text) continue;
      fuzz_check(!text->empty() && text->size() <= 64 && core::trim_white_space(*text) == *text);
      fuzz_check(!core::has_control(*text));
      if (key == "path") {
        read_path(*text);
        (void)profile::mapped_workspace_in(workspaces, *text, kHome);
      }
    }
    (void)profile::swift_timestamp(row, "addedAt");
  }
}

void read_names(std::string_view text) {
  if (const auto item = migration::item_named(text)) fuzz_check(migration::name(*item) == text);
  if (const auto status = migration::status_named(text)) fuzz_check(migration::name(*status) == text);
  if (const auto state = migration::state_named(text)) fuzz_check(migration::name(*state) == text);
  if (const auto reason = migration::reason_named(text)) fuzz_check(migration::name(*reason) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_journal(text);
  read_note(text);
  read_rows(text);
  read_path(text);
  read_names(text);
  return 0;
}
