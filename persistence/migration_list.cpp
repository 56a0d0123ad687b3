// The migrations of the main database, as shipped. Each batch runs inside
// the runner's immediate transaction together with its record.
//
// Conventions repeated in the CHECKs: identifiers marked as UUID text are 36
// characters with hyphens at 9, 14, 19 and 24, 32 hex digits of either case;
// digests are 64 lower-case hex; a bound in characters is length() of the
// text, a bound in bytes is length() of the value cast to BLOB.
//
// The chat summary triggers project a thread's payload into
// `chat_thread_summaries` with INSERT OR IGNORE, so that a payload breaking a
// summary CHECK is still stored, just without a summary row. STRICT tables
// raise a datatype error that OR IGNORE does not cover, so the triggers also
// require the two numeric fields that could carry another JSON type
// (`createdAtUnixMs`, `tabOrder`) to be numbers; otherwise such a payload
// would fail the whole write instead of going without a summary.

#include "persistence/migrations.hpp"

#include <array>

namespace vz::persistence::migrations {

namespace {

// The base tables. Nothing here checks that document_json is valid JSON, so SQL that looks inside
// it has to test json_valid first, as the deletion of routine waits does. A document's version
// must be above 0, but quarantined_documents takes any integer, so a row can be set aside whatever
// version it claims. Its source_key is not unique either: one key can be quarantined several
// times, and AUTOINCREMENT never hands out a used id again. canonical_root is UNIQUE, so a folder
// has one workspace row. Both indexes end in id to give rows with equal times a fixed order.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE documents (
  key TEXT PRIMARY KEY NOT NULL,
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  document_json TEXT NOT NULL,
  updated_at_unix_ms INTEGER NOT NULL
) STRICT;

CREATE TABLE quarantined_documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_key TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  document_json TEXT NOT NULL,
  reason_code TEXT NOT NULL,
  quarantined_at_unix_ms INTEGER NOT NULL
) STRICT;

CREATE TABLE agents (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
  engine_json TEXT NOT NULL,
  purpose TEXT NOT NULL CHECK (length(purpose) <= 4000),
  created_at_unix_ms INTEGER NOT NULL
) STRICT;

CREATE INDEX agents_created_at_idx ON agents (created_at_unix_ms, id);

CREATE TABLE workspaces (
  id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL CHECK (length(display_name) BETWEEN 1 AND 255),
  canonical_root TEXT NOT NULL UNIQUE,
  created_at_unix_ms INTEGER NOT NULL,
  last_opened_at_unix_ms INTEGER NOT NULL
) STRICT;

CREATE INDEX workspaces_recent_idx ON workspaces (last_opened_at_unix_ms DESC, id);
)sql";

// Threads are stored whole as a BLOB, so length(payload) counts bytes, and later triggers must
// cast it to TEXT before they use the JSON functions. The columns beside it repeat only what lists
// filter and sort by. A NULL profile_id is a thread without an agent; there is no foreign key to
// agents, and the triggers of migrations 3 and 4 keep that link instead. The metadata value is the
// text '1', not a number, because the STRICT column is TEXT. One index serves the list of all
// recent threads, the other the same list within one profile.
constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE chat_archive_metadata (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
) STRICT;

INSERT INTO chat_archive_metadata (key, value) VALUES ('schema_version', '1');

CREATE TABLE chat_threads (
  id TEXT PRIMARY KEY NOT NULL,
  profile_id TEXT,
  updated_at_unix_ms INTEGER NOT NULL,
  payload BLOB NOT NULL
) STRICT;

CREATE INDEX chat_threads_recent_idx ON chat_threads (updated_at_unix_ms DESC, id);
CREATE INDEX chat_threads_profile_idx ON chat_threads (profile_id, updated_at_unix_ms DESC, id);
)sql";

// Agents that exist already get NULL in both new columns, which is why each CHECK lets NULL
// through. The cast to BLOB makes the limit 524,288 bytes (512 KiB) and not characters: an é
// counts as 2. The lower bound of 2 is the length of {}. Each CHECK sees its own column only, so
// the schema does not demand that version and JSON are set together. The trigger deletes the
// threads of a deleted agent by exact id; threads with a NULL profile_id never match and stay. Its
// deletes fire the delete triggers of chat_threads in turn.
constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE agents ADD COLUMN profile_schema_version INTEGER
  CHECK (profile_schema_version IS NULL OR profile_schema_version > 0);
ALTER TABLE agents ADD COLUMN profile_json TEXT
  CHECK (profile_json IS NULL OR length(CAST(profile_json AS BLOB)) BETWEEN 2 AND 524288);

CREATE TRIGGER agents_cascade_chat_threads
AFTER DELETE ON agents
BEGIN
  DELETE FROM chat_threads WHERE profile_id = OLD.id;
END;
)sql";

// The pending deletion has no foreign key to agents, so its row outlives the agent it names. In
// the UUID check, 36 characters less the four hyphens must leave 32; a fifth hyphen would leave 31
// and be refused, and GLOB then rules out anything but hex digits and hyphens. The two triggers
// stand in for a foreign key: an agent must be stored before its threads, and a NULL profile_id
// passes. ABORT undoes the failing statement. The update trigger fires only when the statement
// sets profile_id, so a write of the payload alone skips the lookup.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE pending_agent_home_deletions (
  agent_id TEXT PRIMARY KEY NOT NULL CHECK (
    length(agent_id) = 36
    AND substr(agent_id, 9, 1) = '-' AND substr(agent_id, 14, 1) = '-'
    AND substr(agent_id, 19, 1) = '-' AND substr(agent_id, 24, 1) = '-'
    AND length(replace(agent_id, '-', '')) = 32
    AND agent_id NOT GLOB '*[^0-9A-Fa-f-]*'),
  requested_at_unix_ms INTEGER NOT NULL CHECK (requested_at_unix_ms >= 0)
) STRICT;

CREATE TRIGGER chat_threads_require_agent_insert
BEFORE INSERT ON chat_threads
WHEN NEW.profile_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM agents WHERE id = NEW.profile_id)
BEGIN
  SELECT RAISE(ABORT, 'owned chat profile missing');
END;

CREATE TRIGGER chat_threads_require_agent_update
BEFORE UPDATE OF profile_id ON chat_threads
WHEN NEW.profile_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM agents WHERE id = NEW.profile_id)
BEGIN
  SELECT RAISE(ABORT, 'owned chat profile missing');
