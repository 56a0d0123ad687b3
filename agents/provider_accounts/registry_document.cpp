/*
 * Turns the stored registry text into a Document and back. Decoding goes in stages: a size limit,
 * the parse into a tree, the read functions that check the shape and copy values out, and then
 * refusal, which checks limits and references between the parts. The first failure ends it with a
 * reason, so a caller gets a whole document or none. Encoding writes the text directly and repeats
 * none of these checks, so it relies on the document already keeping the rules.
 */
#include "agents/provider_accounts/registry_document.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "agents/provider_accounts/registry_json_tree.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_escape.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents::provider_accounts {
namespace {

using Json = core::Json;
using Members = Json::object_t::Container;

// Each reader answers its value or the reason for refusing it, and VZ_TRY hands such a reason
// straight to the caller.
template <typename T>
using Read = std::expected<T, DocumentError>;

std::unexpected<DocumentError> refused(std::string reason) { return std::unexpected(DocumentError{std::move(reason)}); }

// The members of an object, each key one of `allowed` (the reader refused
// repeated keys already).
Read<const Members*> closed_object(const Json& value, std::span<const std::string_view> allowed,
                                   std::string_view what) {
  // Keys outside the list are refused and not skipped: the encoder writes only the keys it knows,
  // so a skipped one would vanish at the next save.
  if (!value.is_object()) return refused(std::string(what) + " is not an object");
  const auto& members = static_cast<const Members&>(value.get_ref<const Json::object_t&>());
  for (const auto& [key, ignored] : members) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return refused("unknown key in " + std::string(what));
    }
  }
  // The pointer leads into the tree behind value, so that tree must outlive its use.
  return &members;
}

// Null means that the key is absent, which differs from a key holding a JSON null. Required keys
// are tested for absence, while the optional readers below treat both alike.
const Json* member(const Members& members, std::string_view key) {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A nil id passes here; for Claude Code, claude_refusal turns it away later among the accounts.
Read<core::Uuid> read_id(const Json& value) {
  if (!value.is_string()) return refused("an account id is not a string");
  auto id = core::Uuid::parse(value.get_ref<const std::string&>());
  if (!id) return refused("an account id is not a uuid");
  return *id;
}

// A missing key and an explicit null both read as no account.
Read<std::optional<core::Uuid>> read_optional_id(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<core::Uuid>();
  auto id = VZ_TRY(read_id(*value));
  return std::optional<core::Uuid>(id);
}

Read<std::optional<std::string>> read_optional_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return refused("a text is not a string");
  return std::optional<std::string>(value->get_ref<const std::string&>());
}

constexpr std::array<std::string_view, 5> kAccountKeys = {"id", "name", "email", "plan", "connected"};

Read<Account> read_account(const Json& value) {
  auto members = VZ_TRY(closed_object(value, kAccountKeys, "an account"));
  const Json* id = member(*members, "id");
  const Json* name = member(*members, "name");
  const Json* connected = member(*members, "connected");
  // Only these three keys are required; a missing email or plan reads as none.
  if (id == nullptr || name == nullptr || connected == nullptr) return refused("an account misses a required key");
  Account account;
  auto parsed_id = VZ_TRY(read_id(*id));
  account.id = parsed_id;
  if (!name->is_string()) return refused("an account name is not a string");
  account.name = name->get_ref<const std::string&>();
  auto email = read_optional_text(member(*members, "email"));
  auto plan = read_optional_text(member(*members, "plan"));
  // Both reasons are replaced by one that says the bad text belongs to an account.
  if (!email || !plan) return refused("an account text is not a string");
  account.email = std::move(*email);
  account.plan = std::move(*plan);
  if (!connected->is_boolean()) return refused("connected is not a boolean");
  account.connected = connected->get<bool>();
  return account;
}

Read<std::vector<Account>> read_accounts(const Json& value) {
  if (!value.is_array()) return refused("accounts is not an array");
  std::vector<Account> accounts;
  // The reservation is capped, so a very long array cannot claim memory by its length alone. The
  // loop still reads every element, and refusal applies the account limit afterwards.
  accounts.reserve(std::min(value.size(), kMaxAccounts + 1));
  for (const Json& element : value) {
    auto account = VZ_TRY(read_account(element));
    accounts.push_back(std::move(account));
  }
  return accounts;
}

