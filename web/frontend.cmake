# The front end: a TypeScript + React application in app/, type-checked and
# built by Vite into the build tree, where the asset compiler embeds it.
#
# Sets VZ_FRONTEND_DIST (the built folder) and VZ_FRONTEND_BUILT (the file
# that stands for a finished build of it).
#
# The front end's contract with the core, app/src/bridge/commands.ts, is
# generated from the command catalog into the source tree (the target
# vz_write_commands_ts); a test of the desktop program checks it is current.

set(VZ_FRONTEND_MIN_NODE 20.19)
find_program(VZ_NODE node)
find_program(VZ_NPM npm)
if(NOT VZ_NODE OR NOT VZ_NPM)
  message(FATAL_ERROR "The front end needs Node.js ${VZ_FRONTEND_MIN_NODE} or newer with npm; "
                      "node or npm was not found on PATH.")
endif()
execute_process(COMMAND "${VZ_NODE}" --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" node_version "${node_version}")
if(NOT node_version OR node_version VERSION_LESS VZ_FRONTEND_MIN_NODE)
  message(FATAL_ERROR "The front end needs Node.js ${VZ_FRONTEND_MIN_NODE} or newer; "
                      "${VZ_NODE} is version '${node_version}'. Install a newer Node.js and configure again.")
endif()

set(app "${CMAKE_CURRENT_SOURCE_DIR}/app")
set(VZ_FRONTEND_DIST "${CMAKE_CURRENT_BINARY_DIR}/dist")
set(VZ_FRONTEND_BUILT "${VZ_FRONTEND_DIST}/index.html")
set(frontend_env VZ_DIST=${VZ_FRONTEND_DIST})

# Dependencies install only when the lockfile changed. They live beside
# package.json (where Node resolves them), shared by every build folder: a
# second build folder finds them current and leaves them in place.
vz_npm_packages(frontend_packages "${app}" "${VZ_NPM}")
set(installed "${frontend_packages_STAMP}")

file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
  "${app}/src/*" "${app}/public/*" "${app}/build/*" "${app}/test/*")
list(APPEND frontend_sources "${app}/index.html" "${app}/vite.config.ts" "${app}/vitest.config.ts"
  "${app}/tsconfig.json")

# The type check runs against the generated contract, so a call of a command
# or an argument that the catalog lacks, or a use of a reply member that its
# record does not have, fails the build.
set(tsconfig "${app}/tsconfig.json")
set(typechecked "${CMAKE_CURRENT_BINARY_DIR}/frontend-typecheck.stamp")
add_custom_command(
  OUTPUT "${typechecked}"
  COMMAND "${VZ_NODE}" "${app}/node_modules/typescript/bin/tsc" --noEmit -p "${tsconfig}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${typechecked}"
  WORKING_DIRECTORY "${app}"
  DEPENDS "${installed}" ${frontend_sources} "${tsconfig}"
  COMMENT "Type-checking the front end"
  VERBATIM)

add_custom_command(
  OUTPUT "${VZ_FRONTEND_BUILT}"
  COMMAND "${CMAKE_COMMAND}" -E env ${frontend_env} "${VZ_NODE}" "${app}/node_modules/vite/bin/vite.js" build
          --logLevel warn
  WORKING_DIRECTORY "${app}"
  DEPENDS "${typechecked}"
  COMMENT "Building the front end (vite build)"
  VERBATIM)

if(VZ_BUILD_TESTS)
  set(vitest "${app}/node_modules/vitest/vitest.mjs")
  add_test(NAME web_app_unit COMMAND "${VZ_NODE}" "${vitest}" run --project unit --project unit-alone
           WORKING_DIRECTORY "${app}")
  add_test(NAME web_app_bundle COMMAND "${VZ_NODE}" "${vitest}" run --project bundle WORKING_DIRECTORY "${app}")
  set_tests_properties(web_app_unit web_app_bundle PROPERTIES ENVIRONMENT "${frontend_env}")
  set_tests_properties(web_app_bundle PROPERTIES TIMEOUT 240)
  # The suite's longest program: a build folder without timings of its own
  # (a fresh clone) starts it first, so that it does not run alone at the end.
  # Its thousand cases take minutes on a machine whose cores the window tests
  # share, so it gets a longer limit than the short programs.
  set_tests_properties(web_app_unit PROPERTIES COST 90 TIMEOUT 600)
endif()