END;
)sql";

// Ids may be written in either letter case, but the trigger lookups compare bytes, so agent_id
// must be spelled exactly as in agents. The update trigger names no column and therefore checks
// the agent on every update, unlike the one for chat threads. A next run before the creation time
// is refused: created at 1000, 999 fails and 1000 passes. The due index holds enabled routines
// only, so a query must itself ask for enabled = 1 to use it. The payload may have up to 655,360
// bytes (640 KiB). Deleting an agent deletes its routines through the last trigger.
constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE agent_routines (
  id TEXT PRIMARY KEY NOT NULL CHECK (
    length(id) = 36
    AND substr(id, 9, 1) = '-' AND substr(id, 14, 1) = '-'
    AND substr(id, 19, 1) = '-' AND substr(id, 24, 1) = '-'
    AND length(replace(id, '-', '')) = 32
    AND id NOT GLOB '*[^0-9A-Fa-f-]*'),
  agent_id TEXT NOT NULL CHECK (
    length(agent_id) = 36
    AND substr(agent_id, 9, 1) = '-' AND substr(agent_id, 14, 1) = '-'
    AND substr(agent_id, 19, 1) = '-' AND substr(agent_id, 24, 1) = '-'
    AND length(replace(agent_id, '-', '')) = 32
    AND agent_id NOT GLOB '*[^0-9A-Fa-f-]*'),
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  next_run_at_unix_ms INTEGER NOT NULL CHECK (next_run_at_unix_ms >= created_at_unix_ms),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  payload BLOB NOT NULL CHECK (typeof(payload) = 'blob' AND length(payload) BETWEEN 2 AND 655360)
) STRICT;

CREATE INDEX agent_routines_agent_created_idx ON agent_routines (agent_id, created_at_unix_ms, id);
CREATE INDEX agent_routines_due_idx ON agent_routines (next_run_at_unix_ms, agent_id, id) WHERE enabled = 1;

CREATE TRIGGER agent_routines_require_agent_insert
BEFORE INSERT ON agent_routines
WHEN NOT EXISTS (SELECT 1 FROM agents WHERE id = NEW.agent_id)
BEGIN
  SELECT RAISE(ABORT, 'routine agent missing');
END;

CREATE TRIGGER agent_routines_require_agent_update
BEFORE UPDATE ON agent_routines
WHEN NOT EXISTS (SELECT 1 FROM agents WHERE id = NEW.agent_id)
BEGIN
  SELECT RAISE(ABORT, 'routine agent missing');
END;

CREATE TRIGGER agents_cascade_routines
AFTER DELETE ON agents
BEGIN
  DELETE FROM agent_routines WHERE agent_id = OLD.id;
END;
)sql";

// The notification archive (schema 3) and notification preferences
// (schema 1) moved into `documents`; nothing changes in the schema.
constexpr std::string_view kMigration6 = "SELECT 1;";

// The index behind the primary key compares bytes and cannot serve a lookup with COLLATE NOCASE,
// which would then scan the table; this one can. NOCASE folds the ASCII letters only, which covers
// the hex digits of a UUID. The index is not UNIQUE, so two threads whose ids differ only in case
// can both be stored, and such a lookup may find more than one row.
constexpr std::string_view kMigration7 = R"sql(
CREATE INDEX chat_threads_id_nocase_idx ON chat_threads (id COLLATE NOCASE);
)sql";

// Lets each scheduled time of a routine run once: a second receipt with the same routine_id and
// scheduled_for_unix_ms breaks the UNIQUE pair. The partial unique index allows an agent one run
// in 'claimed' or 'started' across all its routines; while one is started, a claim for another
// routine fails, and it succeeds once the first becomes 'completed' or 'failed' and so leaves the
// index. Only a failed run may lack a thread, and as NULLs do not collide in a UNIQUE column, many
// such rows fit. Receipts are not tied to agent_routines, so they outlive a deleted routine and go
// with the agent.
constexpr std::string_view kMigration8 = R"sql(
CREATE TABLE routine_run_receipts (
  request_id TEXT PRIMARY KEY NOT NULL CHECK (
    length(request_id) = 36
    AND substr(request_id, 9, 1) = '-' AND substr(request_id, 14, 1) = '-'
    AND substr(request_id, 19, 1) = '-' AND substr(request_id, 24, 1) = '-'
    AND length(replace(request_id, '-', '')) = 32
    AND request_id NOT GLOB '*[^0-9A-Fa-f-]*'),
  agent_id TEXT NOT NULL,
  routine_id TEXT NOT NULL,
  scheduled_for_unix_ms INTEGER NOT NULL CHECK (scheduled_for_unix_ms >= 0),
  thread_id TEXT,
  state TEXT NOT NULL CHECK (state IN ('claimed', 'started', 'completed', 'failed')),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  settled_at_unix_ms INTEGER CHECK (settled_at_unix_ms IS NULL OR settled_at_unix_ms >= created_at_unix_ms),
  CHECK (state = 'failed' OR thread_id IS NOT NULL),
  UNIQUE (routine_id, scheduled_for_unix_ms),
  UNIQUE (thread_id)
) STRICT;

CREATE INDEX routine_run_receipts_agent_state_idx
  ON routine_run_receipts (agent_id, state, created_at_unix_ms, request_id);
CREATE UNIQUE INDEX routine_run_receipts_one_active_agent_idx
  ON routine_run_receipts (agent_id) WHERE state IN ('claimed', 'started');

CREATE TRIGGER agents_cascade_routine_run_receipts
AFTER DELETE ON agents
BEGIN
  DELETE FROM routine_run_receipts WHERE agent_id = OLD.id;
END;
)sql";

