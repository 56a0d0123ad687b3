/*
 * Converts the stored record to and from JSON, checks its rules and keeps it within its limits of
 * size and count. `read_record` checks only the shape of the text; the rules between the values
 * are checked by a separate call to `Record::validate`. Writing goes through `encode_record`,
 * which `encode_within` repeats while it drops cached command results, earliest expiry first. The
 * maps `seen` and `completed` are tied by their keys: a cached result may exist only while its key
 * is in `seen`.
 */
#include "remote/storage/remote_record.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "remote/kit/secret_bytes.hpp"

namespace vz::remote {
namespace {

namespace codec = core::codec;
using core::Json;
using core::JsonError;

// The kit's readers also take positional arrays; a stored record holds
// objects only.
template <typename T, typename R>
std::expected<T, JsonError> object_only(const Json& value, const std::string& path, R read) {
  // A value of another type never reaches the kit's reader, and the error carries the path of that
  // value.
  if (!value.is_object()) return std::unexpected(JsonError{path, core::invalid_type_message(value, "an object")});
  return read(value, path);
}

constexpr auto kIdentity = codec::custom<kit::StoredIdentity>(
    [](const Json& value, const std::string& path) {
      return object_only<kit::StoredIdentity>(
          value, path, [](const Json& v, const std::string& p) { return kit::read_stored_identity(v, p); });
    },
    [](const kit::StoredIdentity& identity) { return kit::to_json(identity); });

constexpr auto kGrant = codec::custom<kit::LinkGrant>(
    [](const Json& value, const std::string& path) {
      return object_only<kit::LinkGrant>(
          value, path, [](const Json& v, const std::string& p) { return kit::read_link_grant(v, p); });
    },
    [](const kit::LinkGrant& grant) { return kit::to_json(grant); });

constexpr auto kCounter = codec::custom<kit::Counter>(
    [](const Json& value, const std::string& path) {
      return object_only<kit::Counter>(value, path,
                                       [](const Json& v, const std::string& p) { return kit::read_counter(v, p); });
    },
    [](const kit::Counter& counter) { return kit::to_json(counter); });

// Exactly 32 integers 0 to 255.
constexpr auto kRoot = codec::custom<kit::SecretArray<32>>(
    [](const Json& value, const std::string& path) -> std::expected<kit::SecretArray<32>, JsonError> {
      // The length is checked first, so the loop below can index all 32 elements and leaves none
      // of the root unset.
      if (!value.is_array() || value.size() != 32) {
        return std::unexpected(JsonError{path, "root must be an array of 32 bytes"});
      }
      kit::SecretArray<32> root;
      for (std::size_t i = 0; i < 32; ++i) {
        // The bounds given to `read_integer` make the narrowing cast lossless. A bad element ends
        // the lambda with an error whose path includes its index.
        root.data()[i] =
            static_cast<std::uint8_t>(VZ_TRY(core::read_integer(value[i], core::element_path(path, i), 0, 255)));
      }
      return root;
    },
    [](const kit::SecretArray<32>& root) {
      Json out = Json::array();
      for (std::uint8_t byte : root.span()) out.push_back(byte);
      return out;
    });

constexpr auto kSeen = codec::custom<std::map<std::string, std::int64_t>>(
    [](const Json& value, const std::string& path) -> std::expected<std::map<std::string, std::int64_t>, JsonError> {
      if (!value.is_object()) return std::unexpected(JsonError{path, core::invalid_type_message(value, "an object")});
      std::map<std::string, std::int64_t> out;
      // Any 64-bit time is accepted, past ones included: an expired entry is no format error, and
      // `remember` clears it later.
      for (const auto& [key, until] : value.get_ref<const Json::object_t&>()) {
        out.emplace(key, VZ_TRY(core::read_integer(until, path + "." + key, std::numeric_limits<std::int64_t>::min(),
                                                   std::numeric_limits<std::int64_t>::max())));
      }
      return out;
    },
    [](const std::map<std::string, std::int64_t>& seen) {
      Json out = Json::object();
      for (const auto& [key, until] : seen) out[key] = until;
      return out;
    });

constexpr auto kCompleted = codec::custom<std::map<std::string, kit::wire::RemoteCommandResult>>(
    [](const Json& value, const std::string& path) { return kit::wire::read_completed(value, path); },
    [](const std::map<std::string, kit::wire::RemoteCommandResult>& completed) {
      Json out = Json::object();
      for (const auto& [key, result] : completed) out[key] = kit::wire::to_json(result);
      return out;
    });

// Unknown members are skipped, so a record that has more of them still reads. They are not kept,
// and the next write leaves them out.
constexpr auto kLink = codec::record<Link>(
    "struct Link", {.unknown = core::UnknownMembers::Ignore}, codec::field("files_read", &Link::files_read).defaulted(),
    codec::field("grant", &Link::grant, kGrant), codec::field("name", &Link::name),
    codec::field("root", &Link::root, kRoot), codec::field("counter", &Link::counter, kCounter),
    codec::field("pending_epoch", &Link::pending_epoch, kCounter));

constexpr auto kRecord = codec::record<Record>(
    "struct Record", {.unknown = core::UnknownMembers::Ignore}, codec::field("version", &Record::version),
    codec::field("identity", &Record::identity, kIdentity), codec::field("account", &Record::account),
    codec::field("origin", &Record::origin), codec::field("enabled", &Record::enabled),
    codec::field("name", &Record::name), codec::field("links", &Record::links, codec::array_of(codec::nested(kLink))),
    codec::field("seen", &Record::seen, kSeen), codec::field("completed", &Record::completed, kCompleted).defaulted(),
    codec::field("revocations", &Record::revocations),
    codec::field("approvals_armed_until", &Record::approvals_armed_until).omit_when_empty());

// The written tree holds the secrets as plain strings: they are zeroed
// before the tree goes.
void wipe_strings(Json& value) {
  if (value.is_string()) {
    // Has to be a reference: wiping a copy would leave the characters in the tree.
    auto& text = value.get_ref<std::string&>();
    kit::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  } else if (value.is_structured()) {
    // Iterating an object yields its values, so the same loop serves arrays and objects.
    for (Json& element : value) wipe_strings(element);
  }
}

void wipe_text(std::string& text) { kit::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}); }

