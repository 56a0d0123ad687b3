#include "import/legacy_swift_migration/migration_scratchpad.hpp"

#include <sys/stat.h>

#include <array>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "libs/core/files/files.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

constexpr std::array<std::string_view, 5> kRunMembers{"location", "length", "bold", "italic", "underline"};

std::optional<FormattedRun> read_run(const core::Json& value) {
  if (value.is_array() && value.size() != kRunMembers.size()) return std::nullopt;
  core::JsonObjectReader reader(value, "$", "FormattedRun", kRunMembers);
  FormattedRun run{.location = reader.unsigned_integer("location"),
                   .length = reader.unsigned_integer("length"),
                   .bold = reader.boolean("bold"),
                   .italic = reader.boolean("italic"),
                   .underline = reader.boolean("underline")};
  if (!reader.finish(core::UnknownMembers::Refuse)) return std::nullopt;
  return run;
}

// Characters outside the Basic Multilingual Plane (four UTF-8 bytes) count
// two units, every other character one.
std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0u) == 0x80u) continue;
    units += byte >= 0xF0u ? 2 : 1;
  }
  return units;
}

bool runs_fit(const std::vector<FormattedRun>& runs, std::uint64_t length) {
  std::uint64_t end = 0;
  for (const FormattedRun& run : runs) {
    if (run.location < end || run.location > length) return false;
    if (run.length < 1 || run.length > length - run.location) return false;
    end = run.location + run.length;
  }
  return true;
}

std::optional<std::vector<FormattedRun>> read_runs(const core::Json* runs) {
  if (runs == nullptr || !runs->is_array()) return std::nullopt;
  std::vector<FormattedRun> read;
  for (const core::Json& element : *runs) {
    auto run = read_run(element);
    if (!run) return std::nullopt;
    read.push_back(*run);
  }
  return read;
}

}  // namespace

std::optional<StagedNote> read_staged_note(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxScratchpadBytes});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto version = parsed->find("schemaVersion");
  if (version == parsed->end() || !core::read_unsigned(*version, "$.schemaVersion", 2)) return std::nullopt;
  const auto text_member = parsed->find("text");
  if (text_member == parsed->end() || !text_member->is_string()) return std::nullopt;
  StagedNote note{.schema_version = 2, .text = text_member->get<std::string>(), .runs = {}};
  if (version->get<std::uint64_t>() == 2) {
    const auto runs_member = parsed->find("runs");
    auto runs = read_runs(runs_member == parsed->end() ? nullptr : &*runs_member);
    if (!runs) return std::nullopt;
    note.runs = std::move(*runs);
  }
  if (note.text.empty() || !runs_fit(note.runs, utf16_length(note.text))) return std::nullopt;
  return note;
}

core::Json to_json(const StagedNote& note) {
  core::Json runs = core::Json::array();
  for (const FormattedRun& run : note.runs) {
    runs.push_back(core::Json{{"location", run.location},
                              {"length", run.length},
                              {"bold", run.bold},
                              {"italic", run.italic},
                              {"underline", run.underline}});
  }
  return core::Json{{"schemaVersion", note.schema_version}, {"text", note.text}, {"runs", std::move(runs)}};
}

std::optional<StagedNote> LegacySwiftMigration::staged_scratchpad() const {
  if (!enabled_) return std::nullopt;
  const std::filesystem::path path = journal_directory() / kScratchpadFileName;
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(seen.st_size) > kMaxScratchpadBytes) return std::nullopt;
  auto bytes = core::read_bounded(path, kMaxScratchpadBytes);
  if (!bytes) return std::nullopt;
  return read_staged_note(*bytes);
}

}  // namespace vz::import::legacy_swift_migration
