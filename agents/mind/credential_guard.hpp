#pragma once

// The guard every text of an Agent tool call passes before it can reach
// memory, skills, routines or mail, and that every memory entry passes
// before a search returns it. It never redacts: a text that looks like a
// credential is refused whole.
//
// Shapes: an oversized text; a private-key block; a vendor token from the
// shared table of credential shapes (libs/core/credential_shapes.hpp: the
// vendor prefixes with their tails, AWS key ids, JSON Web Tokens); a
// credential keyword assigned a value; two UUIDs joined by a colon.
//
// Pure functions; any thread.

#include <cstdint>
#include <string_view>

namespace vz::agents {

enum class GuardVerdict : std::uint8_t { Clean, TextTooLong, CredentialRefused };

// What kind of secret a refused text holds, for a sentence that names it.
enum class SecretKind : std::uint8_t { None, PrivateKey, AccessToken, Assignment, UuidPair };

inline constexpr std::size_t kGuardMaxBytes = 24'000;

struct GuardFinding {
  GuardVerdict verdict = GuardVerdict::Clean;
  SecretKind kind = SecretKind::None;
};

GuardFinding inspect_secret(std::string_view text);
// The shapes alone, without the size bound: for whole files (memory texts
// and skill sources) that the mind service is asked to store.
SecretKind find_secret(std::string_view text);
inline GuardVerdict guard_secret(std::string_view text) { return inspect_secret(text).verdict; }

// "a private key", "an access token", "a password or key assignment",
// "a pair of identifiers joined by a colon".
std::string_view secret_kind_words(SecretKind kind);
// One fixed sentence per kind that says why a text was not stored:
// "This text holds an access token. Remove it before saving."
std::string_view secret_refusal_sentence(SecretKind kind);

// The pieces of the guard, for tests.
bool contains_secret_assignment(std::string_view lowered);
bool contains_uuid_pair(std::string_view text);

}  // namespace vz::agents