// The keys are free text, so there is no list to hold them against. A null target is kept as a
// binding to no account, which is not the same as having no binding.
Read<std::vector<Binding>> read_bindings(const Json& value) {
  if (!value.is_object()) return refused("bindings is not an object");
  const auto& members = static_cast<const Members&>(value.get_ref<const Json::object_t&>());
  std::vector<Binding> bindings;
  bindings.reserve(members.size());
  for (const auto& [key, target] : members) {
    auto id = VZ_TRY(read_optional_id(&target));
    bindings.emplace_back(key, id);
  }
  return bindings;
}

constexpr std::array<std::string_view, 2> kCarriedKeys = {"scopes", "pendingDefault"};

// An absent value gives empty policies, but an explicit null is refused because it is not an
// object.
Read<CarriedPolicies> read_carried(const Json* value) {
  CarriedPolicies carried;
  if (value == nullptr) return carried;
  auto members = VZ_TRY(closed_object(*value, kCarriedKeys, "carried"));
  auto pending = VZ_TRY(read_optional_id(member(*members, "pendingDefault")));
  carried.pending_default = pending;
  if (const Json* scopes = member(*members, "scopes")) {
    if (!scopes->is_object()) return refused("scopes is not an object");
    for (const auto& [key, target] : static_cast<const Members&>(scopes->get_ref<const Json::object_t&>())) {
      auto id = VZ_TRY(read_optional_id(&target));
      carried.scopes.insert_or_assign(key, id);
    }
  }
  return carried;
}

Read<std::uint16_t> read_schema_version(const Json* value) {
  if (value == nullptr) return refused("schemaVersion is missing");
  // The range is checked before narrowing: 65537 cast to 16 bits would become 1 and pass as the
  // supported version. Negative numbers and fractions are not unsigned integers and fail the first
  // test.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > 65535) return refused("schemaVersion is invalid");
  return static_cast<std::uint16_t>(value->get<std::uint64_t>());
}

constexpr std::array<std::string_view, 5> kDocumentKeys = {"schemaVersion", "accounts", "defaultAccountId", "bindings",
                                                           "carried"};

Read<Document> read_document(const Json& root) {
  auto members = VZ_TRY(closed_object(root, kDocumentKeys, "the document"));
  const Json* accounts = member(*members, "accounts");
  const Json* bindings = member(*members, "bindings");
  // The default account and the carried policies may be absent; the version is required too, and
  // its own reader reports it when missing.
  if (accounts == nullptr || bindings == nullptr) return refused("the document misses a required key");
  auto version = VZ_TRY(read_schema_version(member(*members, "schemaVersion")));
  auto account_list = VZ_TRY(read_accounts(*accounts));
  auto default_id = VZ_TRY(read_optional_id(member(*members, "defaultAccountId")));
  auto binding_list = VZ_TRY(read_bindings(*bindings));
  auto carried = VZ_TRY(read_carried(member(*members, "carried")));
  return Document{.schema_version = version,
                  .accounts = std::move(account_list),
                  .default_account_id = default_id,
                  .bindings = std::move(binding_list),
                  .carried = std::move(carried)};
}

// An absent text passes. The limit counts bytes, so a character outside ASCII uses up more than
// one.
bool text_within(const std::optional<std::string>& text, std::size_t max_bytes) {
  return !text || (text->size() <= max_bytes && !has_control_characters(*text));
}

// The Claude Code registry's own checks of accounts, default and bindings.
std::optional<std::string> claude_refusal(const Document& document) {
  // Gathered while the accounts are checked and used again for the bindings, so each binding costs
  // one lookup and not a walk over the accounts.
  std::unordered_set<core::Uuid> ids;
  for (const Account& account : document.accounts) {
    // insert reports false when the id is already there, which is how a repeat is found.
    if (account.id.is_nil() || !ids.insert(account.id).second) return "an account id is nil or repeated";
    if (account.name.empty() || account.name.size() > kMaxNameBytes || has_control_characters(account.name)) {
      return "an account name is invalid";
    }
    if (!text_within(account.email, kMaxEmailBytes) || !text_within(account.plan, kMaxPlanBytes)) {
      return "an account email or plan is invalid";
    }
  }
  // Existing is not enough for the default: the account must also be connected. Code that
  // disconnects or removes an account has to clear or move the default, or the saved text will be
  // refused when read back.
  if (document.default_account_id && !document.has_connected(*document.default_account_id)) {
    return "the default account is not a connected account";
  }
  for (const auto& [key, target] : document.bindings) {
    if (key.size() > kMaxBindingKeyBytes || has_control_characters(key)) return "a binding key is invalid";
    // A binding may name a disconnected account, or none at all, but not an id missing from the
    // list.
    if (target && !ids.contains(*target)) return "a binding names no account";
  }
  return std::nullopt;
}

