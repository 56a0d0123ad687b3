/*
 * Reads, checks and presents the signed-in user. JSON first becomes an AuthUserWire, where only
 * the shape is checked, then AuthUser::from_wire applies the limits on id, email, name and roles.
 * AuthUser::create reaches the same id, email and role checks without JSON. In the other direction
 * a user is reduced to email and visible name for AuthSnapshot, which to_json writes together with
 * phase and problem.
 */
#include "domain/shell/auth_user.hpp"

#include <nlohmann/json.hpp>

#include "domain/visible_text.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// The limits count Unicode scalars, not bytes. The total is the sum of the parts: 64 for the local
// part, 1 for the "@" and 255 for the domain.
constexpr std::size_t kMaxEmailChars = 320;
constexpr std::size_t kMaxLocalPartChars = 64;
constexpr std::size_t kMaxDomainChars = 255;

AppError invalid_id() { return AppError::invalid_request("The authentication user identifier is invalid."); }
AppError invalid_email() { return AppError::invalid_request("The authentication email address is invalid."); }
AppError invalid_name() { return AppError::invalid_request("The authentication display name is invalid."); }
AppError invalid_roles() { return AppError::invalid_request("The authentication role list is invalid."); }

// The walk visits the whole text, so the flag must keep an earlier hit instead of being
// overwritten by the next character.
bool has_white_space(std::string_view text) {
  bool found = false;
  core::for_each_scalar(text, [&](char32_t scalar) { found = found || core::is_white_space(scalar); });
  return found;
}

// An empty list is valid and repeated names are not refused; only the number of roles and the text
// of each one count.
bool valid_roles(const std::vector<std::string>& roles) {
  if (roles.size() > AuthUser::kMaxRoles) return false;
  for (const auto& role : roles) {
    if (!valid_required_text(role, AuthUser::kMaxRoleChars)) return false;
  }
  return true;
}

// The id is checked first, so when both values are bad the caller hears about the id.
std::expected<void, AppError> check_id_and_email(const std::string& id, const std::string& email) {
  if (!valid_required_text(id, AuthUser::kMaxIdChars)) return std::unexpected(invalid_id());
  if (!valid_email(email)) return std::unexpected(invalid_email());
  return {};
}

constexpr std::string_view kRolesMessage =
    "data did not match any form of the roles: expected a list of role names or a list of objects with a "
    "string `name`";

// A role in the object form: its name, whatever else it carries.
struct NamedRole {
  std::string name;
};
// Other members of a role object are ignored: {"name":"admin","level":3} reads as "admin".
constexpr auto kNamedElement = core::codec::record<NamedRole>("NamedRole", {.unknown = core::UnknownMembers::Ignore},
                                                              core::codec::field("name", &NamedRole::name));

// Roles come either as names or as objects carrying "name"; one array holds
// one form only.
std::expected<std::vector<std::string>, core::JsonError> read_roles(const core::Json& value, const std::string& path) {
  // One message at the path of the whole list serves every way the list can be wrong, so the
  // codec's own error for a single element is dropped below.
  const core::JsonError failure{path, std::string(kRolesMessage)};
  if (!value.is_array()) return std::unexpected(failure);
  std::vector<std::string> names;
  names.reserve(value.size());
  // The first element settles the form for the rest, so ["admin",{"name":"editor"}] is refused.
  // The empty check guards the access to element 0, and an empty array gives an empty list.
  const bool as_names = !value.empty() && value[0].is_string();
  for (const core::Json& element : value) {
    if (as_names) {
      if (!element.is_string()) return std::unexpected(failure);
      names.push_back(element.get<std::string>());
      continue;
    }
    auto named = kNamedElement.read(element);
    if (!named) return std::unexpected(failure);
    names.push_back(std::move(named->name));
  }
  return names;
}

}  // namespace

bool valid_required_text(std::string_view text, std::size_t max_chars) { return valid_visible_text(text, max_chars); }

