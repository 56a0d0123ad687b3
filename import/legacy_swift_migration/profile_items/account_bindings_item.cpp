/*
 * Carries one provider's chat bindings and scope policies from the older registry into that
 * provider's account store. The registry's bindings are listed first; then the policies are
 * walked, where a thread policy adds to that same list and a default, Agent or workspace policy is
 * imported at once. The finished list is then bound chat by chat. The steps run one after another
 * and share one tally, and an entry that cannot be carried does not stop the ones after it.
 */
#include "import/legacy_swift_migration/profile_items/account_bindings_item.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/provider_accounts/provider_accounts.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"

namespace vz::import::legacy_swift_migration::homes {
namespace {

using Reason = MigrationReason;

// One chat's binding; no account: the chat used the program's own sign-in.
struct ChatBinding {
  core::Uuid thread;
  std::optional<core::Uuid> account;
};

std::vector<ChatBinding> listed_bindings(const core::Json& registry) {
  std::vector<ChatBinding> bindings;
  for (const auto& [key, value] : sorted_members(registry_parts(registry).bindings, kMaxRegistryEntries)) {
    const auto thread = core::Uuid::parse(key);
    const RegistryBinding binding = registry_binding(*value);
    // A key that is no UUID, or a value that names no readable account, drops the entry without a
    // reason. This applies to a chat with its own sign-in too, although its account is then
    // replaced by none.
    if (!thread || !binding.account) continue;
    bindings.push_back({.thread = *thread, .account = binding.own_sign_in ? std::nullopt : binding.account});
  }
  return bindings;
}

// The policy's chosen account: none named, one named, or a "primary" that
// cannot be represented (false).
using Chosen = std::variant<std::optional<core::Uuid>, bool>;
// The bool alternative is only ever `false`, so callers ask which alternative is held, not its
// value. A missing or null "primary" is a valid choice of no account; a "primary" of 5 gives
// `false`.
Chosen chosen_account(const core::Json& value) {
  const core::Json* primary = policy_primary(value);
  if (primary == nullptr || primary->is_null()) return std::optional<core::Uuid>();
  const auto account = uuid_in(primary);
  if (!account) return false;
  return account;
}

// None for a malformed UUID as well as for another kind of key, so "thread:nope" goes on to
// `mapped_scope`, which refuses it.
std::optional<core::Uuid> thread_scope(std::string_view key) {
  constexpr std::string_view kThread = "thread:";
  if (!key.starts_with(kThread)) return std::nullopt;
  return core::Uuid::parse(key.substr(kThread.size()));
}

// The scope key here of an "agent:" or "workspace:" key (none for the
// default scope), or false when it cannot be mapped.
using Scope = std::variant<std::optional<std::string>, bool>;
Scope mapped_scope(std::string_view key, const Journal& journal, const profile::ProfileContext& context) {
  constexpr std::string_view kAgent = "agent:";
  constexpr std::string_view kWorkspace = "workspace:";
  if (key == "default") return std::optional<std::string>();
  if (key.starts_with(kAgent)) {
    const auto older = core::Uuid::parse(key.substr(kAgent.size()));
    // A malformed UUID gets the same end iterator as an unknown one, so "agent:<UUID>x" and an
    // Agent missing from the journal are both refused.
    const auto mapped = older ? journal.agent_ids.find(*older) : journal.agent_ids.end();
    if (mapped == journal.agent_ids.end()) return false;
    return std::optional<std::string>(std::string(kAgent) + mapped->second.to_string());
  }
  if (key.starts_with(kWorkspace)) {
    // With the home folder at hand, "workspace:~/code/app" finds the workspace journaled under its
    // full path.
    const auto mapped =
        profile::mapped_workspace_in(journal.workspace_ids, key.substr(kWorkspace.size()), context.home);
    if (!mapped) return false;
    return std::optional<std::string>(std::string(kWorkspace) + mapped->to_string());
  }
  return false;
}

// An absent `scope` is the default scope; an absent `account` is a carried choice of none. The
// store's answer tells a policy it took (true) from one that was there before (false).
boost::asio::awaitable<void> import_policy(AccountsProvider provider, std::optional<std::string> scope,
                                           std::optional<core::Uuid> account, Tally& tally) {
  if (!provider.accounts) co_return tally.note(Reason::PolicyNotRepresentable);
  auto importing = provider.accounts->on_store<bool>(
      [scope = std::move(scope), account](agents::provider_accounts::RegistryStore& store) {
        return store.import_legacy_policy(scope, account);
      });
  auto imported = co_await std::move(importing);
  if (!imported) co_return tally.note(Reason::PolicyNotRepresentable);
  tally.note(*imported ? Reason::PolicyCarried : Reason::AlreadyPresent);
}

// One policy entry: imported, appended as a chat binding, or noted.
boost::asio::awaitable<void> carry_policy(AccountsProvider provider, std::string key, const core::Json* value,
                                          std::shared_ptr<const profile::ProfileContext> context,
                                          const Journal& journal, Tally& tally, std::set<core::Uuid> imported,
                                          std::vector<ChatBinding>& bindings) {
  const Chosen chosen = chosen_account(*value);
  if (std::holds_alternative<bool>(chosen)) co_return tally.note(Reason::PolicyNotRepresentable);
  const std::optional<core::Uuid> account = std::get<std::optional<core::Uuid>>(chosen);
  if (const auto thread = thread_scope(key)) {
    // A chat already in the list keeps its entry, even one that stands for the program's own
    // sign-in. A thread policy without an account adds nothing.
    const bool bound = std::ranges::any_of(bindings, [&](const ChatBinding& b) { return b.thread == *thread; });
    if (account && !bound) bindings.push_back({.thread = *thread, .account = account});
    co_return;
  }
  // The store must not be given an account that was not imported. A policy without an account
  // passes this check.
  if (account && !imported.contains(*account)) co_return tally.note(Reason::PolicyNotRepresentable);
  // An unset default leaves nothing to carry, whereas an Agent or workspace policy without an
  // account is still imported as "none" for that scope.
  if (key == "default" && !account) co_return;
  Scope scope = mapped_scope(key, journal, *context);
  if (std::holds_alternative<bool>(scope)) co_return tally.note(Reason::PolicyNotRepresentable);
  auto importing =
      import_policy(std::move(provider), std::get<std::optional<std::string>>(std::move(scope)), account, tally);
  co_await std::move(importing);
}

boost::asio::awaitable<void> bind_chat(AccountsProvider provider, ChatBinding binding,
                                       std::shared_ptr<const profile::ProfileContext> context, Tally& tally,
                                       std::set<core::Uuid> imported) {
  // The account is checked before the chat, so a binding to an account that was not imported is
  // noted even when its chat was not carried either. An own sign-in has no account to check.
  if (binding.account && !imported.contains(*binding.account)) co_return tally.note(Reason::BindingSkipped);
  auto asking = chat_carried(context, binding.thread);
  // A chat that was not carried is passed over without a reason.
  if (!co_await std::move(asking)) co_return;
  if (!provider.accounts) co_return tally.note(Reason::BindingSkipped);
  auto binding_chat = provider.accounts->import_legacy_binding("chat:" + binding.thread.to_string(), binding.account);
  auto bound = co_await std::move(binding_chat);
  if (!bound) co_return tally.note(Reason::BindingSkipped);
  if (!*bound) tally.note(Reason::AlreadyPresent);
}

}  // namespace

boost::asio::awaitable<void> migrate_bindings(AccountsProvider provider, std::shared_ptr<const core::Json> registry,
                                              std::shared_ptr<const profile::ProfileContext> context,
                                              const Journal& journal, Tally& tally, std::set<core::Uuid> imported) {
  std::vector<ChatBinding> bindings = listed_bindings(*registry);
  // This walk has to end before the bindings are carried, because `carry_policy` may append to
  // `bindings`; from then on the list no longer changes while it is iterated.
  for (const auto& [key, value] : sorted_members(registry_parts(*registry).policies, kMaxRegistryEntries)) {
    auto carrying = carry_policy(provider, key, value, context, journal, tally, imported, bindings);
    co_await std::move(carrying);
  }
  for (const ChatBinding& binding : bindings) {
    auto binding_one = bind_chat(provider, binding, context, tally, imported);
    co_await std::move(binding_one);
  }
}

}  // namespace vz::import::legacy_swift_migration::homes
