#include "platform/vault/credential_vault_linux.hpp"

#include <system_error>
#include <utility>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "platform/desktop/update_target.hpp"

namespace vz::platform {
namespace {

using core::PlatformError;

// `retrieve` takes one item at most; `remove` clears up to this many
// copies that other programs left under the same attributes.
constexpr std::size_t kMaxItemsRemoved = 4;

// A secret the vault keeps: UTF-8 text of 1 to 65,536 bytes. Checked on the
// way in as on the way out, so that nothing is stored that could not be
// read back.
bool valid_secret(core::ByteView bytes) {
  return !bytes.empty() && bytes.size() <= kMaxSecretBytes && core::is_valid_utf8(core::as_text(bytes));
}

bool usable_folder_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

std::string credential_namespace(const std::filesystem::path& canonical_folder) {
  const std::string identifier(kApplicationIdentifier);
  if (canonical_folder.filename() == identifier) return identifier;
  return identifier + ".instance." + core::sha256_hex(canonical_folder.native());
}

std::string_view item_label(CredentialItem item) {
  switch (item) {
    case CredentialItem::AuthSession:
      return "Velmora authentication session";
    case CredentialItem::InstallationFingerprint:
      return "Velmora installation fingerprint";
    case CredentialItem::RemoteState:
      return "Velmora Remote";
    case CredentialItem::RemoteCheckpoint:
      return "Velmora Remote checkpoint";
    case CredentialItem::PluginConnections:
      return "Velmora plugin connections";
  }
  return "Velmora authentication session";
}

namespace {

// The first steps of every operation. Members go in reverse order: the
// connection is dropped before the lock is released.
struct Begun {
  core::AsyncMutex::Guard guard;
  std::unique_ptr<SecretServiceSession> session;
  std::optional<std::string> collection;
};

// What `retrieve` and `remove` work on: the operation's session and the
// unlocked default collection's items under one key (none without a default
// collection, which they never create).
struct Found {
  Begun begun;
  std::vector<std::string> items;
};

// Unlocks an item when it is locked; its lock state is not read again.
boost::asio::awaitable<VaultResult> unlock_if_locked(SecretServiceSession& session, std::string item) {
  auto checking = session.locked(item);
  auto locked = co_await std::move(checking);
  if (!locked) co_return std::unexpected(locked.error());
  if (!*locked) co_return VaultResult();
  auto unlocking = session.unlock(item);
  auto unlocked = co_await std::move(unlocking);
  co_return unlocked;
}

boost::asio::awaitable<VaultResult> delete_one(SecretServiceSession& session, std::string item) {
  auto unlocking = unlock_if_locked(session, item);
  auto unlocked = co_await std::move(unlocking);
  if (!unlocked) co_return unlocked;
  auto deleting = session.delete_item(item);
  auto deleted = co_await std::move(deleting);
  co_return deleted;
}

}  // namespace

struct NativeCredentialVault::State {
  std::string name_space;
  std::shared_ptr<const core::Clock> clock;
  core::BlockingPool& pool;
  SecretServiceEndpoint endpoint;
  // Guards no data: it only keeps this vault's operations apart.
  std::shared_ptr<core::AsyncMutex> operations = std::make_shared<core::AsyncMutex>();

  SecretAttributes attributes(CredentialItem item) const {
    return {{"application", name_space},
            {"xdg:schema", std::string(kApplicationIdentifier) + ".Credential"},
            {"credential-key", std::string(item_name(item))}};
  }

  // Takes the lock, connects and looks up the default collection.
  boost::asio::awaitable<SecretResult<Begun>> begin() {
    Begun begun;
    auto locking = core::with_timeout(*clock, kVaultLockLimit, operations->lock());
    auto locked = co_await std::move(locking);
    if (!locked) co_return std::unexpected(PlatformError::Unavailable);
    begun.guard = std::move(*locked);
    auto connecting = SecretServiceSession::connect(pool, *clock, endpoint);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error());
    begun.session = std::move(*connected);
    auto finding = begun.session->default_collection();
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(found.error());
    begun.collection = std::move(*found);
    co_return std::move(begun);
  }