// One row per tool call, keyed by its idempotency key, so a repeated call meets the first row
// instead of adding another. The last CHECK ties the state to the other columns: pending has no
// result, error or settling time, succeeded has a result and a time, failed has an error code and
// a time. Settling must therefore set all of them in one UPDATE; changing the state alone to
// 'succeeded' fails. Digests and revisions take lower-case hex only. The tool names are a closed
// list here, and 'schedule' is refused until migration 24 rebuilds the table.
constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE agent_tool_receipts (
  idempotency_key TEXT PRIMARY KEY NOT NULL CHECK (
    length(idempotency_key) = 36
    AND substr(idempotency_key, 9, 1) = '-' AND substr(idempotency_key, 14, 1) = '-'
    AND substr(idempotency_key, 19, 1) = '-' AND substr(idempotency_key, 24, 1) = '-'
    AND length(replace(idempotency_key, '-', '')) = 32
    AND idempotency_key NOT GLOB '*[^0-9A-Fa-f-]*'),
  profile_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  tool_name TEXT NOT NULL CHECK (tool_name IN ('memory_add', 'memory_update', 'memory_forget', 'skill_used')),
  input_digest TEXT NOT NULL CHECK (length(input_digest) = 64 AND input_digest NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('pending', 'succeeded', 'failed')),
  target_kind TEXT CHECK (target_kind IS NULL OR target_kind IN ('memory', 'user', 'skill')),
  target_id TEXT CHECK (target_id IS NULL OR length(CAST(target_id AS BLOB)) BETWEEN 1 AND 256),
  pre_revision TEXT CHECK (
    pre_revision IS NULL OR (length(pre_revision) = 64 AND pre_revision NOT GLOB '*[^0-9a-f]*')),
  post_revision TEXT CHECK (
    post_revision IS NULL OR (length(post_revision) = 64 AND post_revision NOT GLOB '*[^0-9a-f]*')),
  plan_marker TEXT CHECK (plan_marker IS NULL OR length(CAST(plan_marker AS BLOB)) BETWEEN 1 AND 256),
  result_json TEXT CHECK (result_json IS NULL OR length(CAST(result_json AS BLOB)) BETWEEN 2 AND 24000),
  error_code TEXT CHECK (error_code IS NULL OR length(CAST(error_code AS BLOB)) BETWEEN 1 AND 64),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  settled_at_unix_ms INTEGER CHECK (settled_at_unix_ms IS NULL OR settled_at_unix_ms >= created_at_unix_ms),
  CHECK (
    (state = 'pending' AND result_json IS NULL AND error_code IS NULL AND settled_at_unix_ms IS NULL)
    OR (state = 'succeeded' AND result_json IS NOT NULL AND settled_at_unix_ms IS NOT NULL AND error_code IS NULL)
    OR (state = 'failed' AND error_code IS NOT NULL AND settled_at_unix_ms IS NOT NULL AND result_json IS NULL))
) STRICT;

CREATE INDEX agent_tool_receipts_profile_state_idx
  ON agent_tool_receipts (profile_id, state, created_at_unix_ms, idempotency_key);

CREATE TRIGGER agents_cascade_agent_tool_receipts
AFTER DELETE ON agents
BEGIN
  DELETE FROM agent_tool_receipts WHERE profile_id = OLD.id;
END;
)sql";

// The CHECK singleton = 1 on a primary key limits the ledger to one row, whose snapshot is at most
// 1,048,576 bytes (1 MiB). No row is inserted here, so readers must expect an empty table at
// first. A send receipt is unique three ways, by idempotency key, delivery key and message, so one
// message cannot get two receipts. A message has at most one wake intent. Deleting an agent
// removes the wakes addressed to it and the receipts where it is sender or recipient; no trigger
// here touches the ledger's snapshot.
constexpr std::string_view kMigration10 = R"sql(
CREATE TABLE agent_message_ledger (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  revision INTEGER NOT NULL CHECK (revision > 0),
  snapshot BLOB NOT NULL CHECK (typeof(snapshot) = 'blob' AND length(snapshot) BETWEEN 2 AND 1048576),
  updated_at_unix_ms INTEGER NOT NULL CHECK (updated_at_unix_ms >= 0)
) STRICT;

CREATE TABLE agent_message_send_receipts (
  idempotency_key TEXT PRIMARY KEY NOT NULL,
  sender_profile_id TEXT NOT NULL,
  sender_thread_id TEXT NOT NULL,
  recipient_profile_id TEXT NOT NULL,
  input_digest TEXT NOT NULL CHECK (length(input_digest) = 64 AND input_digest NOT GLOB '*[^0-9a-f]*'),
  delivery_key TEXT NOT NULL UNIQUE,
  message_id TEXT NOT NULL UNIQUE,
  disposition TEXT NOT NULL CHECK (disposition IN ('wake_requested', 'queued')),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0)
) STRICT;

CREATE INDEX agent_message_receipts_sender_idx
  ON agent_message_send_receipts (sender_profile_id, sender_thread_id, created_at_unix_ms, idempotency_key);

CREATE TABLE agent_message_wake_intents (
  message_id TEXT PRIMARY KEY NOT NULL,
  recipient_profile_id TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  CHECK (message_id <> recipient_profile_id)
) STRICT;

CREATE INDEX agent_message_wake_recipient_idx
  ON agent_message_wake_intents (recipient_profile_id, created_at_unix_ms, message_id);

CREATE TRIGGER agents_cascade_agent_message_wakes
AFTER DELETE ON agents
BEGIN
  DELETE FROM agent_message_wake_intents WHERE recipient_profile_id = OLD.id;
END;

CREATE TRIGGER agents_cascade_agent_message_receipts
AFTER DELETE ON agents
BEGIN
  DELETE FROM agent_message_send_receipts
  WHERE sender_profile_id = OLD.id OR recipient_profile_id = OLD.id;
END;
)sql";

// The key joins profile, thread and transcript revision, so the same state of a transcript gets
// one receipt, while a new revision of the thread can have its own. Only 'pending' goes without a
// settling time, so settling has to write state and time in the same UPDATE. An error code
// belonging to another state is refused: 'blocked' with 'provider_failed' matches no branch, nor
// does 'succeeded' with any code. A new outcome therefore needs changes to the state list, the
// code list and the branches, which in SQLite means rebuilding the table. Receipts go with their
// agent.
constexpr std::string_view kMigration11 = R"sql(
CREATE TABLE agent_reflection_receipts (
  profile_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  transcript_revision TEXT NOT NULL CHECK (
    length(transcript_revision) = 64 AND transcript_revision NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('pending', 'succeeded', 'blocked', 'failed', 'cancelled', 'stale')),
  error_code TEXT CHECK (error_code IS NULL OR error_code IN (
    'provider_tool_transport_unavailable', 'provider_failed', 'cancelled', 'stale_authority')),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  settled_at_unix_ms INTEGER CHECK (settled_at_unix_ms IS NULL OR settled_at_unix_ms >= created_at_unix_ms),
  PRIMARY KEY (profile_id, thread_id, transcript_revision),
  CHECK (
    (state = 'pending' AND error_code IS NULL AND settled_at_unix_ms IS NULL)
    OR (state = 'succeeded' AND error_code IS NULL AND settled_at_unix_ms IS NOT NULL)
    OR (state = 'blocked' AND error_code = 'provider_tool_transport_unavailable'
        AND settled_at_unix_ms IS NOT NULL)
    OR (state = 'failed' AND error_code = 'provider_failed' AND settled_at_unix_ms IS NOT NULL)
    OR (state = 'cancelled' AND error_code = 'cancelled' AND settled_at_unix_ms IS NOT NULL)
    OR (state = 'stale' AND error_code = 'stale_authority' AND settled_at_unix_ms IS NOT NULL))
) STRICT;