// Applies to both providers. The pending default and the scope targets must exist in the account
// list but, unlike the Claude Code default, need not be connected.
std::optional<std::string> carried_refusal(const Document& document) {
  const CarriedPolicies& carried = document.carried;
  if (carried.scopes.size() > kMaxScopes) return "too many scopes";
  if (carried.pending_default && document.find(*carried.pending_default) == nullptr) {
    return "the pending default names no account";
  }
  for (const auto& [key, target] : carried.scopes) {
    if (!valid_scope_key(key)) return "a scope key is invalid";
    if (target && document.find(*target) == nullptr) return "a scope names no account";
  }
  return std::nullopt;
}

// The counts come first, so the checks of single entries run over bounded lists. The checks of
// names, default and binding targets are for Claude Code only; a Codex document is held to its
// shape, the limits and the carried policies.
std::optional<std::string> refusal(AccountProvider provider, const Document& document) {
  if (document.schema_version != 1) return "schemaVersion is not 1";
  if (document.accounts.size() > kMaxAccounts) return "too many accounts";
  if (document.bindings.size() > kMaxBindings) return "too many account bindings";
  if (provider == AccountProvider::ClaudeCode) {
    if (auto reason = claude_refusal(document)) return reason;
  }
  return carried_refusal(document);
}

// The document's text, written straight into one string, byte for byte as
// the JSON library would write it (compact, the same escapes): a registry
// of many bindings is written without a tree in between.
class DocumentWriter {
 public:
  // Appends without escaping, so it is for JSON punctuation and literals; free text goes through
  // text().
  void raw(std::string_view text) { out_ += text; }
  void text(std::string_view value) {
    out_ += '"';
    std::size_t from = 0;
    std::array<char, 8> scratch{};
    while (from < value.size()) {
      // Copies the stretch before the next character that needs an escape, then the escape itself.
      // For the three characters a"b, the first pass appends a and the escaped quote and sets from
      // to 2; the second finds nothing more, appends b and stops.
      const std::size_t next = core::next_json_escape(value, from);
      out_.append(value.substr(from, next - from));
      if (next == value.size()) break;
      out_ += core::json_escape_of(static_cast<unsigned char>(value[next]), scratch);
      from = next + 1;
    }
    out_ += '"';
  }
  void id(const core::Uuid& id) {
    out_ += '"';
    out_ += id.to_string();
    out_ += '"';
  }
  void id_or_null(const std::optional<core::Uuid>& value) { value ? id(*value) : raw("null"); }
  void text_or_null(const std::optional<std::string>& value) { value ? text(*value) : raw("null"); }
  // Writes the comma before a member and not after it, so the caller must mark the first one of
  // each object. The name is escaped as well, since binding and scope keys come through here.
  void member(std::string_view name, bool first = false) {
    if (!first) out_ += ',';
    text(name);
    out_ += ':';
  }
  // Moves the text out, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Email and plan are written as null when absent, so an account has all five keys.
void write_account(DocumentWriter& out, const Account& account) {
  out.raw("{");
  out.member("id", true);
  out.id(account.id);
  out.member("name");
  out.text(account.name);
  out.member("email");
  out.text_or_null(account.email);
  out.member("plan");
  out.text_or_null(account.plan);
  out.member("connected");
  out.raw(account.connected ? "true" : "false");
  out.raw("}");
}

void write_carried(DocumentWriter& out, const CarriedPolicies& carried) {
  out.raw("{");
  // Without a pending default, scopes is the first member and must have no comma before it; with
  // one, it needs the comma.
  bool first = true;
  if (carried.pending_default) {
    out.member("pendingDefault", true);
    out.id(*carried.pending_default);
    first = false;
  }
  if (!carried.scopes.empty()) {
    out.member("scopes", first);
    out.raw("{");
    bool first_scope = true;
    for (const auto& [key, target] : carried.scopes) {
      // exchange yields true for the first scope and false from then on.
      out.member(key, std::exchange(first_scope, false));
      out.id_or_null(target);
    }
    out.raw("}");
  }
  out.raw("}");
}

}  // namespace

