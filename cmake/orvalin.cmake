# Helpers every module folder under runtime/ uses.
#
#   orvalin_module(<name> SOURCES <files...> [INTERNAL_HEADERS <files...>]
#                  [DEPS <targets...>])
#     Defines the static library target orvalin_<name> (dashes become
#     underscores). Headers sit beside the sources and are included by their
#     path under runtime/, e.g. #include "json/source.h". The module links
#     nlohmann_json and DEPS publicly: whatever links the module also gets
#     their include paths and libraries, since the module's headers include
#     theirs.
#     A module's headers are public or internal, by path. Its public headers
#     are every header of its folder but those of tests/ and internal/; any
#     module that names it in DEPS, src/ and bench/ may include them. Its
#     internal headers are those under its internal/ folder, listed in
#     INTERNAL_HEADERS (relative to the module's folder): only the module's
#     own sources, internal headers and tests include them
#     (tools/check_includes.py), and no public header does. The configure
#     step fails when a header under internal/ is not listed, or a listed
#     one is not there. The two lists are the target's properties
#     ORVALIN_PUBLIC_HEADERS and ORVALIN_INTERNAL_HEADERS (paths under
#     runtime/, as included): tests/headers/ compiles each public one alone.
#     With ORVALIN_UNITY_LIBRARIES, the library's files compile in batches
#     of eight (CMake's unity build), as the test programs' do with
#     ORVALIN_UNITY_TESTS: a file's own names in its anonymous namespace
#     must not clash with another file's of the module (kConditionTag and
#     kProviderTag, not kTag in both).
#
#   orvalin_tests(<name> SOURCES <files...> [DEPS <targets...>]
#                 [PROGRAM <word>] [LABELS <labels...>] [COST <n>])
#     Defines the GoogleTest program orvalin_<name>_tests (with PROGRAM,
#     orvalin_<name>_<word>_tests: a module's second program) linked to
#     orvalin_<name>, and registers its tests with CTest. Each label of
#     LABELS is set on every test of the program, and the program is added to
#     the target orvalin_label_<label>, which builds every program of that
#     label: tools/tsan.sh builds orvalin_label_concurrency and runs
#     `ctest -L concurrency`. COST sets CTest's COST of every test of the
#     program: `ctest -j` starts tests of a higher cost first, so that a
#     program of long tests does not start late and end the run alone.
#     Does nothing when tests are off.
#
#     With ORVALIN_UNITY_TESTS, the program's files compile in batches of
#     eight (CMake's unity build). The files of a batch share one anonymous
#     namespace: a test file whose own names (or using-directives) would
#     clash with another file's keeps them in a namespace named for the file
#     (namespace turn_loop_test { ... }).
#     With ORVALIN_PRECOMPILE_HEADERS, every test program includes one
#     precompiled header of GoogleTest, the JSON library and Asio, compiled
#     once (orvalin_test_precompiled_headers).
#
#   orvalin_test_code(<target>)
#     In an optimized build (Release, RelWithDebInfo), compiles the target's
#     own files at -O0 unless ORVALIN_OPTIMIZE_TESTS is ON: the libraries it
#     tests keep the build type's optimization, and the test files, most of
#     a build's compile time, take about a third less. orvalin_tests calls it.

function(orvalin_target_name out name)
  string(REPLACE "-" "_" n "${name}")
  set(${out} "orvalin_${n}" PARENT_SCOPE)
endfunction()

