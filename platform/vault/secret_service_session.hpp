#pragma once

// One operation's conversation with the desktop Secret Service
// (org.freedesktop.secrets on the session bus): its own bus connection, an
// encrypted transfer session and the requests the credential vault makes.
// Nothing of it outlives the operation: the vault connects anew each time,
// so a secret store that restarts or changes its default collection in
// between is simply used as it is found.
//
// Every request carries its own time bound on the clock, measured from the
// start of that request, and gives a `PlatformError` by one of two mappings:
//   standard  any error reply, a broken or missing connection, a locked
//             object, a dismissed prompt, a missing object, or the bound
//             passing: Unavailable; a reply or signal of the wrong type, a
//             secret that does not decrypt, or a prompt whose sender leaves
//             before it completes: OperationFailed.
//   write     (creating and deleting an item) a locked object or a
//             dismissed prompt: Unavailable; anything else, the bound
//             passing included: OperationFailed.
// A prompt that creating an item needs gets the user's time of an unlock
// prompt (60 s), and its time running out counts as the user not answering
// (Unavailable), so that a slow answer never looks like a broken store.
//
// Only the "dh-ietf1024-sha256-aes128-cbc-pkcs7" transfer is spoken; a
// service that lacks it is unavailable, never asked for "plain".
//
// A session belongs to one task at a time; its requests run one after the
// other. Dropping it (or cancelling its task) closes the connection.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/platform_error.hpp"
#include "platform/vault/credential_vault.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::platform {

// The largest secret that the vault keeps or reads back.
inline constexpr std::size_t kMaxSecretBytes = 65'536;

// Bounds of the Secret Service requests.
inline constexpr std::chrono::seconds kSecretRequestLimit{15};
inline constexpr std::chrono::seconds kSecretPromptLimit{60};

// The time the user has spent at the Secret Service's prompts (an unlock
// asking for the keyring's password, say), counted on one clock, so that a
// bound on a whole vault operation set from outside need not count it: the
// prompt keeps its own limit. Shared by the sessions of one vault and
// whoever reads it; any thread.
class SecretPrompts {
 public:
  explicit SecretPrompts(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

  void begin();
  void end();
  // All prompt time so far, the prompt open now included.
  std::chrono::steady_clock::duration total() const;
  bool open() const;

 private:
  std::shared_ptr<const core::Clock> clock_;
  mutable std::mutex mutex_;
  int open_ = 0;                                  // guarded by mutex_
  std::chrono::steady_clock::time_point since_;   // guarded by mutex_: the first open one's start
  std::chrono::steady_clock::duration closed_{};  // guarded by mutex_
};

// Where the Secret Service is reached.
struct SecretServiceEndpoint {
  // The bus's address; nullopt for the session bus that the environment
  // names.
  std::optional<std::string> bus_address;
  // Where the time at prompts is counted; none: nowhere.
  std::shared_ptr<SecretPrompts> prompts = nullptr;
};

// The attributes that name an item (name, value), in the order they are sent.
using SecretAttributes = std::vector<std::pair<std::string, std::string>>;

template <typename T>
using SecretResult = std::expected<T, core::PlatformError>;

class SecretServiceSession {
 public:
  // Connects to the bus, opens the encrypted transfer session and agrees its
  // key, all within 15 seconds; any failure is Unavailable. `pool` runs the
  // blocking part of connecting; `pool` and `clock` outlive the session.
  static boost::asio::awaitable<SecretResult<std::unique_ptr<SecretServiceSession>>> connect(
      core::BlockingPool& pool, const core::Clock& clock, const SecretServiceEndpoint& endpoint);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  // The collection under the alias "default"; nullopt when there is none.
  boost::asio::awaitable<SecretResult<std::optional<std::string>>> default_collection();
  // Creates "Default keyring" under the alias "default" (with its prompt,
  // 60 s in all) and answers its path.
  boost::asio::awaitable<SecretResult<std::string>> create_default_collection();
  // Reads `Locked`, unlocks when locked, and reads `Locked` again (always);
  // still locked is Unavailable.
  boost::asio::awaitable<SecretResult<void>> unlock_collection(std::string collection);

  // The collection's items that carry every one of `attributes`, in the
  // service's order.
  boost::asio::awaitable<SecretResult<std::vector<std::string>>> search(std::string collection,
                                                                        const SecretAttributes& attributes);
  // The `Locked` property of a collection or item.
  boost::asio::awaitable<SecretResult<bool>> locked(std::string object);
  // One unlock request with its prompt, 60 s in all.
  boost::asio::awaitable<SecretResult<void>> unlock(std::string object);
  // The item's secret, decrypted.
  boost::asio::awaitable<SecretResult<SecretBytes>> read_secret(std::string item);

  // Creates or replaces the item with these attributes (write mapping).
  boost::asio::awaitable<SecretResult<void>> create_item(std::string collection, std::string label,
                                                         const SecretAttributes& attributes, const SecretBytes& secret);
  // Deletes one item after checking once more that it is not locked (write
  // mapping, 15 s in all).
  boost::asio::awaitable<SecretResult<void>> delete_item(std::string item);

 private:
  struct State;
  explicit SecretServiceSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vz::platform