// A plausibility check, not a full address grammar: a domain needs no dot here. Splitting at the
// last "@" leaves any earlier one in the local part, where it is refused, so "a@b@c" fails on
// "a@b".
bool valid_email(std::string_view text) {
  if (!valid_required_text(text, kMaxEmailChars)) return false;
  if (has_white_space(text)) return false;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || core::scalar_count(local) > kMaxLocalPartChars) return false;
  if (local.find('@') != std::string_view::npos) return false;
  return !domain.empty() && core::scalar_count(domain) <= kMaxDomainChars;
}

namespace {

namespace codec = core::codec;

// Only "name" takes null: a null flag is a value of the wrong type. Members
// the service adds later are ignored.
constexpr auto kAuthUserWire = codec::record<AuthUserWire>(
    "AuthUserWire", {.unknown = core::UnknownMembers::Ignore}, codec::field("id", &AuthUserWire::id),
    codec::field("email", &AuthUserWire::email), codec::field("name", &AuthUserWire::name),
    codec::field("emailVerified", &AuthUserWire::email_verified).defaulted(),
    codec::field("roles", &AuthUserWire::roles,
                 codec::custom<std::vector<std::string>>(
                     read_roles, [](const std::vector<std::string>& roles) { return core::Json(roles); }))
        .defaulted());

}  // namespace

// Says nothing about lengths or the email's form; a wire value has to go through
// AuthUser::from_wire before those rules hold.
std::expected<AuthUserWire, core::JsonError> read_auth_user_wire(const core::Json& value, const std::string& path) {
  return kAuthUserWire.read(value, path);
}

// The checks run before anything is moved, and the name stays unset, so visible_name() falls back
// to the email.
std::expected<AuthUser, AppError> AuthUser::create(std::string id, std::string email, bool email_verified,
                                                   std::vector<std::string> roles) {
  VZ_TRY(check_id_and_email(id, email));
  if (!valid_roles(roles)) return std::unexpected(invalid_roles());
  AuthUser user;
  user.id = std::move(id);
  user.email = std::move(email);
  user.roles = std::move(roles);
  user.email_verified = email_verified;
  return user;
}

// Fills the user first and validates it afterwards; if a rule is broken, the half-checked user is
// dropped and only the error leaves.
std::expected<AuthUser, AppError> AuthUser::from_wire(AuthUserWire wire) {
  AuthUser user;
  user.id = std::move(wire.id);
  user.email = std::move(wire.email);
  user.roles = std::move(wire.roles);
  user.name = std::move(wire.name);
  user.email_verified = wire.email_verified;
  VZ_TRY(user.validate());
  return user;
}

std::expected<void, AppError> AuthUser::validate() const {
  VZ_TRY(check_id_and_email(id, email));
  if (name && !valid_required_text(*name, kMaxNameChars)) return std::unexpected(invalid_name());
  if (!valid_roles(roles)) return std::unexpected(invalid_roles());
  return {};
}

std::string AuthUser::visible_name() const {
  if (name) return *name;
  const std::string_view local = std::string_view(email).substr(0, std::string_view(email).find('@'));
  if (local.empty()) return {};
  // The first character may take several bytes, so its decoded length decides what is upper-cased;
  // cutting after one byte would split an "é".
  const std::size_t first_length = core::decode_utf8(local, 0).length;
  std::string out = core::to_upper_full(local.substr(0, first_length));
  out.append(local.substr(first_length));
  // Clipping comes last because full upper-casing can lengthen the text, as "ß" becomes "SS".
  return std::string(core::clip_scalars(out, kMaxNameChars));
}

// A broken user rule is reported at the path of the whole user object, not at the member that
// caused it.
std::expected<AuthUser, core::JsonError> read_auth_user(const core::Json& value, const std::string& path) {
  auto wire = VZ_TRY(read_auth_user_wire(value, path));
  auto user = AuthUser::from_wire(std::move(wire));
  if (!user) return std::unexpected(core::JsonError{path, user.error().to_string()});
  // The result has another error type than the local variable, so the user has to be moved out
  // explicitly to avoid a copy.
  return std::move(*user);
}