CREATE INDEX agent_reflection_receipts_state_idx
  ON agent_reflection_receipts (state, created_at_unix_ms, profile_id, thread_id);

CREATE TRIGGER agents_cascade_agent_reflection_receipts
AFTER DELETE ON agents
BEGIN
  DELETE FROM agent_reflection_receipts WHERE profile_id = OLD.id;
END;
)sql";

// The fingerprint is the primary key, so the same import cannot be recorded twice. Its receipt
// must be inserted before the labels and chats that refer to it, and deleting it removes them. A
// chat row also goes with its agent, but when its routine is deleted it stays and routine_id
// becomes NULL. These are real foreign keys, so both the checks and the ON DELETE actions need
// foreign key enforcement switched on for the connection. requires_reenrollment admits only 1, so
// clearing the flag is no option: the label row has to be deleted. The report is limited to 1 MiB.
constexpr std::string_view kMigration12 = R"sql(
CREATE TABLE legacy_import_receipts (
  fingerprint TEXT PRIMARY KEY NOT NULL CHECK (length(fingerprint) = 64 AND fingerprint NOT GLOB '*[^0-9a-f]*'),
  report_version INTEGER NOT NULL CHECK (report_version > 0),
  report_json TEXT NOT NULL CHECK (length(CAST(report_json AS BLOB)) BETWEEN 2 AND 1048576),
  applied_at_unix_ms INTEGER NOT NULL CHECK (applied_at_unix_ms >= 0)
) STRICT;

CREATE TABLE legacy_import_place_labels (
  import_id TEXT PRIMARY KEY NOT NULL,
  receipt_fingerprint TEXT NOT NULL REFERENCES legacy_import_receipts (fingerprint) ON DELETE CASCADE,
  display_name TEXT NOT NULL CHECK (length(display_name) BETWEEN 1 AND 1024),
  requires_reenrollment INTEGER NOT NULL CHECK (requires_reenrollment = 1)
) STRICT;

CREATE INDEX legacy_import_place_receipt_idx ON legacy_import_place_labels (receipt_fingerprint, import_id);

CREATE TABLE legacy_import_chat_metadata (
  id TEXT PRIMARY KEY NOT NULL,
  receipt_fingerprint TEXT NOT NULL REFERENCES legacy_import_receipts (fingerprint) ON DELETE CASCADE,
  profile_id TEXT REFERENCES agents (id) ON DELETE CASCADE,
  routine_id TEXT REFERENCES agent_routines (id) ON DELETE SET NULL,
  title TEXT NOT NULL CHECK (length(CAST(title AS BLOB)) BETWEEN 1 AND 4096),
  provider TEXT NOT NULL CHECK (length(provider) BETWEEN 1 AND 32),
  mode TEXT NOT NULL CHECK (mode IN ('accept_edits', 'full_access', 'read_only')),
  source_status TEXT NOT NULL CHECK (source_status IN ('idle', 'running', 'waiting', 'error')),
  planned INTEGER NOT NULL CHECK (planned IN (0, 1)),
  source_item_count INTEGER NOT NULL CHECK (source_item_count BETWEEN 0 AND 10000),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  updated_at_unix_ms INTEGER NOT NULL CHECK (updated_at_unix_ms >= created_at_unix_ms)
) STRICT;

CREATE INDEX legacy_import_chat_recent_idx ON legacy_import_chat_metadata (updated_at_unix_ms DESC, id);
CREATE INDEX legacy_import_chat_receipt_idx ON legacy_import_chat_metadata (receipt_fingerprint, id);
)sql";

// A run collects messages to wake one recipient. The state fixes the times: 'claimed' has neither,
// 'launching' and 'ambiguous' have the handoff time, 'started' has both, so state and time must
// change in one UPDATE. The partial unique index allows a recipient one run in the first, second
// or started state; an 'ambiguous' run is not counted and does not block a new one. Ordinals run
// from 0 to 4 and are unique within a claim, so a run holds at most five messages. A message
// belongs to one run at a time, and deleting the run frees it.
constexpr std::string_view kMigration13 = R"sql(
CREATE TABLE agent_message_wake_runs (
  claim_id TEXT PRIMARY KEY NOT NULL,
  owner_instance_id TEXT NOT NULL,
  recipient_profile_id TEXT NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
  thread_id TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL CHECK (state IN ('claimed', 'launching', 'started', 'ambiguous')),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  lease_expires_at_unix_ms INTEGER NOT NULL CHECK (lease_expires_at_unix_ms > created_at_unix_ms),
  handoff_started_at_unix_ms INTEGER CHECK (
    handoff_started_at_unix_ms IS NULL OR handoff_started_at_unix_ms >= created_at_unix_ms),
  started_at_unix_ms INTEGER CHECK (started_at_unix_ms IS NULL OR started_at_unix_ms >= created_at_unix_ms),
  CHECK (
    (state = 'claimed' AND handoff_started_at_unix_ms IS NULL AND started_at_unix_ms IS NULL)
    OR (state IN ('launching', 'ambiguous') AND handoff_started_at_unix_ms IS NOT NULL
        AND started_at_unix_ms IS NULL)
    OR (state = 'started' AND handoff_started_at_unix_ms IS NOT NULL AND started_at_unix_ms IS NOT NULL))
) STRICT;

CREATE TABLE agent_message_wake_run_items (
  claim_id TEXT NOT NULL REFERENCES agent_message_wake_runs (claim_id) ON DELETE CASCADE,
  message_id TEXT PRIMARY KEY NOT NULL,
  ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 0 AND 4)
) STRICT;

