# The npm packages that the tests run, defined before the folders so that
# their installs come first in the build: ninja starts the steps that are
# ready in the order its build file names them, and an install named beside
# its tests, near the end of that file, waited for the compiles to run out,
# with a test program's compile and link behind it on one core. The folders
# make their tests depend on these targets.
vz_require_node("The tests")
vz_npm_packages(mcp_sdk_client_packages "${PROJECT_SOURCE_DIR}/tests/support/mcp" "${VZ_NPM}")
include("${PROJECT_SOURCE_DIR}/tests/acp_sdk/packages.cmake")
vz_npm_packages(tickets_mcp_packages "${PROJECT_SOURCE_DIR}/tests/tickets_mcp" "${VZ_NPM}")
# Where a failed install of the agent programs says why; their tests skip.
set(VZ_AGENT_PROGRAMS_INSTALL_NOTE "${PROJECT_BINARY_DIR}/tests/agent_programs/agent-programs-install-failed.txt")
vz_npm_packages(agent_program_packages "${PROJECT_SOURCE_DIR}/tests/agent_programs" "${VZ_NPM}"
  FAILURE_NOTE "${VZ_AGENT_PROGRAMS_INSTALL_NOTE}")
