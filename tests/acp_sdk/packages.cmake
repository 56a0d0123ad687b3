# The protocol SDK our test agent runs on, installed beside package.json where
# Node resolves it, only when the lockfile changed. Included by the tests'
# npm packages (tests/npm_packages.cmake) and by the protocol benchmark;
# defines `acp_sdk_packages` once.
if(TARGET acp_sdk_packages)
  return()
endif()
vz_require_node("The chat session tests and the protocol benchmark")
vz_npm_packages(acp_sdk_packages "${PROJECT_SOURCE_DIR}/tests/acp_sdk" "${VZ_NPM}")