CREATE UNIQUE INDEX agent_message_wake_run_item_order_idx ON agent_message_wake_run_items (claim_id, ordinal);
CREATE INDEX agent_message_wake_run_state_idx ON agent_message_wake_runs (state, created_at_unix_ms, claim_id);
CREATE UNIQUE INDEX agent_message_wake_active_recipient_idx
  ON agent_message_wake_runs (recipient_profile_id) WHERE state IN ('claimed', 'launching', 'started');
)sql";

// First form of the summaries: no tab order, workspace or pin, and only the
// two engines that had chats then.
constexpr std::string_view kMigration14 = R"sql(
CREATE TABLE chat_thread_summaries (
  thread_id TEXT PRIMARY KEY NOT NULL REFERENCES chat_threads (id) ON DELETE CASCADE,
  profile_id TEXT,
  place_count INTEGER NOT NULL CHECK (place_count BETWEEN 0 AND 64),
  routine_id TEXT,
  title TEXT NOT NULL CHECK (length(CAST(title AS BLOB)) BETWEEN 1 AND 4096),
  provider TEXT NOT NULL CHECK (provider IN ('claude-code', 'codex')),
  status TEXT NOT NULL CHECK (status IN ('idle', 'running', 'waiting', 'error')),
  has_content INTEGER NOT NULL CHECK (has_content IN (0, 1)),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  updated_at_unix_ms INTEGER NOT NULL CHECK (updated_at_unix_ms >= created_at_unix_ms)
) STRICT;

CREATE INDEX chat_thread_summaries_recent_idx ON chat_thread_summaries (updated_at_unix_ms DESC, thread_id);
CREATE INDEX chat_thread_summaries_profile_recent_idx
  ON chat_thread_summaries (profile_id, updated_at_unix_ms DESC, thread_id);

CREATE TABLE chat_archive_totals (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  thread_count INTEGER NOT NULL CHECK (thread_count >= 0),
  payload_bytes INTEGER NOT NULL CHECK (payload_bytes >= 0)
) STRICT;

INSERT INTO chat_archive_totals (singleton, thread_count, payload_bytes)
SELECT 1, count(*), COALESCE(sum(length(payload)), 0) FROM chat_threads;

INSERT INTO chat_archive_metadata (key, value) VALUES ('summary_projection_version', '0');

CREATE TRIGGER chat_threads_summary_after_insert
AFTER INSERT ON chat_threads
BEGIN
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET thread_count = thread_count + 1,
      payload_bytes = payload_bytes + length(NEW.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER chat_threads_summary_after_update
AFTER UPDATE OF profile_id, updated_at_unix_ms, payload ON chat_threads
BEGIN
  DELETE FROM chat_thread_summaries WHERE thread_id = OLD.id;
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET payload_bytes = payload_bytes + length(NEW.payload) - length(OLD.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER chat_threads_summary_after_delete
AFTER DELETE ON chat_threads
BEGIN
  DELETE FROM chat_thread_summaries WHERE thread_id = OLD.id;
  UPDATE chat_archive_totals
  SET thread_count = thread_count - 1,
      payload_bytes = payload_bytes - length(OLD.payload)
  WHERE singleton = 1;
END;
)sql";

// SQLite cannot alter a trigger, so the two that name the summary columns are dropped and created
// again; the delete trigger names none and stays. Rows already there keep a NULL tab_order until
// their thread is next written. A missing tabOrder has no JSON type, which COALESCE turns into
// 'null' and lets through, while the text "3" is left without a summary. CASE keeps json_type away
// from malformed JSON, where it would raise an error. An update deletes the old summary first, so
// none goes stale. Totals change either way: 100 bytes replaced by 130 add 30.
constexpr std::string_view kMigration15 = R"sql(
ALTER TABLE chat_thread_summaries ADD COLUMN tab_order REAL;

DROP TRIGGER chat_threads_summary_after_insert;
DROP TRIGGER chat_threads_summary_after_update;

CREATE TRIGGER chat_threads_summary_after_insert
AFTER INSERT ON chat_threads
BEGIN
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    tab_order, created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.tabOrder'),
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
      AND COALESCE(json_type(CAST(NEW.payload AS TEXT), '$.tabOrder'), 'null') IN ('null', 'integer', 'real')
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET thread_count = thread_count + 1,
      payload_bytes = payload_bytes + length(NEW.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER chat_threads_summary_after_update
AFTER UPDATE OF profile_id, updated_at_unix_ms, payload ON chat_threads
BEGIN
  DELETE FROM chat_thread_summaries WHERE thread_id = OLD.id;
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    tab_order, created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.tabOrder'),
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
      AND COALESCE(json_type(CAST(NEW.payload AS TEXT), '$.tabOrder'), 'null') IN ('null', 'integer', 'real')
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET payload_bytes = payload_bytes + length(NEW.payload) - length(OLD.payload)
  WHERE singleton = 1;
END;
)sql";

// Final form of the summaries: all five chat engines, the workspace and the
// pin. Rows are carried over only where the thread's payload is valid JSON.
constexpr std::string_view kMigration16 = R"sql(
DROP TRIGGER chat_threads_summary_after_insert;
DROP TRIGGER chat_threads_summary_after_update;
DROP TRIGGER chat_threads_summary_after_delete;

CREATE TABLE chat_thread_summaries_v16 (
  thread_id TEXT PRIMARY KEY NOT NULL REFERENCES chat_threads (id) ON DELETE CASCADE,
  profile_id TEXT,
  place_count INTEGER NOT NULL CHECK (place_count BETWEEN 0 AND 64),
  routine_id TEXT,
  title TEXT NOT NULL CHECK (length(CAST(title AS BLOB)) BETWEEN 1 AND 4096),
  provider TEXT NOT NULL CHECK (provider IN ('claude-code', 'codex', 'cursor', 'grok', 'open-code')),
  status TEXT NOT NULL CHECK (status IN ('idle', 'running', 'waiting', 'error')),
  has_content INTEGER NOT NULL CHECK (has_content IN (0, 1)),
  tab_order REAL,
  workspace_id TEXT NULL,
  pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1)),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  updated_at_unix_ms INTEGER NOT NULL CHECK (updated_at_unix_ms >= created_at_unix_ms)
) STRICT;

INSERT INTO chat_thread_summaries_v16 (
  thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
  tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms)
SELECT
  s.thread_id, s.profile_id, s.place_count, s.routine_id, s.title, s.provider, s.status, s.has_content,
  s.tab_order,
  json_extract(CAST(t.payload AS TEXT), '$.workspaceId'),
  CASE WHEN json_extract(CAST(t.payload AS TEXT), '$.pinned') = 1 THEN 1 ELSE 0 END,
  s.created_at_unix_ms, s.updated_at_unix_ms
