# cmake -DSOURCE=<repository> -DWORK=<empty scratch folder> -P npm_packages_test.cmake
#
# Two build folders of one source tree share a folder of npm packages. The
# second one to build must find the packages current and leave them alone
# (an install there would delete the modules under the first one's running
# tests); a changed lockfile installs once more. npm is played by a script
# that logs each install and fills node_modules as npm ci would, after
# emptying it.
if(NOT SOURCE OR NOT WORK)
  message(FATAL_ERROR "npm_packages_test.cmake needs SOURCE and WORK.")
endif()
file(REMOVE_RECURSE "${WORK}")
set(packages "${WORK}/packages")
file(MAKE_DIRECTORY "${packages}")
file(WRITE "${packages}/package.json" "{\"name\":\"probe\",\"private\":true}\n")
file(WRITE "${packages}/package-lock.json" "{\"lockfileVersion\":3,\"v\":1}\n")
set(npm "${WORK}/npm")
file(WRITE "${npm}" "#!/bin/sh\nset -e\necho \"$*\" >> '${WORK}/installs.log'\nrm -rf node_modules\nmkdir node_modules\ntouch node_modules/module.js\n")
file(CHMOD "${npm}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(project "${WORK}/project")
file(MAKE_DIRECTORY "${project}")
file(WRITE "${project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(npm_packages_probe NONE)
include(\"${SOURCE}/cmake/VzTargets.cmake\")
set(PROJECT_SOURCE_DIR \"${SOURCE}\")
vz_npm_packages(probe_packages \"${packages}\" \"${npm}\")
")

function(build folder)
  execute_process(COMMAND "${CMAKE_COMMAND}" -G Ninja -S "${project}" -B "${WORK}/${folder}"
    RESULT_VARIABLE configured OUTPUT_QUIET)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "configuring ${folder} failed")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/${folder}" RESULT_VARIABLE built OUTPUT_QUIET)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "building ${folder} failed")
  endif()
endfunction()

function(expect_installs count what)
  set(lines "")
  if(EXISTS "${WORK}/installs.log")
    file(STRINGS "${WORK}/installs.log" lines)
  endif()
  list(LENGTH lines seen)
  if(NOT seen EQUAL count)
    message(FATAL_ERROR "${what}: expected ${count} installs, saw ${seen}")
  endif()
  if(NOT EXISTS "${packages}/node_modules/module.js")
    message(FATAL_ERROR "${what}: the installed modules are gone")
  endif()
endfunction()

build(dev)
expect_installs(1 "the first build folder")
file(TOUCH "${packages}/node_modules/left-by-the-first-build")
build(release)
expect_installs(1 "a second build folder")
if(NOT EXISTS "${packages}/node_modules/left-by-the-first-build")
  message(FATAL_ERROR "a second build folder replaced the installed modules")
endif()
build(dev)
expect_installs(1 "the first build folder again")

file(WRITE "${packages}/package-lock.json" "{\"lockfileVersion\":3,\"v\":2}\n")
build(release)
expect_installs(2 "a changed lockfile")
build(dev)
expect_installs(2 "the other build folder after the change")
message(STATUS "npm packages: installed once per lockfile")
