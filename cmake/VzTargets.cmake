# One static library per top-level folder. Sources are the folder's .cpp files
# except tests (*_test.cpp) and fuzz targets (*_fuzz.cpp); tests of the folder
# form one test program run by CTest.

# Headers that almost every translation unit pulls in anyway: compiled once per
# target instead of once per file.
set(VZ_PRECOMPILED_HEADERS
  <string> <string_view> <vector> <optional> <expected> <memory> <functional>
  <nlohmann/json.hpp>)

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