FROM chat_thread_summaries AS s
JOIN chat_threads AS t ON t.id = s.thread_id
WHERE json_valid(CAST(t.payload AS TEXT));

DROP TABLE chat_thread_summaries;
ALTER TABLE chat_thread_summaries_v16 RENAME TO chat_thread_summaries;

CREATE INDEX chat_thread_summaries_recent_idx ON chat_thread_summaries (updated_at_unix_ms DESC, thread_id);
CREATE INDEX chat_thread_summaries_profile_recent_idx
  ON chat_thread_summaries (profile_id, updated_at_unix_ms DESC, thread_id);
CREATE INDEX chat_thread_summaries_workspace_recent_idx
  ON chat_thread_summaries (workspace_id, updated_at_unix_ms DESC, thread_id);

CREATE TRIGGER chat_threads_summary_after_insert
AFTER INSERT ON chat_threads
BEGIN
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.tabOrder'),
    json_extract(CAST(NEW.payload AS TEXT), '$.workspaceId'),
    CASE WHEN json_extract(CAST(NEW.payload AS TEXT), '$.pinned') = 1 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
      AND COALESCE(json_type(CAST(NEW.payload AS TEXT), '$.tabOrder'), 'null') IN ('null', 'integer', 'real')
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET thread_count = thread_count + 1,
      payload_bytes = payload_bytes + length(NEW.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER chat_threads_summary_after_update
AFTER UPDATE OF profile_id, updated_at_unix_ms, payload ON chat_threads
BEGIN
  DELETE FROM chat_thread_summaries WHERE thread_id = OLD.id;
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.tabOrder'),
    json_extract(CAST(NEW.payload AS TEXT), '$.workspaceId'),
    CASE WHEN json_extract(CAST(NEW.payload AS TEXT), '$.pinned') = 1 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
      AND COALESCE(json_type(CAST(NEW.payload AS TEXT), '$.tabOrder'), 'null') IN ('null', 'integer', 'real')
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET payload_bytes = payload_bytes + length(NEW.payload) - length(OLD.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER chat_threads_summary_after_delete
AFTER DELETE ON chat_threads
BEGIN
  DELETE FROM chat_thread_summaries WHERE thread_id = OLD.id;
  UPDATE chat_archive_totals
  SET thread_count = thread_count - 1,
      payload_bytes = payload_bytes - length(OLD.payload)
  WHERE singleton = 1;
END;
)sql";

// Workspaces that exist already get NULL, which the CHECK has to allow. The cast to BLOB makes the
// limit 16,384 bytes (16 KiB), whatever characters the text holds. canonical_root stays NOT NULL
// and UNIQUE for rows with ssh_json too, so two workspaces cannot share a root even when their
// ssh_json differs. The schema checks the length only, not that the text is valid JSON.
constexpr std::string_view kMigration17 = R"sql(
ALTER TABLE workspaces ADD COLUMN ssh_json TEXT
  CHECK (ssh_json IS NULL OR length(CAST(ssh_json AS BLOB)) BETWEEN 2 AND 16384);
)sql";

// SQLite adds a NOT NULL column to a table only with a default other than NULL; here it is 0, so
// no existing workspace becomes hidden. A hidden row still holds its UNIQUE canonical_root:
// inserting the same folder again fails, and showing it once more means updating the row that is
// there. STRICT tables have no boolean type, hence an integer limited to 0 and 1.
constexpr std::string_view kMigration18 = R"sql(
ALTER TABLE workspaces ADD COLUMN hidden_from_list INTEGER NOT NULL DEFAULT 0
  CHECK (hidden_from_list IN (0, 1));
)sql";

// Existing workspaces start unpinned, with no order and no custom name. rail_order is not UNIQUE,
// so two rows can share a position and a query needs a further sort key for a fixed order; NULLs
// come first in SQLite's ascending order unless the query says otherwise. An empty custom_name is
// refused, since the length must be 1 to 255 characters, so clearing a name means writing NULL.
// display_name is a column of its own and keeps its value when a custom name is set or removed.
constexpr std::string_view kMigration19 = R"sql(
ALTER TABLE workspaces ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1));
ALTER TABLE workspaces ADD COLUMN rail_order INTEGER CHECK (rail_order IS NULL OR rail_order >= 0);
ALTER TABLE workspaces ADD COLUMN custom_name TEXT
  CHECK (custom_name IS NULL OR length(custom_name) BETWEEN 1 AND 255);
)sql";

// Archived threads lie in a table of their own, so the summary and totals triggers on chat_threads
// do not see them: moving a thread here and deleting the original lowers the totals. Neither a
// foreign key nor a trigger ties profile_id to agents, so deleting an agent leaves its archived
// rows in place. The payload is a BLOB of 1 to 8,388,608 bytes (8 MiB), while chat_threads sets no
// such limit, so a larger thread can be stored there but is refused here. The revision is checked
// for its 64 characters only, not for hex digits.
constexpr std::string_view kMigration20 = R"sql(
CREATE TABLE archived_chat_threads (
  id TEXT PRIMARY KEY NOT NULL,
  profile_id TEXT,
  schema_version INTEGER NOT NULL CHECK (schema_version > 0),
  archived_at_unix_ms INTEGER NOT NULL CHECK (archived_at_unix_ms >= 0),
  revision TEXT NOT NULL CHECK (length(revision) = 64),
  payload BLOB NOT NULL CHECK (length(payload) BETWEEN 1 AND 8388608)
) STRICT;

CREATE INDEX archived_chat_threads_owner_time ON archived_chat_threads (profile_id, archived_at_unix_ms DESC);
)sql";

// The chat store writes a thread's summary row and the totals itself, from
// the thread it has in memory, instead of the triggers reading them back out
// of the payload (each of their calls parses the whole payload once more,
// and a running turn rewrites its whole thread about once a second). It
// claims the thread's id in `chat_thread_summary_claims` for the length of
// its write, inside its own transaction, so the claim is never seen outside
// it; every other writer of `chat_threads` still has the triggers.
constexpr std::string_view kMigration21 = R"sql(
CREATE TABLE chat_thread_summary_claims (
  thread_id TEXT PRIMARY KEY NOT NULL
) STRICT;

