/*
 * Turns the JSON text of a profile answer into a domain user in two steps. read_auth_me_user
 * parses the body and hands its `user` member to read_user, which gathers the members through one
 * JsonObjectReader and asks finish whether the shape held. into_auth_user then weighs lengths,
 * control characters and the number of roles before it builds the AuthUser. No state is shared
 * between calls, and a ProfileUserWire that has been read but not converted has had no value rule
 * applied to it.
 */
#include "account/hosted_service/profile_user_wire.hpp"

#include <algorithm>
#include <array>

#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::account {
namespace {

constexpr std::size_t kMaxNoteBytes = 512;
constexpr std::size_t kMaxRoleNameChars = 64;
constexpr std::size_t kMaxRoleNameBytes = 512;
constexpr std::array<std::string_view, 4> kUserStamps = {"createdAt", "updatedAt", "lastLoginAt", "avatarVariant"};
constexpr std::array<std::string_view, 4> kRoleNotes = {"id", "description", "createdAt", "updatedAt"};

// Strings or null; anything else fails the reader.
template <std::size_t N>
std::vector<std::optional<std::string>> read_notes(core::JsonObjectReader& reader,
                                                   const std::array<std::string_view, N>& names) {
  std::vector<std::optional<std::string>> notes;
  for (std::string_view name : names) notes.push_back(reader.optional_string(name));
  return notes;
}

// The bare form gets an empty notes list, which later passes acceptable_notes because all_of holds
// when there are no elements.
std::optional<ProfileRoleWire> read_role(const core::Json& value) {
  if (value.is_string()) return ProfileRoleWire{value.get<std::string>(), {}};
  if (!value.is_object()) return std::nullopt;
  core::JsonObjectReader reader(value);
  ProfileRoleWire role{.name = reader.string("name"), .notes = read_notes(reader, kRoleNotes)};
  if (!reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  return role;
}

std::optional<ProfileUserWire> read_user(const core::Json& value) {
  core::JsonObjectReader reader(value);
  ProfileUserWire user;
  user.id = reader.string("id");
  user.email = reader.string("email");
  // Absent means false and no roles; null is refused for both.
  if (reader.has("emailVerified")) user.email_verified = reader.boolean("emailVerified");
  const core::Json* roles = reader.has("roles") ? reader.array("roles") : nullptr;
  user.stamps = read_notes(reader, kUserStamps);
  user.account_active = reader.optional_boolean("accountActive");
  (void)reader.optional_boolean("onboardingCompleted");
  // Faults met by the reads above surface here, so the fields of `user` must not be relied on
  // until finish has agreed.
  if (!reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  if (roles == nullptr) return user;
  for (const core::Json& entry : core::json_array_elements(*roles)) {
    auto role = read_role(entry);
    if (!role) return std::nullopt;
    user.roles.push_back(std::move(*role));
  }
  return user;
}

bool acceptable_note(const std::optional<std::string>& note) {
  return !note || (note->size() <= kMaxNoteBytes && !core::has_control(*note));
}

bool acceptable_notes(const std::vector<std::optional<std::string>>& notes) {
  return std::all_of(notes.begin(), notes.end(), acceptable_note);
}

// 64 scalars of valid UTF-8 take at most 256 bytes, so the byte cap never decides alone for such
// names; tested first, it spares counting through an oversized one.
bool acceptable_role_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxRoleNameBytes && core::scalar_count(name) <= kMaxRoleNameChars &&
         !core::has_control(name);
}

}  // namespace

std::expected<domain::AuthUser, AuthApiFailure> ProfileUserWire::into_auth_user() const {
  const auto invalid = std::unexpected(AuthApiFailure::InvalidResponse);
  if (!acceptable_notes(stamps) || roles.size() > domain::AuthUser::kMaxRoles) return invalid;
  // An absent flag passes, since an empty optional does not equal false. This runs before the role
  // names are checked, so an inactive account with an empty role name is Rejected, not
  // InvalidResponse.
  if (account_active == false) return std::unexpected(AuthApiFailure::Rejected);
  std::vector<std::string> names;
  for (const ProfileRoleWire& role : roles) {
    if (!acceptable_notes(role.notes) || !acceptable_role_name(role.name)) return invalid;
    names.push_back(role.name);
  }
  auto user = domain::AuthUser::create(id, email, email_verified, std::move(names));
  if (!user) return invalid;
  return std::move(*user);
}

std::optional<ProfileUserWire> read_auth_me_user(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed);
  const core::Json* user = reader.object("user");
  if (user == nullptr || !reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  return read_user(*user);
}

}  // namespace vz::account
