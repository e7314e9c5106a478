# Helpers every module folder under runtime/ uses.
#
#   orvalin_module(<name> SOURCES <files...> [DEPS <targets...>])
#     Defines the static library target orvalin_<name> (dashes become
#     underscores). Headers sit beside the sources and are included by their
#     path under runtime/, e.g. #include "json/source.h". The module links
#     nlohmann_json and DEPS publicly: whatever links the module also gets
#     their include paths and libraries, since the module's headers include
#     theirs.
#
#   orvalin_tests(<name> SOURCES <files...> [DEPS <targets...>])
#     Defines the GoogleTest program orvalin_<name>_tests linked to
#     orvalin_<name>, and registers its tests with CTest. Does nothing when
#     tests are off.

function(orvalin_target_name out name)
  string(REPLACE "-" "_" n "${name}")
  set(${out} "orvalin_${n}" PARENT_SCOPE)
endfunction()

function(orvalin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  orvalin_target_name(target "${name}")
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/runtime)
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json ${M_DEPS})
endfunction()

function(orvalin_tests name)
  if(NOT ORVALIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  orvalin_target_name(target "${name}")
  add_executable(${target}_tests ${T_SOURCES})
  target_link_libraries(${target}_tests PRIVATE ${target} ${T_DEPS} GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60)
endfunction()