DROP TRIGGER chat_threads_summary_after_insert;
DROP TRIGGER chat_threads_summary_after_update;

CREATE TRIGGER chat_threads_summary_after_insert
AFTER INSERT ON chat_threads
WHEN NOT EXISTS (SELECT 1 FROM chat_thread_summary_claims WHERE thread_id = NEW.id)
BEGIN
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.tabOrder'),
    json_extract(CAST(NEW.payload AS TEXT), '$.workspaceId'),
    CASE WHEN json_extract(CAST(NEW.payload AS TEXT), '$.pinned') = 1 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
      AND COALESCE(json_type(CAST(NEW.payload AS TEXT), '$.tabOrder'), 'null') IN ('null', 'integer', 'real')
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET thread_count = thread_count + 1,
      payload_bytes = payload_bytes + length(NEW.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER chat_threads_summary_after_update
AFTER UPDATE OF profile_id, updated_at_unix_ms, payload ON chat_threads
WHEN NOT EXISTS (SELECT 1 FROM chat_thread_summary_claims WHERE thread_id = NEW.id)
BEGIN
  DELETE FROM chat_thread_summaries WHERE thread_id = OLD.id;
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.tabOrder'),
    json_extract(CAST(NEW.payload AS TEXT), '$.workspaceId'),
    CASE WHEN json_extract(CAST(NEW.payload AS TEXT), '$.pinned') = 1 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
      AND COALESCE(json_type(CAST(NEW.payload AS TEXT), '$.tabOrder'), 'null') IN ('null', 'integer', 'real')
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET payload_bytes = payload_bytes + length(NEW.payload) - length(OLD.payload)
  WHERE singleton = 1;
END;
)sql";

// Send receipts in the order the pruning of the oldest reads them, with
// the message each names: every send that finds the receipts full reads
// the first few of this index instead of sorting them all.
constexpr std::string_view kMigration22 = R"sql(
CREATE INDEX agent_message_receipts_created_idx
  ON agent_message_send_receipts (created_at_unix_ms, idempotency_key, message_id);
)sql";

// Other writers' totals no longer name the replaced payload in the update
// trigger: SQLite loads every old value a trigger names before it tests
// the trigger's condition, so even the chat store's claimed writes read
// the whole replaced payload back out of the file for it. The old length
// is now taken before the row changes, by a trigger of its own that reads
// the length alone, and held off by the claim like the others.
constexpr std::string_view kMigration23 = R"sql(
DROP TRIGGER chat_threads_summary_after_update;

CREATE TRIGGER chat_threads_totals_before_update
BEFORE UPDATE OF profile_id, updated_at_unix_ms, payload ON chat_threads
WHEN NOT EXISTS (SELECT 1 FROM chat_thread_summary_claims WHERE thread_id = NEW.id)
BEGIN
  UPDATE chat_archive_totals
  SET payload_bytes = payload_bytes - (SELECT length(payload) FROM chat_threads WHERE id = OLD.id)
  WHERE singleton = 1;
END;

CREATE TRIGGER chat_threads_summary_after_update
AFTER UPDATE OF profile_id, updated_at_unix_ms, payload ON chat_threads
WHEN NOT EXISTS (SELECT 1 FROM chat_thread_summary_claims WHERE thread_id = NEW.id)
BEGIN
  DELETE FROM chat_thread_summaries WHERE thread_id = OLD.id;
  INSERT OR IGNORE INTO chat_thread_summaries (
    thread_id, profile_id, place_count, routine_id, title, provider, status, has_content,
    tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms)
  SELECT
    NEW.id,
    NEW.profile_id,
    json_array_length(CAST(NEW.payload AS TEXT), '$.places'),
    json_extract(CAST(NEW.payload AS TEXT), '$.routineId'),
    json_extract(CAST(NEW.payload AS TEXT), '$.title'),
    json_extract(CAST(NEW.payload AS TEXT), '$.provider'),
    json_extract(CAST(NEW.payload AS TEXT), '$.status'),
    CASE WHEN json_array_length(CAST(NEW.payload AS TEXT), '$.items') > 0 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.tabOrder'),
    json_extract(CAST(NEW.payload AS TEXT), '$.workspaceId'),
    CASE WHEN json_extract(CAST(NEW.payload AS TEXT), '$.pinned') = 1 THEN 1 ELSE 0 END,
    json_extract(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs'),
    NEW.updated_at_unix_ms
  WHERE CASE WHEN json_valid(CAST(NEW.payload AS TEXT))
    THEN json_type(CAST(NEW.payload AS TEXT), '$.createdAtUnixMs') = 'integer'
      AND COALESCE(json_type(CAST(NEW.payload AS TEXT), '$.tabOrder'), 'null') IN ('null', 'integer', 'real')
    ELSE 0 END;
  UPDATE chat_archive_totals
  SET payload_bytes = payload_bytes + length(NEW.payload)
  WHERE singleton = 1;
END;
)sql";

// Agent tool receipts also hold the schedule tool's changes of routines.
// SQLite cannot alter a CHECK, so the table is rebuilt under its own name
// and every row is carried over as it stands.
constexpr std::string_view kMigration24 = R"sql(
DROP TRIGGER agents_cascade_agent_tool_receipts;

