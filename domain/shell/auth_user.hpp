#pragma once

// The signed-in user of the hosted service and the sign-in state the window
// is shown. Plain values: the sign-in service builds and checks users and
// publishes snapshots; nothing here does input or output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/app_error.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

// A required visible text: not empty, no surrounding Unicode white space, no
// control character, at most `max_chars` Unicode scalar values.
bool valid_required_text(std::string_view text, std::size_t max_chars);

// A required text of at most 320 characters with no white space anywhere and
// exactly one at sign, splitting a local part of 1 to 64 characters from a
// domain of 1 to 255 characters. Nothing else is checked.
bool valid_email(std::string_view text);

// A user as the hosted sign-in service sends it.
struct AuthUserWire {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  bool email_verified = false;
  std::vector<std::string> roles;
};

// Members: "id" and "email" required strings; "name" a string or null;
// "emailVerified" a boolean (false when missing); "roles" an array of names
// or of objects carrying "name" (empty when missing). Other members are
// ignored.
std::expected<AuthUserWire, core::JsonError> read_auth_user_wire(const core::Json& value,
                                                                 const std::string& path = "$");

struct AuthUser {
  static constexpr std::size_t kMaxIdChars = 256;
  static constexpr std::size_t kMaxNameChars = 128;
  static constexpr std::size_t kMaxRoles = 32;
  static constexpr std::size_t kMaxRoleChars = 64;

  std::string id;
  std::string email;
  std::vector<std::string> roles;
  std::optional<std::string> name;  // the display name the account chose
  bool email_verified = false;

  // A user without display name, from the account profile reply. Checks the
  // id, the e-mail address and the roles, in that order.
  static std::expected<AuthUser, AppError> create(std::string id, std::string email, bool email_verified,
                                                  std::vector<std::string> roles);
  // Checks the id, the e-mail address, the name and the roles, in that order.
  static std::expected<AuthUser, AppError> from_wire(AuthUserWire wire);

  // The first failing check decides the sentence; nothing is trimmed or
  // otherwise changed.
  std::expected<void, AppError> validate() const;

  // The display name, or the e-mail address up to its first at sign with the
  // first character upper-cased, at most 128 characters.
  std::string visible_name() const;

  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

// The wire form followed by `AuthUser::from_wire`; a failed check fails the
// read with the check's text as its message.
std::expected<AuthUser, core::JsonError> read_auth_user(const core::Json& value, const std::string& path = "$");

// ---------------------------------------------------------------------------
// The sign-in state as the window receives it.

enum class SignInStep : std::uint8_t { Starting, WaitingForBrowser, Exchanging };

struct AuthPhase {
  struct Restoring {
    friend bool operator==(const Restoring&, const Restoring&) = default;
  };
  struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  struct SigningIn {
    SignInStep step = SignInStep::Starting;
    friend bool operator==(const SigningIn&, const SigningIn&) = default;
  };
  struct SignedIn {
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };

  std::variant<Restoring, SignedOut, SigningIn, SignedIn> value;

  friend bool operator==(const AuthPhase&, const AuthPhase&) = default;
};

enum class AuthProblem : std::uint8_t {
  SignInUnavailable,
  BrowserUnavailable,
  SignInTimedOut,
  SessionUnavailable,
  ServiceUnavailable,
  UnexpectedResponse,
  CredentialStoreUnavailable,
  // The service would not let a new sign-in read the account with the
  // tokens it had just issued (not a restore of a session it held).
  SignInRefused,
  // The hosted service's certificate was refused: not trusted, another
  // host's, or out of date. Nothing was sent to it.
  CertificateUntrusted,
};

// What the user is told when the hosted service's certificate was refused,
// whichever of its calls met it.
inline constexpr std::string_view kCertificateUntrustedSentence =
    "The Velmora service's certificate was not trusted, so Velmora did not connect to it.";

// Stable snake_case code and the sentence shown to the user.
std::string_view code(AuthProblem problem);
std::string_view message(AuthProblem problem);

// What the window may show of the user; each member only when known.
struct AuthSnapshotUser {
  std::optional<std::string> email;
  std::optional<std::string> name;

  // The signed-in user's e-mail address and visible name.
  static AuthSnapshotUser of(const AuthUser& user);

  friend bool operator==(const AuthSnapshotUser&, const AuthSnapshotUser&) = default;
};

struct AuthSnapshot {
  static constexpr std::uint16_t kSchemaVersion = 2;
  // The window reads the revision as a JavaScript number, so the publisher
  // keeps it at or below 2^53 - 1.
  static constexpr std::uint64_t kMaxRevision = (std::uint64_t{1} << 53) - 1;

  std::uint64_t revision = 0;
  AuthPhase phase;
  std::optional<AuthSnapshotUser> user;
  bool can_reopen_browser = false;
  std::optional<AuthProblem> problem;

  friend bool operator==(const AuthSnapshot&, const AuthSnapshot&) = default;
};

// {"schemaVersion": 2, "revision", "phase", "user"?, "canReopenBrowser",
// "problem"?}; absent user and problem leave no member.
core::Json to_json(const AuthSnapshot& snapshot);

}  // namespace vz::domain