// A candidate for dropping: its command key and when the command expires.
struct Candidate {
  std::string key;
  std::int64_t expires;
};

// Lists the cached results in the order they are given up. With expiries a=300, b=100 and c=100
// the order is b, c, a. The keys are copies, so the list stays valid while the caller erases from
// `completed`.
std::vector<Candidate> drop_order(const Record& record) {
  std::vector<Candidate> candidates;
  candidates.reserve(record.completed.size());
  for (const auto& [key, result] : record.completed) {
    const auto seen = record.seen.find(key);
    // A result without an entry in `seen` gets the smallest possible expiry and goes first, as
    // `validate` would reject a record that kept it.
    candidates.push_back({key, seen == record.seen.end() ? std::numeric_limits<std::int64_t>::min() : seen->second});
  }
  // The map gives the keys in byte order already, so a stable sort by
  // expiry leaves ties in that order.
  std::ranges::stable_sort(candidates, {}, &Candidate::expires);
  return candidates;
}

// What dropping one cached result is expected to save of the text: its key
// as a JSON string, its result as compact JSON, a colon and a comma.
std::size_t estimated_saving(const std::string& key, const kit::wire::RemoteCommandResult& result) {
  // For the key k1 and a result of 50 bytes this gives 4 + 50 + 2 = 56. The last member of an
  // object has no comma, so the figure can be a byte too high.
  return core::write_json(Json(key)).size() + core::write_json(kit::wire::to_json(result)).size() + 2;
}

// This computer's device id and signing key, from the stored identity.
struct IdentityKeys {
  std::string device_id;
  kit::RawPublicKey signing_public{};
};

