# The protocol SDK our test agent runs on, installed beside package.json where
# Node resolves it, only when the lockfile changed. Included by the session
# tests and by the protocol benchmark; defines `acp_sdk_packages` once.
if(TARGET acp_sdk_packages)
  return()
endif()
find_program(VZ_NODE node)
find_program(VZ_NPM npm)
if(NOT VZ_NODE OR NOT VZ_NPM)
  message(FATAL_ERROR "The chat session tests and the protocol benchmark need Node.js with npm.")
endif()
set(vz_acp_sdk_dir "${PROJECT_SOURCE_DIR}/tests/acp_sdk")
add_custom_command(
  OUTPUT "${vz_acp_sdk_dir}/node_modules/.vz-installed"
  COMMAND "${VZ_NPM}" ci --ignore-scripts --no-audit --no-fund
  COMMAND "${CMAKE_COMMAND}" -E touch "${vz_acp_sdk_dir}/node_modules/.vz-installed"
  WORKING_DIRECTORY "${vz_acp_sdk_dir}"
  DEPENDS "${vz_acp_sdk_dir}/package.json" "${vz_acp_sdk_dir}/package-lock.json"
  COMMENT "Installing the protocol SDK of the test agent (npm ci)"
  VERBATIM)
add_custom_target(acp_sdk_packages ALL DEPENDS "${vz_acp_sdk_dir}/node_modules/.vz-installed")
