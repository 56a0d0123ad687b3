#pragma once

// The user of an "/auth/me" answer as the service writes it, and its
// conversion into the sign-in service's user. Reading checks the JSON
// shape (types, required members, the two role forms); the conversion
// checks the values, so the two kinds of fault can be told apart.
//
// Pure; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/hosted_service/auth_api.hpp"
#include "domain/shell/auth_user.hpp"

namespace vz::account {

// A role: a bare name, or an object with `name` and notes of its own.
struct ProfileRoleWire {
  std::string name;
  // `id`, `description`, `createdAt`, `updatedAt` of the object form.
  std::vector<std::optional<std::string>> notes;
};

struct ProfileUserWire {
  std::string id;
  std::string email;
  bool email_verified = false;
  std::vector<ProfileRoleWire> roles;
  // `createdAt`, `updatedAt`, `lastLoginAt`, `avatarVariant`: checked, not kept.
  std::vector<std::optional<std::string>> stamps;
  std::optional<bool> account_active;

  // The user without display name: InvalidResponse for a value that breaks
  // a rule, Rejected for an account marked not active.
  std::expected<domain::AuthUser, AuthApiFailure> into_auth_user() const;
};

// The `user` of an answer body that is one JSON object followed only by
// white space; none when the body is not that.
std::optional<ProfileUserWire> read_auth_me_user(std::string_view body);

}  // namespace vz::account
