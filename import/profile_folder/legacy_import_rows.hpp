#pragma once

// The planner's lower steps, each on its own so that tests and the benchmark
// reach it: the report builder of one source, the fingerprint of the four
// sources, the derivation of ids, and the reading of a source text into rows
// (byte bounds, then a pre-scan of the bytes, then the JSON parse).
//
// Pure functions and plain values; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/profile_folder/legacy_import_core.hpp"
#include "import/profile_folder/legacy_import_fields.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import {

// The tag that begins the fingerprint and every derived id.
inline constexpr std::string_view kLegacyIdDomainTag = "VelmoraZenth/legacy-swift-import/v1";

inline constexpr std::size_t kMaxLegacySourcesBytes = 134'217'728;  // 128 MiB, all present sources
inline constexpr std::size_t kMaxLegacySourceBytes = 16'777'216;    // agents, workspaces, routines
inline constexpr std::size_t kMaxLegacyChatsBytes = 67'108'864;     // the chats source
inline constexpr std::size_t kMaxLegacyRows = 4'096;
inline constexpr std::size_t kMaxLegacyNesting = 32;  // the outer array or object included
inline constexpr std::size_t kLegacyIdAttempts = 1'024;

// The four JSON sources, each absent or a text borrowed from the caller.
struct LegacyImportSources {
  std::optional<std::string_view> agents{};
  std::optional<std::string_view> workspaces{};
  std::optional<std::string_view> routines{};
  std::optional<std::string_view> chats{};
};

// 64 lower-case hex digits of SHA-256 over the tag and, per source in the
// order agents, workspaces, routines, chats, its length-framed name and
// text (8 zero bytes for an absent or empty text).
std::string legacy_import_fingerprint(const LegacyImportSources& sources);

// The account of one source while it is read.
class ReportBuilder {
 public:
  void set_state(LegacySourceOutcome state) { state_ = state; }
  void skip(LegacySkipReason reason) { ++reason_counts_[reason]; }

  std::uint64_t source_bytes = 0;
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_imported = 0;

  // Reasons in code order; "missing" when no state was set, "salvaged" when
  // loaded with skipped rows.
  LegacySourceReport finish() const;

 private:
  std::map<LegacySkipReason, std::uint64_t> reason_counts_;
  std::optional<LegacySourceOutcome> state_;
};

// The id for a row: `preferred` when it is free, else the first of 1,024
// SHA-256-derived candidates (version 5, RFC 4122 variant) that is free;
// the id chosen joins `taken`. All candidates taken: id-collision.
// `kind` is "workspace", "agent", "routine" or "chat"; `name` the place's
// path or the 16 bytes of the row's source id.
FieldResult<core::Uuid> allocate_id(std::string_view kind, std::string_view name,
                                    const std::optional<core::Uuid>& preferred, std::string_view fingerprint,
                                    std::set<core::Uuid>& taken);

// Checks the bytes of a row array without building values: the first byte
// after white space opens an array, strings are closed and free of control
// bytes, brackets match and nest at most 32 deep, at most 4,096 non-blank
// elements, nothing but white space after the array. Gives the element
// count or the reason the source is refused.
FieldResult<std::size_t> prescan_legacy_rows(std::string_view text);

enum class TooLargeTogether : std::uint8_t { No, Yes };

// A source text's rows: absent or empty is "missing"; over its bound (or
// the sources over theirs together), refused by the pre-scan, or a parse
// that disagrees with it is "rejected" with the reason skipped once;
// otherwise "loaded" with the array's elements.
std::vector<core::Json> load_rows(std::optional<std::string_view> text, std::size_t max_bytes,
                                  TooLargeTogether together, ReportBuilder& report);

// The rows of a workspaces.json in document form: {"schemaVersion": 1 or 2,
// "workspaces": [...]}, other keys ignored.
FieldResult<std::vector<core::Json>> legacy_workspace_document_rows(std::string_view text);

// The workspaces source: the document form when its first byte after white
// space is "{", otherwise the row array of load_rows.
std::vector<core::Json> load_workspace_rows(std::optional<std::string_view> text, TooLargeTogether together,
                                            ReportBuilder& report);

}  // namespace vz::import
