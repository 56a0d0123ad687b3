# One static library per top-level folder. Sources are the folder's .cpp files
# except tests (*_test.cpp) and fuzz targets (*_fuzz.cpp); tests of the folder
# form one test program run by CTest.

# Headers that almost every translation unit pulls in anyway: compiled once per
# target instead of once per file.
set(VZ_PRECOMPILED_HEADERS
  <string> <string_view> <vector> <optional> <expected> <memory> <functional>
  <nlohmann/json.hpp>)

function(vz_collect_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER all EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  list(FILTER all EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# vz_library(<target> [DIR <folder>] [LINK <libs...>])
function(vz_library target)
  cmake_parse_arguments(ARG "" "DIR" "LINK" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  vz_collect_sources(sources "${ARG_DIR}")
  if(NOT sources)
    message(STATUS "${target}: no sources yet, not built")
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  target_precompile_headers(${target} PRIVATE ${VZ_PRECOMPILED_HEADERS})
  set_property(GLOBAL APPEND PROPERTY VZ_LIBRARIES ${target})
  vz_fuzz_targets(${target} "${ARG_DIR}")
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
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  add_dependencies(fuzz_targets ${name})
endfunction()

# vz_tests(<name> [DIR <folder>] LINK <libs...>): one test program from the
# folder's *_test.cpp files.
function(vz_tests name)
  if(NOT VZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LINK" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  foreach(lib IN LISTS ARG_LINK)
    if(lib MATCHES "^vz_" AND NOT TARGET ${lib})
      message(FATAL_ERROR "${name} tests link ${lib}, which is not defined (yet)")
    endif()
  endforeach()
  add_executable(${name}_tests ${tests})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LINK} vz_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name}_tests PRIVATE ${VZ_PRECOMPILED_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    # Listing the tests of a program that links the web view can take a
    # while on a loaded machine; the default of 5 s fails the whole program.
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    PROPERTIES ENVIRONMENT "VZ_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures")
endfunction()
