// unity-build: excluded
#include "app/lifecycle/updates/app_update_state.hpp"
#include "web/shell_settings.hpp"

// The configure step records when this build was made; a signature made at
// or before it is never accepted.
#ifndef VZ_BUILD_UNIX_SECONDS
#error "VZ_BUILD_UNIX_SECONDS is set by the build"
#endif

namespace vz::app::lifecycle::updates {

UpdateSettings built_update_settings(std::string app_version) {
  return UpdateSettings{.release_host = std::string(web::settings::kReleaseHost),
                        .public_key = std::string(web::settings::kUpdaterPublicKey),
                        .build_timestamp = VZ_BUILD_UNIX_SECONDS,
                        .app_version = std::move(app_version)};
}

}  // namespace vz::app::lifecycle::updates
