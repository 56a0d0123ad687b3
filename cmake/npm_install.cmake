# cmake -DDIR=<folder with package.json> -DNPM=<npm> [-DFAILURE_NOTE=<file>] -P npm_install.cmake
#
# Installs a folder's npm packages beside its package.json (where Node
# resolves them) once per change of package.json or package-lock.json,
# whichever build folder asks: every build folder runs this step, and they
# share the one node_modules. A lock beside package.json keeps two builds
# from installing at once, and the installed folder records the digest of the
# files it was installed from, so a second build finds it current and leaves
# it alone instead of deleting it under the first build's running tests.
#
# With FAILURE_NOTE, a failed install does not fail the build: the note
# says why, for the tests that need the packages to skip with, and the next
# build tries again. A good install removes the note.
if(NOT DIR OR NOT NPM)
  message(FATAL_ERROR "npm_install.cmake needs DIR and NPM.")
endif()
set(lock "${DIR}/.npm-install.lock")
file(LOCK "${lock}" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "Could not lock ${lock}: ${locked}")
endif()

file(SHA256 "${DIR}/package.json" manifest_digest)
file(SHA256 "${DIR}/package-lock.json" lock_digest)
set(wanted "${manifest_digest} ${lock_digest}")
set(stamp "${DIR}/node_modules/.vz-installed")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
  string(STRIP "${installed}" installed)
  if(installed STREQUAL wanted)
    if(FAILURE_NOTE)
      file(REMOVE "${FAILURE_NOTE}")
    endif()
    return()
  endif()
endif()

message(STATUS "Installing the npm packages of ${DIR} (npm ci)")
execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
  WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE "${stamp}")
  if(FAILURE_NOTE)
    string(REGEX MATCH "[^\n]*\n?[^\n]*\n?[^\n]*$" last_lines "${errors}")
    file(WRITE "${FAILURE_NOTE}" "npm ci failed in ${DIR} (${result}): ${last_lines}\n")
    message(WARNING "npm ci failed in ${DIR} (${result}); the tests that need these packages will skip.")
    return()
  endif()
  message(FATAL_ERROR "npm ci failed in ${DIR} (${result}):\n${errors}")
endif()
file(WRITE "${stamp}" "${wanted}\n")
if(FAILURE_NOTE)
  file(REMOVE "${FAILURE_NOTE}")
endif()