CREATE TABLE agent_tool_receipts_v24 (
  idempotency_key TEXT PRIMARY KEY NOT NULL CHECK (
    length(idempotency_key) = 36
    AND substr(idempotency_key, 9, 1) = '-' AND substr(idempotency_key, 14, 1) = '-'
    AND substr(idempotency_key, 19, 1) = '-' AND substr(idempotency_key, 24, 1) = '-'
    AND length(replace(idempotency_key, '-', '')) = 32
    AND idempotency_key NOT GLOB '*[^0-9A-Fa-f-]*'),
  profile_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  tool_name TEXT NOT NULL CHECK (
    tool_name IN ('memory_add', 'memory_update', 'memory_forget', 'skill_used', 'schedule')),
  input_digest TEXT NOT NULL CHECK (length(input_digest) = 64 AND input_digest NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('pending', 'succeeded', 'failed')),
  target_kind TEXT CHECK (target_kind IS NULL OR target_kind IN ('memory', 'user', 'skill')),
  target_id TEXT CHECK (target_id IS NULL OR length(CAST(target_id AS BLOB)) BETWEEN 1 AND 256),
  pre_revision TEXT CHECK (
    pre_revision IS NULL OR (length(pre_revision) = 64 AND pre_revision NOT GLOB '*[^0-9a-f]*')),
  post_revision TEXT CHECK (
    post_revision IS NULL OR (length(post_revision) = 64 AND post_revision NOT GLOB '*[^0-9a-f]*')),
  plan_marker TEXT CHECK (plan_marker IS NULL OR length(CAST(plan_marker AS BLOB)) BETWEEN 1 AND 256),
  result_json TEXT CHECK (result_json IS NULL OR length(CAST(result_json AS BLOB)) BETWEEN 2 AND 24000),
  error_code TEXT CHECK (error_code IS NULL OR length(CAST(error_code AS BLOB)) BETWEEN 1 AND 64),
  created_at_unix_ms INTEGER NOT NULL CHECK (created_at_unix_ms >= 0),
  settled_at_unix_ms INTEGER CHECK (settled_at_unix_ms IS NULL OR settled_at_unix_ms >= created_at_unix_ms),
  CHECK (
    (state = 'pending' AND result_json IS NULL AND error_code IS NULL AND settled_at_unix_ms IS NULL)
    OR (state = 'succeeded' AND result_json IS NOT NULL AND settled_at_unix_ms IS NOT NULL AND error_code IS NULL)
    OR (state = 'failed' AND error_code IS NOT NULL AND settled_at_unix_ms IS NOT NULL AND result_json IS NULL))
) STRICT;

INSERT INTO agent_tool_receipts_v24 (
  idempotency_key, profile_id, thread_id, tool_name, input_digest, state, target_kind, target_id,
  pre_revision, post_revision, plan_marker, result_json, error_code, created_at_unix_ms, settled_at_unix_ms)
SELECT
  idempotency_key, profile_id, thread_id, tool_name, input_digest, state, target_kind, target_id,
  pre_revision, post_revision, plan_marker, result_json, error_code, created_at_unix_ms, settled_at_unix_ms
FROM agent_tool_receipts;

DROP TABLE agent_tool_receipts;
ALTER TABLE agent_tool_receipts_v24 RENAME TO agent_tool_receipts;

CREATE INDEX agent_tool_receipts_profile_state_idx
  ON agent_tool_receipts (profile_id, state, created_at_unix_ms, idempotency_key);

CREATE TRIGGER agents_cascade_agent_tool_receipts
AFTER DELETE ON agents
BEGIN
  DELETE FROM agent_tool_receipts WHERE profile_id = OLD.id;
END;
)sql";

// Routine replacements check the limits over all Agents against totals the
// triggers keep for every writer of `agent_routines`, instead of reading
// every other Agent's rows on each write. Settled run receipts are indexed
// in the order pruning takes the oldest, so a claim on a full ledger reads
// the first few instead of sorting them all.
constexpr std::string_view kMigration25 = R"sql(
CREATE TABLE agent_routine_totals (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  routine_count INTEGER NOT NULL,
  payload_bytes INTEGER NOT NULL
) STRICT;

INSERT INTO agent_routine_totals (singleton, routine_count, payload_bytes)
SELECT 1, count(*), COALESCE(sum(length(payload)), 0) FROM agent_routines;

CREATE TRIGGER agent_routines_totals_after_insert
AFTER INSERT ON agent_routines
BEGIN
  UPDATE agent_routine_totals
  SET routine_count = routine_count + 1, payload_bytes = payload_bytes + length(NEW.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER agent_routines_totals_after_update
AFTER UPDATE OF payload ON agent_routines
BEGIN
  UPDATE agent_routine_totals
  SET payload_bytes = payload_bytes + length(NEW.payload) - length(OLD.payload)
  WHERE singleton = 1;
END;

CREATE TRIGGER agent_routines_totals_after_delete
AFTER DELETE ON agent_routines
BEGIN
  UPDATE agent_routine_totals
  SET routine_count = routine_count - 1, payload_bytes = payload_bytes - length(OLD.payload)
  WHERE singleton = 1;
END;

CREATE INDEX routine_run_receipts_settled_idx
  ON routine_run_receipts (settled_at_unix_ms, created_at_unix_ms, request_id)
  WHERE state IN ('completed', 'failed');
)sql";

// A started routine run keeps the session of its engine program (its
// leader's number and start time, and the boot), so that the start after a
// crash ends what is left of it as it settles the run. Receipts written
// before have none and are settled without; the row goes with its receipt.
constexpr std::string_view kMigration26 = R"sql(
CREATE TABLE routine_run_engine_sessions (
  request_id TEXT PRIMARY KEY NOT NULL REFERENCES routine_run_receipts (request_id) ON DELETE CASCADE,
  leader INTEGER NOT NULL CHECK (leader > 0 AND leader <= 2147483647),
  started INTEGER NOT NULL CHECK (started >= 0),
  boot_id TEXT NOT NULL CHECK (length(boot_id) BETWEEN 1 AND 64)
) STRICT;
)sql";

// The versions rise from 1 without a gap, and the order matters because later batches build on
// earlier ones: 16 drops the triggers made by 14 and 15, 23 drops one made by 21, and 26 refers to
// the table of 8. A new batch needs its constant above, an entry at the end and a higher
// kLatestVersion, as an entry beyond the array's size does not compile. Changes to a table or
// trigger come as a further batch, in the way 24 rebuilds the table of 9, so that databases
// holding the earlier form get them too.
constexpr std::array<Migration, kLatestVersion> kMigrations{{
    {1, kMigration1},   {2, kMigration2},   {3, kMigration3},   {4, kMigration4},   {5, kMigration5},
    {6, kMigration6},   {7, kMigration7},   {8, kMigration8},   {9, kMigration9},   {10, kMigration10},
    {11, kMigration11}, {12, kMigration12}, {13, kMigration13}, {14, kMigration14}, {15, kMigration15},
    {16, kMigration16}, {17, kMigration17}, {18, kMigration18}, {19, kMigration19}, {20, kMigration20},
    {21, kMigration21}, {22, kMigration22}, {23, kMigration23}, {24, kMigration24}, {25, kMigration25},
    {26, kMigration26},
}};

}  // namespace

// The span points at the constant array, so nothing is copied and it stays valid for the whole run
// of the program, as do the SQL texts, which are string literals. Entries come in rising order
// with version n at index n - 1; index 20, for example, holds version 21.
std::span<const Migration> all() { return kMigrations; }

}  // namespace vz::persistence::migrations
