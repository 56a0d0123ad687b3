/*
 * Issues authorities and revokes them by link, through one shared table of weak references and
 * suspension keys. Issuing checks the keys and records the new authority under a single hold of
 * the table lock, so a concurrent suspend or revoke cannot slip between the two. A suspension adds
 * its key first and then revokes, and its guard later takes that key out again.
 */
#include "remote/authority/authorities.hpp"

#include <algorithm>
#include <mutex>

#include "libs/core/clock.hpp"

namespace vz::remote {

struct Authorities::Table {
  explicit Table(std::shared_ptr<const core::Clock> wall) : clock(std::move(wall)) {}

  std::shared_ptr<const core::Clock> clock;
  // The table lock.
  std::mutex mutex;
  std::vector<std::weak_ptr<const Authority>> authorities;  // guarded by mutex
  std::vector<std::optional<std::string>> suspensions;      // guarded by mutex

  // With the table lock held.
  bool suspended(const std::string& link_id) const {
    return std::ranges::any_of(suspensions, [&](const auto& key) { return !key || *key == link_id; });
  }
};

Authorities::Authorities(std::shared_ptr<const core::Clock> clock) : table_(std::make_shared<Table>(std::move(clock))) {}

Authorities::~Authorities() = default;

std::shared_ptr<Authority> Authorities::issue_until(std::string link_id, std::vector<kit::RemoteScope> scopes,
                                                    std::int64_t expires_at, bool files_read) {
  std::lock_guard lock(table_->mutex);
  // Must come before `link_id` is moved into the grant.
  const bool born_revoked = table_->suspended(link_id);
  auto authority = std::make_shared<Authority>(
      Authority::Private{},
      Authority::Grant{
          .link_id = std::move(link_id), .scopes = std::move(scopes), .expires_at = expires_at, .files_read = files_read},
      born_revoked, table_->clock);
  std::erase_if(table_->authorities, [](const auto& entry) { return entry.expired(); });
  table_->authorities.push_back(authority);
  return authority;
}

void Authorities::revoke(std::optional<std::string_view> link_id) {
  std::lock_guard lock(table_->mutex);
  std::erase_if(table_->authorities, [&](const std::weak_ptr<const Authority>& entry) {
    const std::shared_ptr<const Authority> authority = entry.lock();
    if (authority == nullptr) return true;
    if (link_id && authority->link_id() != *link_id) return false;
    // Waits for a `with_operation` of this authority that is under way.
    authority->revoke();
    return true;
  });
}

Suspension Authorities::suspend(std::optional<std::string_view> link_id) {
  std::optional<std::string> key;
  if (link_id) key.emplace(*link_id);
  {
    std::lock_guard lock(table_->mutex);
    // The key goes in before the revoke: an authority issued between the two lock holds is born
    // revoked, while the reverse order would let it live through the suspension.
    table_->suspensions.push_back(key);
  }
  revoke(link_id);
  return Suspension(table_, std::move(key));
}

std::size_t Authorities::entries() const {
  std::lock_guard lock(table_->mutex);
  return table_->authorities.size();
}

Suspension& Suspension::operator=(Suspension&& other) noexcept {
  // Without this check a self-move would end the suspension.
  if (this != &other) {
    end();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void Suspension::end() {
  // Moving the pointer out empties the guard, so a second `end` or the destructor returns at the
  // null check.
  const std::shared_ptr<Authorities::Table> table = std::move(table_);
  if (table == nullptr) return;
  std::lock_guard lock(table->mutex);
  // Equal keys are interchangeable, so erasing the first match is enough: of two `link-a` entries
  // one stays and keeps the link suspended.
  const auto entry = std::ranges::find(table->suspensions, key_);
  if (entry != table->suspensions.end()) table->suspensions.erase(entry);
}

}  // namespace vz::remote