bool CarriedPolicies::references(const core::Uuid& id) const {
  // An empty optional is never equal to an id, so an absent pending default or a scope set to no
  // account does not count as a reference.
  if (pending_default == id) return true;
  return std::any_of(scopes.begin(), scopes.end(), [&](const auto& scope) { return scope.second == id; });
}

// The pointer leads into accounts, so adding or removing accounts can leave it dangling.
const Account* Document::find(const core::Uuid& id) const {
  for (const Account& account : accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

Account* Document::find(const core::Uuid& id) {
  // Casting const away is sound here because this overload is only called on a document that is
  // not const.
  return const_cast<Account*>(static_cast<const Document&>(*this).find(id));
}

bool Document::has_connected(const core::Uuid& id) const {
  const Account* account = find(id);
  return account != nullptr && account->connected;
}

bool has_control_characters(std::string_view text) { return core::has_control(text); }

bool valid_scope_key(std::string_view key) {
  std::string_view rest;
  if (key.starts_with("agent:")) {
    // 6 and 10 are the lengths of the two prefixes, colon included.
    rest = key.substr(6);
  } else if (key.starts_with("workspace:")) {
    rest = key.substr(10);
  } else {
    return false;
  }
  // The URN form of the canonical text ends with it too.
  if (rest.starts_with("urn:uuid:")) rest.remove_prefix(9);
  // Parsing may accept more than one spelling of an id, so the text must also equal what to_string
  // writes. A spelling that parses but is written differently is refused, which keeps it from
  // standing as a second key for the same scope.
  auto id = core::Uuid::parse(rest);
  return id && !id->is_nil() && rest == id->to_string();
}

std::expected<Document, DocumentError> decode_document(AccountProvider provider, std::optional<std::string_view> text) {
  Document document;
  if (text) {
    // Tested before parsing, so an oversized text costs no tree.
    if (text->size() > kMaxDocumentBytes) return refused("the document is larger than 4 MiB");
    auto tree = read_registry_tree(*text, kMaxBindings);
    if (!tree) return refused(std::move(tree.error()));
    // The readers copy ids and strings into the document, so nothing in it points at the tree,
    // which ends with this block.
    document = VZ_TRY(read_document(*tree));
  }
  // With no stored text, the default-built document goes through the same checks as one that was
  // read.
  if (auto reason = refusal(provider, document)) return refused(std::move(*reason));
  return document;
}

// Keys come out in a fixed order, with accounts and bindings in the order of their vectors, so
// equal documents built in the same order give equal text.
std::string encode_document(const Document& document) {
  DocumentWriter out;
  out.raw("{");
  out.member("schemaVersion", true);
  out.raw(std::to_string(document.schema_version));
  out.member("accounts");
  out.raw("[");
  for (std::size_t i = 0; i < document.accounts.size(); ++i) {
    if (i > 0) out.raw(",");
    write_account(out, document.accounts[i]);
  }
  out.raw("]");
  out.member("defaultAccountId");
  // A missing default is written as null, which read_optional_id takes back as none.
  out.id_or_null(document.default_account_id);
  out.member("bindings");
  out.raw("{");
  for (std::size_t i = 0; i < document.bindings.size(); ++i) {
    out.member(document.bindings[i].first, i == 0);
    out.id_or_null(document.bindings[i].second);
  }
  out.raw("}");
  // Empty policies are left out altogether, and read_carried turns the missing key back into empty
  // policies.
  if (!document.carried.empty()) {
    out.member("carried");
    write_carried(out, document.carried);
  }
  out.raw("}");
  return out.take();
}

}  // namespace vz::agents::provider_accounts