// With no default label, compilers that check enum switches can point out a kind that was added
// but not handled. The return after the switch serves values outside the enum.
std::string_view code(AuthProblem problem) {
  switch (problem) {
    case AuthProblem::SignInUnavailable:
      return "sign_in_unavailable";
    case AuthProblem::BrowserUnavailable:
      return "browser_unavailable";
    case AuthProblem::SignInTimedOut:
      return "sign_in_timed_out";
    case AuthProblem::SessionUnavailable:
      return "session_unavailable";
    case AuthProblem::ServiceUnavailable:
      return "service_unavailable";
    case AuthProblem::UnexpectedResponse:
      return "unexpected_response";
    case AuthProblem::CredentialStoreUnavailable:
      return "credential_store_unavailable";
    case AuthProblem::SignInRefused:
      return "sign_in_refused";
    case AuthProblem::CertificateUntrusted:
      return "certificate_untrusted";
  }
  return "unexpected_response";
}

// Falls back to the same kind as code(), so the code and sentence in a snapshot still belong
// together for an unknown value.
std::string_view message(AuthProblem problem) {
  switch (problem) {
    case AuthProblem::SignInUnavailable:
      return "Velmora could not start sign-in. Try again.";
    case AuthProblem::BrowserUnavailable:
      return "Velmora could not open the sign-in page.";
    case AuthProblem::SignInTimedOut:
      return "Sign-in timed out. Try again when you are ready.";
    case AuthProblem::SessionUnavailable:
      return "Velmora could not restore this session.";
    case AuthProblem::ServiceUnavailable:
      return "Velmora is unavailable. Check your connection and retry.";
    case AuthProblem::UnexpectedResponse:
      return "Velmora returned an unexpected response. Try again.";
    case AuthProblem::CredentialStoreUnavailable:
      return "Your system credential store is unavailable, so Velmora will not remember your sign-in after it "
             "quits.";
    case AuthProblem::SignInRefused:
      return "The Velmora service refused this sign-in. Try signing in again.";
    case AuthProblem::CertificateUntrusted:
      return kCertificateUntrustedSentence;
  }
  return "Velmora returned an unexpected response. Try again.";
}

// Takes only what is shown; the id, the roles and the verified flag stay out of the snapshot.
AuthSnapshotUser AuthSnapshotUser::of(const AuthUser& user) { return {user.email, user.visible_name()}; }

namespace {

std::string_view step_name(SignInStep step) {
  switch (step) {
    case SignInStep::Starting:
      return "starting";
    case SignInStep::WaitingForBrowser:
      return "waitingForBrowser";
    case SignInStep::Exchanging:
      return "exchanging";
  }
  return "starting";
}

// The variant's index picks the name, so kKinds must keep the order of the alternatives in
// AuthPhase: reordering one alone would mislabel phases without a compile error. Only a sign-in
// under way carries a step.
core::Json phase_json(const AuthPhase& phase) {
  static constexpr std::string_view kKinds[] = {"restoring", "signedOut", "signingIn", "signedIn"};
  core::Json out = core::Json::object();
  out["kind"] = kKinds[phase.value.index()];
  if (const auto* signing_in = std::get_if<AuthPhase::SigningIn>(&phase.value)) {
    out["step"] = step_name(signing_in->step);
  }
  return out;
}

}  // namespace

// An absent user or problem is left out instead of written as null, and the same goes for the
// user's email and name. A user with neither therefore appears as an empty object, which a reader
// can tell from no user at all.
core::Json to_json(const AuthSnapshot& snapshot) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = AuthSnapshot::kSchemaVersion;
  out["revision"] = snapshot.revision;
  out["phase"] = phase_json(snapshot.phase);
  if (snapshot.user) {
    core::Json user = core::Json::object();
    if (snapshot.user->email) user["email"] = *snapshot.user->email;
    if (snapshot.user->name) user["name"] = *snapshot.user->name;
    out["user"] = std::move(user);
  }
  out["canReopenBrowser"] = snapshot.can_reopen_browser;
  if (snapshot.problem) {
    core::Json problem = core::Json::object();
    problem["code"] = code(*snapshot.problem);
    problem["message"] = message(*snapshot.problem);
    out["problem"] = std::move(problem);
  }
  return out;
}

}  // namespace vz::domain