  boost::asio::awaitable<SecretResult<Found>> find(CredentialItem item) {
    Found found;
    auto beginning = begin();
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::unexpected(begun.error());
    found.begun = std::move(*begun);
    if (!found.begun.collection) co_return std::move(found);
    const std::string collection = *found.begun.collection;
    SecretServiceSession& session = *found.begun.session;
    auto unlocking = session.unlock_collection(collection);
    auto unlocked = co_await std::move(unlocking);
    if (!unlocked) co_return std::unexpected(unlocked.error());
    const SecretAttributes wanted = attributes(item);
    auto searching = session.search(collection, wanted);
    auto items = co_await std::move(searching);
    if (!items) co_return std::unexpected(items.error());
    found.items = std::move(*items);
    co_return std::move(found);
  }
};

NativeCredentialVault::NativeCredentialVault(std::unique_ptr<State> state) : state_(std::move(state)) {}
NativeCredentialVault::~NativeCredentialVault() = default;

std::expected<std::shared_ptr<NativeCredentialVault>, PlatformError> NativeCredentialVault::open(
    const std::filesystem::path& data_folder, std::shared_ptr<const core::Clock> clock, core::BlockingPool& pool,
    SecretServiceEndpoint endpoint) {
  if (!usable_folder_path(data_folder)) return std::unexpected(PlatformError::InvalidRequest);
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(data_folder, error);
  if (error || !std::filesystem::is_directory(canonical, error)) return std::unexpected(PlatformError::Unavailable);
  auto state = std::unique_ptr<State>(new State{.name_space = credential_namespace(canonical),
                                                .clock = std::move(clock),
                                                .pool = pool,
                                                .endpoint = std::move(endpoint)});
  return std::shared_ptr<NativeCredentialVault>(new NativeCredentialVault(std::move(state)));
}

const std::string& NativeCredentialVault::name_space() const { return state_->name_space; }

boost::asio::awaitable<VaultResult> NativeCredentialVault::store(CredentialItem item, SecretBytes secret) {
  // Wiped when this operation ends, whichever way.
  const SecretBytes held = std::move(secret);
  if (!valid_secret(held.view())) co_return std::unexpected(PlatformError::InvalidRequest);
  auto beginning = state_->begin();
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(begun.error());
  SecretServiceSession& session = *begun->session;
  std::string collection;
  if (begun->collection) {
    collection = *begun->collection;
  } else {
    auto creating = session.create_default_collection();
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    collection = std::move(*created);
  }
  auto unlocking = session.unlock_collection(collection);
  auto unlocked = co_await std::move(unlocking);
  if (!unlocked) co_return std::unexpected(unlocked.error());
  const SecretAttributes attributes = state_->attributes(item);
  auto writing = session.create_item(collection, std::string(item_label(item)), attributes, held);
  auto written = co_await std::move(writing);
  co_return written;
}

boost::asio::awaitable<std::expected<std::optional<SecretBytes>, PlatformError>> NativeCredentialVault::retrieve(
    CredentialItem item) {
  auto finding = state_->find(item);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  if (found->items.empty()) co_return std::optional<SecretBytes>();
  // Which of several would be the right one cannot be told.
  if (found->items.size() > 1) co_return std::unexpected(PlatformError::OperationFailed);
  SecretServiceSession& session = *found->begun.session;
  const std::string match = found->items.front();
  auto unlocking = unlock_if_locked(session, match);
  auto unlocked = co_await std::move(unlocking);
  if (!unlocked) co_return std::unexpected(unlocked.error());
  auto reading = session.read_secret(match);
  auto secret = co_await std::move(reading);
  if (!secret) co_return std::unexpected(secret.error());
  // Another program's item may hold anything; it is wiped as it goes.
  if (!valid_secret(secret->view())) co_return std::unexpected(PlatformError::OperationFailed);
  co_return std::optional<SecretBytes>(std::move(*secret));
}

boost::asio::awaitable<VaultResult> NativeCredentialVault::remove(CredentialItem item) {
  auto finding = state_->find(item);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  // More copies than the vault could have made: leave them all to the user.
  if (found->items.size() > kMaxItemsRemoved) co_return std::unexpected(PlatformError::OperationFailed);
  SecretServiceSession& session = *found->begun.session;
  std::size_t deleted = 0;
  for (const std::string& match : found->items) {
    auto deleting = delete_one(session, match);
    auto result = co_await std::move(deleting);
    // Once one is gone the key is half removed, whatever stopped the rest.
    if (!result) co_return std::unexpected(deleted == 0 ? result.error() : PlatformError::OperationFailed);
    ++deleted;
  }
  co_return VaultResult();
}

}  // namespace vz::platform
