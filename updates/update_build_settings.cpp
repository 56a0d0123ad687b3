// unity-build: excluded
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "libs/core/json/json.hpp"
#include "libs/core/log.hpp"
#include "updates/app_update_state.hpp"
#include "web/shell_settings.hpp"

// The configure step records when this build was made; a signature made at
// or before it is never accepted.
#ifndef VZ_BUILD_UNIX_SECONDS
#error "VZ_BUILD_UNIX_SECONDS is set by the build"
#endif

namespace vz::updates {
namespace {

#ifdef VZ_TEST_RELEASE_HOST_BUILD
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Test builds only: the file that VZ_TEST_RELEASE_HOST names, a JSON object
// {"host", "connectTo", "trustPemFile", "publicKey"}, puts the window tests'
// own release host, its address, the authority of its certificate and
// their signing key in place of this build's. A file that does not read,
// or names no host or key, leaves the settings as built. Read once: the
// update commands ask for the target on every call.
struct TestReleaseHost {
  std::string host;
  std::string public_key;
  std::string connect_to;
  std::string trust_pem_file;
};

std::optional<TestReleaseHost> read_test_release_host() {
  const char* named = std::getenv("VZ_TEST_RELEASE_HOST");
  if (named == nullptr) return std::nullopt;
  auto parsed = core::parse_json(file_text(named));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& host = *parsed;
  const auto text = [&host](const char* name) {
    return host.contains(name) && host[name].is_string() ? host[name].get<std::string>() : std::string();
  };
  TestReleaseHost read{.host = text("host"),
                       .public_key = text("publicKey"),
                       .connect_to = text("connectTo"),
                       .trust_pem_file = text("trustPemFile")};
  if (read.host.empty() || read.public_key.empty()) {
    core::log_warn("app_update.test_release_host_unreadable");
    return std::nullopt;
  }
  return read;
}

const std::optional<TestReleaseHost>& test_release_host() {
  static const std::optional<TestReleaseHost> read = read_test_release_host();
  return read;
}

void use_test_release_host(UpdateSettings& settings) {
  const std::optional<TestReleaseHost>& host = test_release_host();
  if (!host) return;
  settings.release_host = host->host;
  settings.public_key = host->public_key;
  if (!host->connect_to.empty()) settings.connect_to = {host->connect_to};
  if (!host->trust_pem_file.empty()) settings.extra_trust_pem = file_text(host->trust_pem_file);
  core::log_warn("app_update.test_release_host_used");
}
#endif

}  // namespace

std::optional<platform::UpdateTarget> test_release_target() {
#ifdef VZ_TEST_RELEASE_HOST_BUILD
  if (test_release_host()) return platform::UpdateTarget::resolve("linux", "x86_64", platform::BundleKind::AppImage);
#endif
  return std::nullopt;
}

UpdateSettings built_update_settings(std::string app_version) {
  UpdateSettings settings{.release_host = std::string(web::settings::kReleaseHost),
                          .public_key = std::string(web::settings::kUpdaterPublicKey),
                          .build_timestamp = VZ_BUILD_UNIX_SECONDS,
                          .app_version = std::move(app_version)};
#ifdef VZ_TEST_RELEASE_HOST_BUILD
  use_test_release_host(settings);
#endif
  return settings;
}

}  // namespace vz::updates