// Skips rebuilding the identity when `checked` was filled from an equal one. Otherwise the whole
// `CheckedRecord` is replaced, which also empties its grants: they were verified under the earlier
// key and say nothing about the new one. If the rebuild fails, `checked` keeps what it had.
std::optional<IdentityKeys> identity_keys(const kit::StoredIdentity& stored, CheckedRecord* checked) {
  if (checked && checked->identity == stored) return IdentityKeys{checked->device_id, checked->signing_public};
  auto rebuilt = kit::DeviceIdentity::from_stored(stored);
  if (!rebuilt) return std::nullopt;
  IdentityKeys keys{rebuilt->device_id(), rebuilt->signing_public_key_bytes()};
  if (checked)
    *checked = CheckedRecord{.identity = stored, .device_id = keys.device_id, .signing_public = keys.signing_public};
  return keys;
}

// A grant that compares equal to a remembered one needs no second signature check. This relies on
// `identity_keys` having run first with the same `checked`, since that call discards grants
// belonging to another identity.
bool grant_verifies(const kit::LinkGrant& grant, const IdentityKeys& keys, const CheckedRecord* checked) {
  if (checked && std::ranges::find(checked->grants, grant) != checked->grants.end()) return true;
  return grant.verify(keys.signing_public);
}

bool link_rules_hold(const Link& link, const std::vector<Link>& before, const IdentityKeys& keys,
                     const CheckedRecord* checked) {
  // `before` is the complete list, and the address test stops the loop at `link` itself, so the
  // third link is compared with the first two only. `link` must therefore refer into that list; a
  // copy would meet its own id and fail.
  for (const Link& other : before) {
    if (&other == &link) break;
    if (other.grant.link_id == link.grant.link_id) return false;
  }
  if (link.grant.mac_id != keys.device_id) return false;
  if (!grant_verifies(link.grant, keys, checked)) return false;
  if (link.name.size() > kMaxNameBytes) return false;
  if (link.counter.epoch_secret && link.counter.epoch_secret->size() != kEpochSecretSize) return false;
  // A pending epoch must carry its secret and directly follow the current epoch: with the counter
  // at 4 only 5 passes. At the largest 32-bit value the expected epoch stays the same, because
  // adding 1 would wrap to 0.
  if (link.pending_epoch) {
    const std::uint32_t next =
        link.counter.epoch == std::numeric_limits<std::uint32_t>::max() ? link.counter.epoch : link.counter.epoch + 1;
    if (!link.pending_epoch->epoch_secret || link.pending_epoch->epoch_secret->size() != kEpochSecretSize ||
        link.pending_epoch->epoch != next) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The new record is tied to an origin but to no account yet; `bind` does that later.
std::expected<Record, RemoteError> Record::fresh(std::string origin) {
  auto identity = kit::new_software_identity();
  if (!identity) return std::unexpected(RemoteError::Unverified);
  Record record;
  record.identity = identity->to_stored();
  record.origin = std::move(origin);
  record.name = std::string(kDefaultComputerName);
  return record;
}

// True means that the record changed and needs saving, false that it already belonged to this
// account. On an unbound record, binding "a" gives true, "a" again gives false, and "b" then gives
// OtherAccount with the record unchanged.
std::expected<bool, RemoteError> Record::bind(std::string_view to) {
  if (!account) {
    account = std::string(to);
    return true;
  }
  if (*account == to) return false;
  return std::unexpected(RemoteError::OtherAccount);
}

std::expected<bool, RemoteError> Record::remember(const std::string& key, std::int64_t now, std::int64_t expires_at) {
  // Runs before the limit is tested, so that expired keys make room. At now = 100 an entry
  // expiring at 100 stays and one expiring at 99 goes.
  std::erase_if(seen, [now](const auto& entry) { return entry.second < now; });
  // Follows the erase above because it removes the results whose keys have just gone.
  std::erase_if(completed, [this](const auto& entry) { return !seen.contains(entry.first); });
  // Tested ahead of the limit, so a repeated key is recognized even when the table is full. Its
  // first expiry is kept.
  if (seen.contains(key)) return false;
  // A full table refuses the new key and evicts nothing: a key evicted before its expiry would
  // pass as new if it came again.
  if (seen.size() >= kMaxSeen) return std::unexpected(RemoteError::NotPermitted);
  seen.emplace(key, expires_at);
  return true;
}

std::expected<void, RemoteError> Record::validate(CheckedRecord* checked) const {
  const auto unavailable = std::unexpected(RemoteError::StorageUnavailable);
  // The counts come first, which bounds the work of the signature checks below.
  if (version != kRecordVersion || links.size() > kMaxLinks || seen.size() > kMaxSeen ||
      completed.size() > kMaxCompleted || revocations.size() > kMaxRevocations || name.size() > kMaxNameBytes) {
    return unavailable;
  }
  for (const auto& [key, result] : completed) {
    if (!seen.contains(key)) return unavailable;
  }
  // An identity that does not rebuild is the one failure reported as Unverified; the others here
  // give StorageUnavailable.
  const std::optional<IdentityKeys> keys = identity_keys(identity, checked);
  if (!keys) return std::unexpected(RemoteError::Unverified);
  for (const Link& link : links) {
    if (!link_rules_hold(link, links, *keys, checked)) return unavailable;
  }
  if (checked) {
    // Reached only when every link has passed, so the list holds verified grants alone. Building
    // it anew also forgets the grants of links that were removed.
    checked->grants.clear();
    for (const Link& link : links) checked->grants.push_back(link.grant);
  }
  return {};
}

std::expected<platform::SecretBytes, RemoteError> encode_record(const Record& record) {
  Json tree = kRecord.write(record);
  std::string text;
  try {
    text = core::write_json(tree);
  } catch (...) {
    // The tree already holds the secrets when writing throws, so this path has to wipe it as well.
    wipe_strings(tree);
    return std::unexpected(RemoteError::StorageUnavailable);
  }
  wipe_strings(tree);
  // Must come before the wipe of `text`, or the result would be made from zeros.
  platform::SecretBytes bytes{std::string_view(text)};
  wipe_text(text);
  return bytes;
}

// Drops cached results only when the text is over `budget`, and returns an empty optional if it is
// too long even without them. The record itself is changed: what was dropped stays dropped, also
// when the result is empty or an error.
std::expected<std::optional<platform::SecretBytes>, RemoteError> Record::encode_within(std::size_t budget) {
  auto encoded = VZ_TRY(encode_record(*this));
  if (encoded.size() <= budget) return std::optional(std::move(encoded));

  const std::vector<Candidate> candidates = drop_order(*this);
  std::size_t excess = encoded.size() - budget;
  std::size_t next = 0;
  // Drops as many results as the estimate calls for before encoding again, which saves a full
  // encoding per result. Each candidate key came from `completed` and is used once, so the `find`
  // below succeeds.
  while (excess > 0 && next < candidates.size()) {
    const auto dropped = completed.find(candidates[next++].key);
    // `excess` is unsigned, hence the `min`: 30 bytes over with a saving of 56 gives 0 and does
    // not wrap.
    excess -= std::min(excess, estimated_saving(dropped->first, dropped->second));
    completed.erase(dropped);
  }
  // The real size decides here. If the estimate fell short, results go one at a time, with an
  // encoding after each.
  for (;;) {
    encoded = VZ_TRY(encode_record(*this));
    if (encoded.size() <= budget) return std::optional(std::move(encoded));
    if (next == candidates.size()) return std::optional<platform::SecretBytes>();
    completed.erase(candidates[next++].key);
  }
}

std::expected<Record, JsonError> read_record(std::string_view text) {
  Json tree = VZ_TRY(core::parse_json(text, {.max_bytes = kMaxRecordBytes}));
  // Kept in a variable so that the tree is wiped after a failed read too.
  auto record = kRecord.read(tree);
  wipe_strings(tree);
  return record;
}

// Taken over the encoded bytes, so the same record written with other spacing or key order has
// another digest.
std::string checkpoint_digest(core::ByteView bytes) { return core::sha256_hex(bytes); }

}  // namespace vz::remote
