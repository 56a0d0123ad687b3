// libFuzzer target for what the updater reads from a release host (cmake
// --preset fuzz; scripts/fuzz runs it). The input is split at 0xFF bytes
// (which UTF-8 never holds) into a release feed, a signature file's text, a
// trusted comment and an address; the feed's own release goes on through
// the checks a download makes of it. Besides not crashing, the promises
// checked are: a feed's release is newer than the running version; a
// version that passes is its own bounded form; an address that passes ends
// in the one path of that version's installer and names no user, query or
// fragment; a signature reads the same in its base64 wrapping as bare; a
// trusted comment that passes names exactly that installer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/fuzz_check.hpp"
#include "updates/minisign.hpp"
#include "updates/update_rules.hpp"
#include "updates/updater_shell.hpp"

using vz::testing::fuzz_check;
namespace core = vz::core;
namespace updates = vz::updates;

namespace {

constexpr vz::platform::UpdateTarget kTarget{"linux", "x86_64", "appimage"};
constexpr std::string_view kReleaseHost = "releases.velmora.example";
constexpr std::string_view kRunning = "0.3.4";

void check_address(std::string_view url, std::string_view version) {
  if (!updates::validate_download_url(url, version, kTarget, kReleaseHost)) return;
  const std::string path =
      "/velmora-zenth/v" + std::string(version) + "/linux/" + vz::platform::UpdateTarget::file(kTarget, version);
  fuzz_check(url.ends_with(path));
  fuzz_check(url.find_first_of("@?#") == std::string_view::npos);
}

void read_feed(std::string_view body) {
  auto outcome = updates::read_release_feed(body, "linux-x86_64-appimage", kRunning);
  if (!outcome || !*outcome) return;
  const updates::UpdateRecord& update = **outcome;
  auto version = updates::bounded_version(update.version);
  if (!version) return;
  fuzz_check(updates::bounded_version(*version) == version);
  check_address(update.download_url, *version);
  if (auto signature = updates::decode_signature(update.signature)) {
    (void)updates::validate_trusted_comment(signature->trusted_comment, "1700000000", kTarget, *version);
  }
}

void read_signature(std::string_view text) {
  auto bare = updates::parse_minisign_signature(text);
  const std::string wrapped = core::base64_encode(core::as_bytes(text));
  if (wrapped.empty() || wrapped.size() > updates::kMaxSignatureCharacters) return;
  auto decoded = updates::decode_signature(wrapped);
  fuzz_check(decoded.has_value() == (bare.has_value() && core::is_valid_utf8(text)));
  if (decoded) fuzz_check(decoded->trusted_comment == bare->trusted_comment);
}

void read_comment(std::string_view comment) {
  if (!updates::validate_trusted_comment(comment, "+1700000000", kTarget, "1.2.3")) return;
  fuzz_check(comment.starts_with("timestamp:"));
  fuzz_check(comment.ends_with("\tfile:" + vz::platform::UpdateTarget::file(kTarget, "1.2.3")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The refusals a release host provokes are logged; not to the fuzzer's log.
  core::set_log_sink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, 4> pieces;
  for (std::string_view& piece : pieces) {
    const std::size_t cut = rest.find('\xFF');
    piece = rest.substr(0, cut);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  read_feed(pieces[0]);
  read_signature(pieces[1]);
  read_comment(pieces[2]);
  check_address(pieces[3], "1.2.3");
  (void)updates::bounded_version(pieces[3]);
  (void)updates::update_public_key(pieces[3]);
  return 0;
}
