// The tool call pipeline: argument check, caller resolution, read tools, and
// write tools with idempotency receipts.
#include <optional>

#include "libs/core/timestamp.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/tool_catalog.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

// Applies to the encoded result of a write: 999,999 bytes pass and 1,000,000 are refused.
constexpr std::size_t kResultBytes = 999'999;
// Seven days: 7 * 86,400 = 604,800.
constexpr std::int64_t kReceiptAgeSeconds = 604'800;
constexpr std::size_t kReceiptCount = 1'000;
constexpr std::size_t kReceiptBytes = 4'194'304;

// Who a call acts for, as the loaded document knows the caller.
struct Caller {
  std::string client;  // scope of idempotency keys
  std::string author;  // written into records and history
  bool read_only = false;
};

// Finds the caller in the document. A local actor is answered before the connections are looked
// at; for the rest, a missing, revoked or malformed connection gives the same ConnectionRevoked.
Result<Caller> resolve(const Workspace& workspace, const TicketActor& actor) {
  if (actor.is_local()) return Caller{"builder", "You", false};
  const std::unexpected<Error> revoked{Error::ConnectionRevoked};
  if (!member(workspace.value(), "connections").is_array()) return revoked;
  for (const Json& connection : workspace.records("connections")) {
    const Json& id = member(connection, "id");
    if (!id.is_string() || text_of(id) != actor.connection_id() || !member(connection, "revokedAt").is_null()) {
      continue;
    }
    const Json& name = member(connection, "name");
    const Json& read_only = member(connection, "readOnly");
    // A connection without a proper name or readOnly flag is refused, so a damaged flag never
    // turns into write access by default.
    if (!name.is_string() || !read_only.is_boolean()) return revoked;
    return Caller{std::string(actor.connection_id()), std::string(text_of(name)), read_only.get<bool>()};
  }
  return revoked;
}

// The stored answer to a repeated request, nothing for a new key, or the
// conflict the key is in.
Result<std::optional<Json>> replay(const Workspace& workspace, std::string_view key, std::string_view client,
                                   std::string_view digest) {
  // The first receipt with both the key and the client decides the answer. Two clients may use the
  // same key without meeting each other's receipts.
  for (const Json& receipt : workspace.records("receipts")) {
    const Json& receipt_key = member(receipt, "key");
    const Json& receipt_client = member(receipt, "client");
    if (!receipt_key.is_string() || text_of(receipt_key) != key || !receipt_client.is_string() ||
        text_of(receipt_client) != client) {
      continue;
    }
    // Tested before the hash, so even an exact repeat of an invalidated request gets
    // RecoveryConflict.
    if (member(receipt, "invalidated") == true) return std::unexpected(Error::RecoveryConflict);
    const Json& receipt_hash = member(receipt, "hash");
    if (!receipt_hash.is_string() || text_of(receipt_hash) != digest) {
      return std::unexpected(Error::IdempotencyConflict);
    }
    // The optional is built explicitly, so a stored result of null still counts as found and is
    // replayed.
    return std::optional<Json>(member(receipt, "result"));
  }
  return std::optional<Json>();
}

// One write as seen inside a transaction. The view and the references borrow from the caller's
// frame, so a WriteCall must not outlive it. The single `now` dates both the mutation and its
// receipt.
struct WriteCall {
  std::string_view tool;
  const Json& arguments;
  const Caller& caller;
  std::string now;
};

