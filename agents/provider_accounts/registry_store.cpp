/*
 * Stores one provider's accounts as a single encoded document in SQLite and manages the home
 * folders beside it. Changes go from a public method through edit to a transaction that hands the
 * change a decoded copy; reads take the same lock and share the same cache of the last decoded
 * text. The lock is not recursive, so a change passed to edit must not call the store's reading or
 * editing methods. Folder work runs before or after the locked part, so a home and the document
 * can change separately.
 */
#include "agents/provider_accounts/registry_store.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "agents/provider_accounts/account_folders.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/connection.hpp"

namespace vz::agents::provider_accounts {
namespace {

// The check on the primary key allows no id but 1, so the table can hold one document at most.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS registry (id INTEGER PRIMARY KEY CHECK(id=1), document TEXT NOT NULL);";
constexpr std::string_view kSelect = "SELECT document FROM registry WHERE id=1";
// One statement serves both the first write and later ones: when row 1 exists, its text is
// replaced by the new value.
constexpr std::string_view kUpsert =
    "INSERT INTO registry(id,document) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET document=excluded.document";
constexpr std::string_view kDatabaseName = "metadata.sqlite3";
constexpr std::string_view kHomesName = "homes";
// How long SQLite waits for a lock held by another connection before the statement fails, in
// milliseconds: 5000 is five seconds.
constexpr int kBusyTimeoutMs = 5000;

template <typename T>
using Result = std::expected<T, AccountError>;

}  // namespace

bool same_email(std::string_view stored, std::string_view reported) {
  return stored.size() == reported.size() && std::equal(stored.begin(), stored.end(), reported.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// These names are part of the on-disk layout. With a changed name, open would create a new, empty
// registry beside the existing one.
std::string_view registry_folder_name(AccountProvider provider) {
  return provider == AccountProvider::ClaudeCode ? "ClaudeAccounts" : "CodexAccounts";
}

// The connection and the memo are shared by callers on several threads, so the helpers that use
// them expect the lock to be held. The home helpers use only the root and provider, which stay
// fixed after opening, and need no lock.
struct RegistryStore::Impl {
  AccountProvider provider;
  std::filesystem::path root;
  std::mutex mutex;
  std::atomic<bool> broken = false;
  persistence::Connection connection;
  // The last stored text and its document (under the lock).
  std::optional<std::pair<std::string, Document>> memo = {};

  AccountError storage() const { return storage_error(provider); }
  AccountError unavailable() const { return unavailable_error(provider); }

  // Runs `body` under the lock; a throw breaks the store for good.
  template <typename Body>
  auto locked(Body body) -> decltype(body()) {
    // Held until the body returns and any clean-up is done. Calling this again from inside the
    // body would lock the same mutex twice on one thread.
    std::lock_guard lock(mutex);
    if (broken) return std::unexpected(storage());
    try {
      return body();
    } catch (...) {
      // Only a throw gets here; an error the body returns is passed on and leaves the store
      // usable.
      broken = true;
      // A throw may come between BEGIN and COMMIT, so the open transaction is ended before the
      // lock is released.
      rollback();
      return std::unexpected(storage());
    }
  }

  void rollback() {
    // The transaction may never have begun, or SQLite may have ended it itself after an error, and
    // ROLLBACK would then fail. Its result is dropped because the callers already have an error to
    // report.
    if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
  }

  // The stored text; none when no row exists.
  Result<std::optional<std::string>> select_text() {
    auto statement = connection.prepare(kSelect);
    if (!statement) return std::unexpected(storage());
    auto row = statement->step();
    if (!row) return std::unexpected(storage());
    // A missing row is a successful, empty answer, which callers must keep apart from a failed
    // read.
    if (!*row) return std::optional<std::string>();
    // A TEXT column in SQLite can still hold a blob, so the stored type is checked before the
    // value is taken as text.
    if (statement->column_type(0) != persistence::ColumnType::Text) return std::unexpected(storage());
    auto text = statement->column_text(0);
    if (!text) return std::unexpected(storage());
    return std::optional<std::string>(std::move(*text));
  }

  // The stored text decoded. The last text decoded or written is kept with
  // its document, so a row read again unchanged is not decoded again: the
  // row stays what every answer is read from.
  Result<Document> decoded(const std::optional<std::string>& text) {
    // The whole text is compared, so a row changed by another connection no longer matches and is
    // decoded afresh. The caller gets a copy and may change it without touching the memo.
    if (text && memo && memo->first == *text) return memo->second;
    // Without a row the decoder receives none and supplies the starting document. That result is
    // not kept, since there is no text to recognise it by.
    auto document = decode_document(provider, text ? std::optional<std::string_view>(*text) : std::nullopt);
    if (!document) return std::unexpected(storage());
    if (text) memo.emplace(*text, *document);
    return std::move(*document);
  }

  Result<std::optional<Document>> read_unlocked() {
    auto text = VZ_TRY(select_text());
    if (!text) return std::optional<Document>();
    auto document = VZ_TRY(decoded(text));
    return std::optional<Document>(std::move(document));
  }

  // The document's text, once written (not yet committed).
  Result<std::string> write(const Document& document) {
    std::string text = encode_document(document);
    // Checked before the upsert runs, so an oversized document never reaches the database.
    if (text.size() > kMaxDocumentBytes) return std::unexpected(storage());
    auto statement = connection.prepare(kUpsert);
    if (!statement || !statement->bind(1, std::string_view(text)) || !statement->run()) {
      return std::unexpected(storage());
    }
    return text;
  }

  Result<void> transaction_body(const Change& change) {
    // DEFERRED takes no write lock up front, so a change that alters nothing remains a plain read.
    // Reading inside the transaction means the change is applied to the row it will replace.
    if (!connection.execute("BEGIN DEFERRED")) return std::unexpected(storage());
    auto text = VZ_TRY(select_text());
    auto stored = VZ_TRY(decoded(text));
    Document changed = stored;
    // A refusal leaves with the transaction still open; the caller of this function rolls it back.
    if (auto applied = change(changed); !applied) return applied;
    std::optional<std::string> written;
    // A missing row forces a write even when the change did nothing, which is how open stores the
    // first document.
    if (!text || !(changed == stored)) {
      auto writing = VZ_TRY(write(changed));
      written = std::move(writing);
    }
    if (!connection.execute("COMMIT")) return std::unexpected(storage());
    // Set only after COMMIT, with the text just written as its key, so the next read finds an
    // equal row and skips decoding.
    if (written) memo.emplace(std::move(*written), std::move(changed));
    return {};
  }

  Result<void> transaction(const Change& change) {
    return locked([&]() -> Result<void> {
      auto result = transaction_body(change);
      // Done while the lock is still held; otherwise another thread could use the shared
      // connection inside the failed transaction.
      if (!result) rollback();
      return result;
    });
  }

  // The opened "homes" folder, created when asked.
  Result<core::UniqueFd> open_homes(Missing missing) {
    auto root_fd = open_folder(root);
    if (!root_fd) return std::unexpected(storage());
    auto homes = open_private_child(root_fd->get(), kHomesName, missing);
    if (!homes) return std::unexpected(storage());
    return std::move(*homes);
  }

  // A failure here means the account is unavailable, not that storage failed. The folder is not
  // created by this helper; create_home does that first.
  Result<CodexHome> contained_home(const core::Uuid& account) {
    auto home = CodexHome::create(root, root / kHomesName / account.to_string());
    if (!home) return std::unexpected(unavailable());
    return std::move(*home);
  }

  // Removes the account's home, never following a link: a "homes" that
  // is a link is not gone through. No "homes" at all is success.
  bool remove_home(const core::Uuid& account) {
    auto root_fd = open_folder(root);
    if (!root_fd) return false;
    // Tells an absent folder, where nothing needs removing, from one that exists but cannot be
    // opened, which counts as failure below.
    if (!entry_exists(root_fd->get(), kHomesName)) return true;
    auto homes = open_private_child(root_fd->get(), kHomesName, Missing::Refuse);
    return homes && remove_tree(homes->get(), account.to_string());
  }

  Result<CodexHome> create_home(const core::Uuid& account) {
    auto homes = VZ_TRY(open_homes(Missing::Create));
    // The opened folder is not kept, since only its existence matters here. Failing to create it
    // is a storage error, unlike a failure in the containment step that follows.
    if (!open_private_child(homes.get(), account.to_string(), Missing::Create)) return std::unexpected(storage());
    return contained_home(account);
  }
};

namespace {

using Impl = RegistryStore::Impl;

// The registry folder is opened relative to the already opened data folder and is created when
// missing.
Result<core::UniqueFd> open_root(AccountProvider provider, const std::filesystem::path& app_data) {
  auto data = open_folder(app_data);
  if (!data) return std::unexpected(storage_error(provider));
  auto root = open_private_child(data->get(), registry_folder_name(provider), Missing::Create);
  if (!root) return std::unexpected(storage_error(provider));
  return std::move(*root);
}

Result<std::unique_ptr<Impl>> open_impl(AccountProvider provider, const std::filesystem::path& app_data) {
  auto root_fd = VZ_TRY(open_root(provider, app_data));
  const std::filesystem::path root = app_data / registry_folder_name(provider);
  // Used purely as a check that the registry folder is acceptable inside the data folder; the
  // resulting home is dropped.
  if (!CodexHome::create(app_data, root)) return std::unexpected(storage_error(provider));
  // The file exists, 0600, before SQLite opens it; its journal takes the
  // same mode.
  if (!ensure_private_file(root_fd.get(), kDatabaseName)) return std::unexpected(storage_error(provider));
  auto connection = persistence::Connection::open(root / kDatabaseName, {});
  // The timeout is set before the table is created, so that statement too waits when another
  // connection holds the database.
  if (!connection || !connection->set_busy_timeout(kBusyTimeoutMs) || !connection->execute(kCreateTable)) {
    return std::unexpected(storage_error(provider));
  }
  // The mutex and the atomic cannot be moved, so the object is built in place on the heap and only
  // its pointer is handed on.
  return std::unique_ptr<Impl>(
      new Impl{.provider = provider, .root = root, .mutex = {}, .broken = false, .connection = std::move(*connection),
               .memo = std::nullopt});
}

}  // namespace

RegistryStore::RegistryStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryStore::~RegistryStore() = default;

AccountProvider RegistryStore::provider() const { return impl_->provider; }
const std::filesystem::path& RegistryStore::root() const { return impl_->root; }

Result<std::shared_ptr<RegistryStore>> RegistryStore::open(AccountProvider provider,
                                                            const std::filesystem::path& app_data) {
  auto impl = VZ_TRY(open_impl(provider, app_data));
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<RegistryStore> store(new RegistryStore(std::move(impl)));
  // Reading at once makes a document that does not decode fail the opening, before anything could
  // be written over it.
  auto stored = VZ_TRY(store->read());
  if (!stored) {
    // The empty change is written only while the row is missing. If another process stored a row
    // since the read above, the transaction finds it, sees no difference and leaves it alone.
    if (auto written = store->edit([](Document&) -> Result<void> { return {}; }); !written) {
      return std::unexpected(written.error());
    }
  }
  return store;
}

Result<std::optional<Document>> RegistryStore::read() {
  return impl_->locked([this] { return impl_->read_unlocked(); });
}

Result<Snapshot> RegistryStore::snapshot() {
  // Opening stored a row, so finding none now is an error, not an empty list.
  auto stored = VZ_TRY(read());
  if (!stored) return std::unexpected(impl_->storage());
  return Snapshot{
      .schema_version = 1, .accounts = std::move(stored->accounts), .default_account_id = stored->default_account_id};
}

Result<void> RegistryStore::edit(const Change& change) { return impl_->transaction(change); }

Result<void> RegistryStore::set_default(std::optional<core::Uuid> account) {
  return edit([this, account](Document& document) -> Result<void> {
    // The refusal comes before the document is altered. Passing no account skips this test and
    // clears the default.
    if (account && !document.has_connected(*account)) return std::unexpected(impl_->unavailable());
    document.default_account_id = account;
    // An explicit choice, even of no default, ends the waiting one; left in place, a later sign-in
    // of that account could still make it the default.
    document.carried.pending_default.reset();
    // A scope that names no account is kept; only those naming an account that is not connected
    // are dropped.
    std::erase_if(document.carried.scopes,
                  [&](const auto& scope) { return scope.second && !document.has_connected(*scope.second); });
    return {};
  });
}

Result<void> RegistryStore::connected(const core::Uuid& account, std::string_view email,
                                      std::optional<std::string_view> plan) {
  const AccountError failed{impl_->provider, AccountErrorKind::SignInFailed};
  // The reported values are checked before the transaction starts, so bad input never takes the
  // lock.
  if (email.empty() || email.size() > kMaxEmailBytes || has_control_characters(email)) return std::unexpected(failed);
  if (plan && (plan->size() > kMaxPlanBytes || has_control_characters(*plan))) return std::unexpected(failed);
  return edit([&](Document& document) -> Result<void> {
    Account* found = document.find(account);
    if (found == nullptr) return std::unexpected(impl_->unavailable());
    // The comparison applies only to a signed-out account with a stored email. An account already
    // connected, or one without an email, takes whatever address is reported.
    if (!found->connected && found->email && !same_email(*found->email, email)) {
      return std::unexpected(AccountError{impl_->provider, AccountErrorKind::DifferentAccount});
    }
    found->email = std::string(email);
    // A sign-in that reports no plan clears the earlier one.
    found->plan = plan ? std::optional<std::string>(*plan) : std::nullopt;
    found->connected = true;
    // The waiting account becomes the default only if none was chosen meanwhile: with b as the
    // default and a waiting, signing in a keeps b. The waiting mark is cleared in both cases.
    if (document.carried.pending_default == account) {
      if (!document.default_account_id) document.default_account_id = account;
      document.carried.pending_default.reset();
    }
    return {};
  });
}

Result<void> RegistryStore::remove_unconnected(const core::Uuid& account) {
  auto removed = edit([&](Document& document) -> Result<void> {
    const Account* found = document.find(account);
    // An unknown account counts as success, and its home is still removed below, so the call can
    // be repeated after a home was left behind.
    if (found == nullptr) return {};
    // A binding to no account never equals the given id, so it does not hold the account back.
    const bool bound = std::any_of(document.bindings.begin(), document.bindings.end(),
                                   [&](const Binding& binding) { return binding.second == account; });
    // Only for Claude Code does a stored email keep a signed-out account; a Codex account with an
    // email can still be removed.
    const bool kept_email = impl_->provider == AccountProvider::ClaudeCode && found->email.has_value();
    if (found->connected || kept_email || document.default_account_id == account ||
        document.carried.references(account) || bound) {
      return std::unexpected(impl_->unavailable());
    }
    std::erase_if(document.accounts, [&](const Account& entry) { return entry.id == account; });
    return {};
  });
  if (!removed) return removed;
  // The account is gone already; a home that cannot go is only logged.
  if (!impl_->remove_home(account)) {
    const std::string event = std::string(log_prefix(impl_->provider)) + ".abandoned_home_kept";
    core::log_warn(event);
  }
  return {};
}

Result<Account> RegistryStore::begin_login(std::optional<core::Uuid> account) {
  // An edit returns no value, so the change fills this variable from inside; it is returned only
  // when the edit succeeded.
  Account pending;
  VZ_TRY(edit([&](Document& document) -> Result<void> {
    auto unconnected = [&](const Account& entry) {
      // Without a given id, a signed-out account that has an email is passed over: it belongs to a
      // known address and must be asked for by id.
      return !entry.connected && (account ? entry.id == *account : !entry.email.has_value());
    };
    auto found = std::find_if(document.accounts.begin(), document.accounts.end(), unconnected);
    if (found != document.accounts.end()) {
      // Nothing in the document changed, so the transaction commits without writing.
      pending = *found;
      return {};
    }
    // Reached when the given account is unknown or already connected.
    if (account) return std::unexpected(impl_->unavailable());
    if (document.accounts.size() >= kMaxAccounts) {
      return std::unexpected(AccountError{impl_->provider, AccountErrorKind::InvalidRequest});
    }
    const std::string_view prefix = impl_->provider == AccountProvider::ClaudeCode ? "Claude " : "Codex ";
    // The number is the current count plus one, so two existing accounts give "Claude 3". The id
    // identifies the account; the name is only for display.
    pending = Account{.id = core::Uuid::v4(),
                      .name = std::string(prefix) + std::to_string(document.accounts.size() + 1),
                      .email = std::nullopt,
                      .plan = std::nullopt,
                      .connected = false};
    document.accounts.push_back(pending);
    return {};
  }));
  return pending;
}

Result<void> RegistryStore::disconnect(const core::Uuid& account) {
  return edit([&](Document& document) -> Result<void> {
    Account* found = document.find(account);
    if (found == nullptr) return std::unexpected(impl_->unavailable());
    found->connected = false;
    found->plan.reset();
    // Keeps the default from naming a signed-out account, the same condition set_default demands.
    if (document.default_account_id == account) document.default_account_id.reset();
    return {};
  });
}

Result<CodexHome> RegistryStore::home(const core::Uuid& account, bool create) {
  if (impl_->provider == AccountProvider::ClaudeCode) {
    // The lock is released when this read returns, so the folder work below runs without it.
    auto stored = VZ_TRY(read());
    if (!stored) return std::unexpected(impl_->storage());
    if (stored->find(account) == nullptr) return std::unexpected(impl_->unavailable());
  }
  if (create) return impl_->create_home(account);
  return impl_->contained_home(account);
}

Result<CodexHome> RegistryStore::connected_home(const core::Uuid& account) {
  auto stored = VZ_TRY(read());
  if (!stored) return std::unexpected(impl_->storage());
  // The connection state is tested before the path, and the home is asked for without creating it,
  // so a missing folder is not made here.
  if (!stored->has_connected(account)) return std::unexpected(impl_->unavailable());
  return home(account, false);
}

// A throwing body breaks the store just as a failing transaction would, and on a broken store the
// body is not run at all.
Result<void> RegistryStore::locked(const std::function<void()>& body) {
  return impl_->locked([&]() -> Result<void> {
    body();
    return {};
  });
}

Result<std::vector<ProgramHome>> RegistryStore::program_homes() {
  auto stored = VZ_TRY(read());
  std::vector<ProgramHome> homes;
  // With no stored document the list is simply empty, where snapshot would report an error.
  if (!stored) return homes;
  for (const Account& account : stored->accounts) {
    auto home = impl_->contained_home(account.id);
    // An account whose home cannot be resolved is left out without failing the others.
    if (home) homes.push_back(ProgramHome{.provider = impl_->provider, .account = account.id, .path = home->path()});
  }
  return homes;
}

}  // namespace vz::agents::provider_accounts
