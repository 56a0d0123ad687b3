/*
 * Keeps one yes-or-no choice as a small JSON document, and sorts the stored row into absent,
 * usable, newer or damaged before acting on it. A load answers under the read lock unless the row
 * is damaged; then it moves to the writer, classifies again and sets the row aside. A save
 * classifies on the writer, refuses to replace a newer document and overwrites the rest. Both hold
 * the recovery notice only once their transaction has committed.
 */
#include "persistence/agents/agent_resume_preferences.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_documents.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

namespace codec = core::codec;
using agent_resume_preferences::kKey;
using agent_resume_preferences::kMaxDocumentBytes;

struct ResumeDocument {
  std::uint16_t schema_version = 1;
  bool always_resume = false;
};

constexpr auto kResumeDocument = codec::record<ResumeDocument>(
    "agent_resume_preferences::Document", codec::field("schemaVersion", &ResumeDocument::schema_version),
    codec::field("alwaysResume", &ResumeDocument::always_resume));

constexpr std::string_view kResumeQuarantineReason = "invalid_agent_resume_preferences";

enum class StoredKind : std::uint8_t { Absent, Usable, Newer, Damaged };

struct StoredPreference {
  StoredKind kind = StoredKind::Absent;
  bool always_resume = false;
};

// Only sorts the row and leaves any repair to the caller, so it can run under the read lock as
// well as inside a write transaction.
DbResult<StoredPreference> classify(Connection& connection) {
  const std::optional<agent_documents::CappedDocument> row =
      VZ_TRY(agent_documents::read_capped(connection, kKey, kMaxDocumentBytes));
  if (!row) return StoredPreference{};
  if (row->version > 1) return StoredPreference{StoredKind::Newer};
  if (row->version != 1 || !row->text) return StoredPreference{StoredKind::Damaged};
  // Asked before the strict parse, because a newer document may have members this record rejects;
  // it would then count as damaged and be set aside.
  if (agent_documents::written_by_newer_build(*row->text, kMaxDocumentBytes, 1)) {
    return StoredPreference{StoredKind::Newer};
  }
  auto parsed = core::parse_json(*row->text, {.max_bytes = kMaxDocumentBytes});
  if (!parsed) return StoredPreference{StoredKind::Damaged};
  auto document = kResumeDocument.read(*parsed, "$");
  if (!document || document->schema_version != 1) return StoredPreference{StoredKind::Damaged};
  return StoredPreference{StoredKind::Usable, document->always_resume};
}

// Absent and damaged both read as off and changeable, and newer reads as off and read-only.
AgentResumePreferences preferences_of(const StoredPreference& stored) {
  return AgentResumePreferences{stored.kind == StoredKind::Usable && stored.always_resume,
                                stored.kind == StoredKind::Newer};
}

}  // namespace

DbResult<AgentResumePreferences> load_agent_resume_preferences(const Database& database) {
  {
    auto reader = VZ_TRY(database.read_lock());
    const StoredPreference stored = VZ_TRY(classify(*reader));
    if (stored.kind != StoredKind::Damaged) return preferences_of(stored);
  }
  auto writer = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  // The read lock was released before the writer was taken, so another caller may have repaired or
  // saved the document in between. In that case its result is returned and nothing is set aside.
  StoredPreference stored = VZ_TRY(classify(*writer));
  const bool damaged = stored.kind == StoredKind::Damaged;
  if (damaged) {
    VZ_TRY(agent_documents::set_aside(*writer, kKey, kResumeQuarantineReason));
    stored = StoredPreference{};
  }
  VZ_TRY(transaction.commit());
  // Held after the commit, so a repair that failed to commit is not announced as done.
  if (damaged) database.held_notices().hold(agent_resume_preferences::kRecoveredNotice);
  return preferences_of(stored);
}

DbResult<void> save_agent_resume_always(const Database& database, bool always_resume) {
  auto writer = VZ_TRY(database.lock());
  auto transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  const StoredPreference stored = VZ_TRY(classify(*writer));
  if (stored.kind == StoredKind::Newer) return std::unexpected(AppError::unsupported_schema());
  const bool damaged = stored.kind == StoredKind::Damaged;
  // The damaged text is set aside before the upsert, which would otherwise overwrite it.
  if (damaged) VZ_TRY(agent_documents::set_aside(*writer, kKey, kResumeQuarantineReason));
  const std::string text = core::write_json(kResumeDocument.write(ResumeDocument{1, always_resume}));
  VZ_TRY(upsert_document(*writer, kKey, 1, text));
  VZ_TRY(transaction.commit());
  if (damaged) database.held_notices().hold(agent_resume_preferences::kRecoveredNotice);
  return {};
}

boost::asio::awaitable<DbResult<AgentResumePreferences>> load_agent_resume_preferences(PersistenceService service) {
  auto pending = service.run([](const Database& database) { return load_agent_resume_preferences(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_agent_resume_always(PersistenceService service, bool always_resume) {
  auto pending = service.run(
      [always_resume](const Database& database) { return save_agent_resume_always(database, always_resume); });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
