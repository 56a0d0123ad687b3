# One static library per part: a folder, less its sub-folders that have a
# CMakeLists.txt of their own (each of those is a part too). Sources are the
# part's .cpp files except tests (*_test.cpp) and fuzz targets (*_fuzz.cpp);
# tests of the part form one test program run by CTest.

# Headers that almost every translation unit pulls in anyway: compiled once per
# target instead of once per file.
set(VZ_PRECOMPILED_HEADERS
  <string> <string_view> <vector> <optional> <expected> <memory> <functional>
  <nlohmann/json.hpp>)

# vz_precompiled_header_owners(): the two targets whose precompiled headers
# every library and every test program reuse. They compile one empty source
# with the flags all targets share; a target with other flags that change
# what the headers mean gets a -Winvalid-pch warning and compiles them itself.
function(vz_precompiled_header_owners)
  set(empty "${PROJECT_BINARY_DIR}/vz_precompiled_header.cpp")
  file(CONFIGURE OUTPUT "${empty}" CONTENT "// Owns a shared precompiled header.\n")
  add_library(vz_pch OBJECT "${empty}")
  target_link_libraries(vz_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(vz_pch PRIVATE ${VZ_PRECOMPILED_HEADERS})
  if(VZ_BUILD_TESTS)
    add_library(vz_test_pch OBJECT "${empty}")
    target_link_libraries(vz_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    target_precompile_headers(vz_test_pch PRIVATE ${VZ_PRECOMPILED_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# Unity builds: every target compiles its sources in batches of
# VZ_UNITY_BATCH_SIZE files, one translation unit per batch, so the headers
# that the precompiled set leaves out (Boost.Asio, GoogleTest's matchers, GTK,
# the JSON codec) are parsed once per batch instead of once per file.
#
# Joined sources share one translation unit, so two sources of one target
# must not define the same internal name (a `kFoo` or a helper in an
# anonymous namespace), and a test must not write `testing::` for
# `vz::testing` where its folder has a `testing` namespace of its own (write
# `vz::testing::`). A clash shows as a redefinition, a conflicting
# declaration or an ambiguous call in a build/.../Unity/unity_N_cxx.cxx file,
# or shows nowhere: a call to an internal helper whose batch neighbour,
# earlier in the batch, defines one of the same name that fits the call's
# arguments better (`id(int)` beside `id(unsigned)`) silently calls the
# neighbour's. Give internal functions names that say what they do rather
# than short common ones.
# Rename the name where that is cheap; otherwise make the source opt out with
# this line at its top, giving the reason:
#   // unity-build: excluded (defines kFoo, as bar.cpp does)
# Such a source is compiled alone. CMake reads the line when it configures,
# which a new source triggers by itself; after marking a source the build
# already knew, configure again (cmake --preset dev).
#
# A whole target opts out with NO_UNITY (vz_library(... NO_UNITY) or
# vz_tests(... NO_UNITY)); VZ_UNITY=OFF compiles every source alone, which
# also shows an #include that a source forgot because a batch neighbour had
# it. Check a change against every batching at once with
# -DVZ_UNITY_BATCH_SIZE=0 (one batch per target): if that builds, any batch
# size does.
option(VZ_UNITY "Compile each target's sources in batches (unity build)" ON)
# Sixty-four sources a batch: against thirty-two, a clean dev build takes 9 %
# less processor time on thirteen cores, with no more wall time, and 3.5 %
# less time on two, while the largest compile needs about 5.3 GB where it
# needed 4.6. A hundred and twenty-eight saves little more and lengthens the
# build on many cores.
set(VZ_UNITY_BATCH_SIZE 64 CACHE STRING "Sources per unity batch (0: one batch per target)")

function(vz_unity target)
  if(NOT VZ_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE ${VZ_UNITY_BATCH_SIZE})
  # g++ takes every joined source for a header, and then reports each
  # coroutine frame or class that holds a lambda or an anonymous-namespace
  # type as visible to other translation units, which it is not. A build
  # with VZ_UNITY=OFF still gives the warning where it is real.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
    endif()
    if(EXISTS "${source}")
      file(STRINGS "${source}" excluded LIMIT_COUNT 1 REGEX "^// unity-build: excluded")
      if(excluded)
        set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# Drops from the list in `var` the files of subfolders of `dir` that have a
# CMakeLists.txt of their own: such a subfolder builds its own target.
function(vz_drop_nested var dir)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  set(subfolders)
  foreach(list_file IN LISTS nested)
    get_filename_component(subfolder "${list_file}" DIRECTORY)
    list(APPEND subfolders "${subfolder}/")
  endforeach()
  set(kept)
  foreach(file IN LISTS ${var})
    set(inside FALSE)
    foreach(subfolder IN LISTS subfolders)
      string(FIND "${file}" "${subfolder}" at)
      if(at EQUAL 0)
        set(inside TRUE)
      endif()
    endforeach()
    if(NOT inside)
      list(APPEND kept "${file}")
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

function(vz_collect_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER all EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  list(FILTER all EXCLUDE REGEX "/main\\.cpp$")
  vz_drop_nested(all "${dir}")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# vz_library(<target> [DIR <folder>] [LINK <libs...>] [NO_UNITY] [FUZZ_SLICE [<sources...>]]
#            [FUZZ_SKIP <sources...>])
#
# FUZZ_SLICE names, relative to the folder, the sources of the library that
# the fuzz programs link, for a library they use little of: a fuzz-only build
# (VZ_FUZZ_ONLY) compiles only those, where the linker would leave the rest
# unused. FUZZ_SLICE with no sources: they link nothing of it, only what it
# links. FUZZ_SKIP names instead the sources they do not link, for a library
# they use most of. A fuzz program's link that fails with an undefined
# reference names a source that a slice lacks or a skip list holds. To see
# what each program links, configure the fuzz build with -DVZ_FUZZ_SLICES=OFF
# -DVZ_UNITY=OFF, build `fuzz_targets`, and link a program again with
# -Wl,--why-extract=<file>: each archive member that file names is one source.
function(vz_library target)
  cmake_parse_arguments(ARG "NO_UNITY" "DIR" "LINK;FUZZ_SLICE;FUZZ_SKIP" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  vz_collect_sources(sources "${ARG_DIR}")
  if(NOT sources)
    message(STATUS "${target}: no sources yet, not built")
    return()
  endif()
  set(kind STATIC)
  set(scope PUBLIC)
  set(slicing FALSE)
  if(VZ_FUZZ AND VZ_FUZZ_ONLY AND VZ_FUZZ_SLICES)
    set(slicing TRUE)
  endif()
  if(slicing AND (ARG_FUZZ_SLICE OR "FUZZ_SLICE" IN_LIST ARG_KEYWORDS_MISSING_VALUES))
    list(TRANSFORM ARG_FUZZ_SLICE PREPEND "${ARG_DIR}/" OUTPUT_VARIABLE sources)
    if(NOT sources)
      set(kind INTERFACE)
      set(scope INTERFACE)
    endif()
  elseif(slicing AND ARG_FUZZ_SKIP)
    list(TRANSFORM ARG_FUZZ_SKIP PREPEND "${ARG_DIR}/")
    foreach(skipped IN LISTS ARG_FUZZ_SKIP)
      if(NOT skipped IN_LIST sources)
        message(FATAL_ERROR "${target}: FUZZ_SKIP names ${skipped}, which is not one of its sources")
      endif()
    endforeach()
    list(REMOVE_ITEM sources ${ARG_FUZZ_SKIP})
  endif()
  add_library(${target} ${kind} ${sources})
  target_include_directories(${target} ${scope} "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} ${scope} ${ARG_LINK})
  if(kind STREQUAL "STATIC")
    target_precompile_headers(${target} REUSE_FROM vz_pch)
    if(NOT ARG_NO_UNITY)
      vz_unity(${target})
    endif()
    set_property(GLOBAL APPEND PROPERTY VZ_LIBRARIES ${target})
  endif()
  vz_fuzz_targets(${target} "${ARG_DIR}")
endfunction()

# vz_parts(<name> <libraries...>): one name for the libraries of a folder's
# parts, lowest first, for the code above the folder: an interface library
# that links them all. The layers test reads a link to it as links to each.
function(vz_parts name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

# With VZ_FUZZ, every *_fuzz.cpp of the folder becomes a libFuzzer program
# named after its file, linking the folder's library, unless the folder
# declared it already with vz_fuzz_target; `fuzz_targets` builds them all
# (scripts/fuzz runs them).
function(vz_fuzz_targets library dir)
  if(NOT VZ_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  vz_drop_nested(sources "${dir}")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    if(NOT TARGET ${name})
      vz_fuzz_target(${name} SOURCES "${source}" LINK ${library})
    endif()
  endforeach()
endfunction()

# vz_fuzz_target(<name> SOURCES <files...> LINK <libs...>): one libFuzzer
# program, for a target that needs less than its folder's whole library.
function(vz_fuzz_target name)
  if(NOT VZ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_precompile_headers(${name} REUSE_FROM vz_pch)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  add_dependencies(fuzz_targets ${name})
  set_property(GLOBAL APPEND PROPERTY VZ_FUZZ_PROGRAMS ${name})
endfunction()

# vz_fuzz_programs_only(<dir>): leaves out of the default target every target
# of <dir> and its subfolders except the fuzz programs. The libraries stay
# defined, and a fuzz program's build still builds what it links; the
# programs, the front end and the rest are built only when asked for by name.
function(vz_fuzz_programs_only dir)
  get_property(fuzz_programs GLOBAL PROPERTY VZ_FUZZ_PROGRAMS)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(NOT target IN_LIST fuzz_programs)
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  get_property(subfolders DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    vz_fuzz_programs_only("${subfolder}")
  endforeach()
endfunction()

# vz_tests(<name> [DIR <folder>] LINK <libs...> [NO_UNITY]): one test program from the
# folder's *_test.cpp files.
function(vz_tests name)
  if(NOT VZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_UNITY" "DIR" "LINK" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  vz_drop_nested(tests "${ARG_DIR}")
  if(NOT tests)
    return()
  endif()
  foreach(lib IN LISTS ARG_LINK)
    if(lib MATCHES "^vz_" AND NOT TARGET ${lib})
      message(FATAL_ERROR "${name} tests link ${lib}, which is not defined (yet)")
    endif()
  endforeach()
  add_executable(${name}_tests ${tests})
  set_property(GLOBAL APPEND PROPERTY VZ_TEST_PROGRAMS ${name}_tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_LINK} vz_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name}_tests REUSE_FROM vz_test_pch)
  if(NOT ARG_NO_UNITY)
    vz_unity(${name}_tests)
  endif()
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    # Listing the tests of a program that links the web view can take a
    # while on a loaded machine; the default of 5 s fails the whole program.
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    PROPERTIES ENVIRONMENT "VZ_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()

# vz_require_node(<who>): finds node and npm (VZ_NODE, VZ_NPM) for <who>,
# or stops the configuration saying that <who> needs them.
function(vz_require_node who)
  find_program(VZ_NODE node)
  find_program(VZ_NPM npm)
  if(NOT VZ_NODE OR NOT VZ_NPM)
    message(FATAL_ERROR "${who} need Node.js with npm.")
  endif()
endfunction()

# vz_runs_sdk_authorization_server(<tests> <who>): the test program <tests>
# starts the official MCP SDK's authorization server
# (tests/support/mcp/oauth_server.mjs, installed by the gateway's tests)
# with node, as a child the terminal host's reaper collects.
function(vz_runs_sdk_authorization_server tests who)
  vz_require_node("${who}")
  add_dependencies(${tests} mcp_sdk_client_packages)
  target_link_libraries(${tests} PRIVATE vz_pty_host)
  target_compile_definitions(${tests} PRIVATE
    VZ_NODE_PROGRAM="${VZ_NODE}"
    VZ_OAUTH_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/mcp/oauth_server.mjs")
endfunction()

# vz_npm_packages(<target> <folder> <npm> [FAILURE_NOTE <file>]): installs
# the npm packages of <folder> beside its package.json once per change of its
# manifest or lockfile, whichever build folder asks first
# (cmake/npm_install.cmake), and defines <target> for the steps that need
# them. Sets <target>_STAMP to the file in this build folder that stands for
# the installed packages. With FAILURE_NOTE a failed install writes the
# reason there instead of failing the build.
function(vz_npm_packages target folder npm)
  cmake_parse_arguments(ARG "" "FAILURE_NOTE" "" ${ARGN})
  set(note "")
  if(ARG_FAILURE_NOTE)
    set(note "-DFAILURE_NOTE=${ARG_FAILURE_NOTE}")
  endif()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${folder}" "-DNPM=${npm}" ${note} -P "${PROJECT_SOURCE_DIR}/cmake/npm_install.cmake"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${folder}/package.json" "${folder}/package-lock.json" "${PROJECT_SOURCE_DIR}/cmake/npm_install.cmake"
    COMMENT "Checking the npm packages of ${folder}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${stamp}")
  set(${target}_STAMP "${stamp}" PARENT_SCOPE)
endfunction()

# vz_embed_text(<target> <file> <template> <delimiter>): compiles the text of
# <file> (beside the calling CMakeLists.txt) into <target> byte for byte,
# through the .cpp.in <template>, which names it @VZ_EMBEDDED_TEXT@ inside a
# raw string literal closed by )<delimiter>". A change of the file configures
# again; a file holding the delimiter stops the configuration.
function(vz_embed_text target file template delimiter)
  set(source "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" VZ_EMBEDDED_TEXT)
  string(FIND "${VZ_EMBEDDED_TEXT}" ")${delimiter}\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${file} holds the delimiter of its embedding")
  endif()
  string(REGEX REPLACE "\\.in$" "" generated "${template}")
  configure_file("${template}" "${CMAKE_CURRENT_BINARY_DIR}/${generated}" @ONLY)
  target_sources(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/${generated}")
endfunction()