// Returns the result and whether the document changed.
Result<std::pair<Json, bool>> apply_write(Workspace& workspace, const WriteCall& call) {
  if (call.caller.read_only) return std::unexpected(Error::ReadOnly);
  const Json& key = member(call.arguments, "idempotencyKey");
  // Trimming serves only this test for blank keys. The key is compared and stored untrimmed, so
  // "a" and " a" are different keys.
  if (!key.is_string() || trimmed(text_of(key)).empty()) return std::unexpected(Error::InvalidRequest);

  Json request = Json::object();
  // The tool is part of the digest, so reusing a key with equal arguments on another tool is a
  // conflict, not a replay.
  request["tool"] = call.tool;
  request["arguments"] = call.arguments;
  auto request_text = VZ_TRY(encode(request));
  std::string digest = hash(request_text);

  // Must come before the mutation, or a repeated request would be applied twice. A replay returns
  // false because the document stays as it was.
  auto earlier = VZ_TRY(replay(workspace, text_of(key), call.caller.client, digest));
  if (earlier) return std::pair{std::move(*earlier), false};

  auto result = VZ_TRY(workspace.mutate(call.tool, call.arguments, call.caller.author, call.now));
  auto result_text = VZ_TRY(encode(result));
  if (result_text.size() > kResultBytes) return std::unexpected(Error::CapacityExceeded);

  // Works on a copy, so the stored receipts are replaced only once retain_receipts has succeeded.
  // The new receipt goes last because the last element is the one that is kept whatever its size.
  Json receipts = Json(Json::array_t(workspace.records("receipts").begin(), workspace.records("receipts").end()));
  Json receipt = Json::object();
  receipt["key"] = key;
  receipt["client"] = call.caller.client;
  receipt["hash"] = digest;
  receipt["result"] = result;
  receipt["createdAt"] = call.now;
  receipts.push_back(std::move(receipt));
  auto kept = VZ_TRY(retain_receipts(receipts, call.now));
  workspace.value()["receipts"] = std::move(kept);

  VZ_TRY(workspace.retain_history());
  return std::pair{std::move(result), true};
}

}  // namespace

Result<Json> TicketStore::call(std::string_view tool, const Json& arguments, const TicketActor& caller) const {
  // Comes before the transaction and the caller check, so a bad request is refused without loading
  // the document, and a revoked caller with bad arguments gets the argument error.
  VZ_TRY(schema::validate(tool, arguments));
  if (!schema::is_write(tool)) {
    return read_transaction([&](const Workspace& workspace, const Loaded&) -> Result<Json> {
      // Only success matters here: a read needs a live connection, and its read_only flag plays no
      // part.
      VZ_TRY(resolve(workspace, caller));
      return workspace.query(tool, arguments);
    });
  }
  return transaction([&](Workspace& workspace, const Loaded&) -> Result<Change> {
    // Resolved against the same document that the write changes, inside the transaction.
    auto resolved = VZ_TRY(resolve(workspace, caller));
    auto written = VZ_TRY(apply_write(workspace, WriteCall{tool, arguments, resolved, now_text()}));
    return Change{std::move(written.first), written.second};
  });
}

Result<bool> TicketStore::is_read_only(const TicketActor& caller) const {
  auto answer = VZ_TRY(read_transaction([&](const Workspace& workspace, const Loaded& loaded) -> Result<Json> {
    auto resolved = VZ_TRY(resolve(workspace, caller));
    return Json(resolved.read_only || loaded.newer_build);
  }));
  return answer.get<bool>();
}

// Picks receipts from the last element back to the first, then copies the chosen ones in their old
// order. The last receipt is exempt from the age, count and byte limits.
Result<Json> retain_receipts(const Json& receipts, std::string_view now) {
  if (!receipts.is_array()) return Json::array();
  std::optional<core::Instant> cutoff = core::parse_timestamp(now);
  // If `now` does not parse, there is no cutoff and only the count and byte limits apply.
  if (cutoff) cutoff->seconds -= kReceiptAgeSeconds;

  const auto& all = receipts.get_ref<const Json::array_t&>();
  std::vector<bool> keep(all.size(), false);
  std::size_t kept = 0;
  std::size_t bytes = 0;
  // The test runs before the decrement, so the unsigned index ends after 0 and an empty array is
  // never entered.
  for (std::size_t i = all.size(); i-- > 0;) {
    const bool newest = i + 1 == all.size();
    if (!newest && cutoff) {
      auto created = core::parse_timestamp(text_of(member(all[i], "createdAt")));
      // An expired receipt is skipped and the walk goes on. One exactly at the cutoff, or whose
      // date does not parse, is not dropped for age.
      if (created && *created < *cutoff) continue;
    }
    auto text = VZ_TRY(encode(all[i]));
    // Stops at the first receipt that does not fit, so older ones go too, even if small enough.
    // With 1,001 recent small receipts, index 0 is the one dropped.
    if (!newest && (kept >= kReceiptCount || bytes + text.size() > kReceiptBytes)) break;
    bytes += text.size();
    keep[i] = true;
    ++kept;
  }
  Json::array_t retained;
  retained.reserve(kept);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) retained.push_back(all[i]);
  }
  return Json(std::move(retained));
}

}  // namespace vz::tickets