# Compiles the target's files in batches of eight (CMake's unity build).
# g++ takes a file that a batch includes for a header, and warns of every
# type with linkage there that holds one of the file's anonymous-namespace
# types (-Wsubobject-linkage; a member coroutine's frame that keeps one),
# which it never does for the same file compiled alone: off in batches.
function(orvalin_unity_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(orvalin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;INTERNAL_HEADERS;DEPS" ${ARGN})
  orvalin_target_name(target "${name}")
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h)
  set(public_headers "")
  set(internal_found "")
  foreach(header IN LISTS headers)
    if(header MATCHES "^internal/")
      list(APPEND internal_found ${header})
    elseif(NOT header MATCHES "^tests/")
      list(APPEND public_headers ${name}/${header})
    endif()
  endforeach()
  set(internal_headers "")
  foreach(header IN LISTS M_INTERNAL_HEADERS)
    if(NOT header MATCHES "^internal/" OR NOT EXISTS ${dir}/${header})
      message(FATAL_ERROR "orvalin_module(${name}): INTERNAL_HEADERS names ${header}, "
                          "which is no header under runtime/${name}/internal/")
    endif()
    list(APPEND internal_headers ${name}/${header})
  endforeach()
  foreach(header IN LISTS internal_found)
    if(NOT header IN_LIST M_INTERNAL_HEADERS)
      message(FATAL_ERROR "orvalin_module(${name}): runtime/${name}/${header} is not listed in INTERNAL_HEADERS")
    endif()
  endforeach()
  add_library(${target} STATIC ${M_SOURCES} ${M_INTERNAL_HEADERS})
  if(ORVALIN_UNITY_LIBRARIES)
    orvalin_unity_batches(${target})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/runtime)
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json ${M_DEPS})
  set_target_properties(${target} PROPERTIES ORVALIN_PUBLIC_HEADERS "${public_headers}"
                                             ORVALIN_INTERNAL_HEADERS "${internal_headers}")
endfunction()

function(orvalin_test_code target)
  if(NOT ORVALIN_OPTIMIZE_TESTS AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The headers nearly every test file includes, parsed once: the small
# program orvalin_test_pch compiles GoogleTest, the JSON library and Asio's
# coroutine headers with the flags every test program has, and each test
# program reuses the result (a precompiled header serves only files
# compiled with the flags it was compiled with). The libraries take none:
# a header in view can change what an unqualified call finds, and the
# libraries a sanitizer build checks are to be those the release build
# ships. A test file that misses an include of its own still fails in the
# builds without it.
function(orvalin_test_precompiled_headers program)
  if(NOT TARGET orvalin_test_pch)
    set(source ${PROJECT_BINARY_DIR}/orvalin_test_pch.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Written by cmake/orvalin.cmake: the test programs' precompiled header.\n")
    add_executable(orvalin_test_pch EXCLUDE_FROM_ALL ${source})
    orvalin_test_code(orvalin_test_pch)
    target_link_libraries(orvalin_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest_main)
    target_precompile_headers(orvalin_test_pch PRIVATE
      <gtest/gtest.h>
      <nlohmann/json.hpp>
      <asio/awaitable.hpp>
      <asio/co_spawn.hpp>
      <asio/io_context.hpp>
      <asio/post.hpp>
      <asio/steady_timer.hpp>
      <asio/this_coro.hpp>
      <asio/use_awaitable.hpp>)
  endif()
  target_precompile_headers(${program} REUSE_FROM orvalin_test_pch)
endfunction()

function(orvalin_tests name)
  if(NOT ORVALIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "PROGRAM;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  orvalin_target_name(target "${name}")
  set(program ${target}_tests)
  if(T_PROGRAM)
    set(program ${target}_${T_PROGRAM}_tests)
  endif()
  add_executable(${program} ${T_SOURCES})
  orvalin_test_code(${program})
  if(ORVALIN_UNITY_TESTS)
    orvalin_unity_batches(${program})
  endif()
  if(ORVALIN_PRECOMPILE_HEADERS)
    orvalin_test_precompiled_headers(${program})
  endif()
  target_link_libraries(${program} PRIVATE ${target} ${T_DEPS} GTest::gtest_main)
  include(GoogleTest)
  set(properties "")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(properties)
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60)
  endif()
  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET orvalin_label_${label})
      add_custom_target(orvalin_label_${label})
    endif()
    add_dependencies(orvalin_label_${label} ${program})
  endforeach()
endfunction()
