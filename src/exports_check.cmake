# The test module_exports (src/CMakeLists.txt): the extension module's
# dynamic symbol table defines PyInit__orvalin_sdk and nothing else
# (exports.map). Fails listing whatever else `nm -D --defined-only` finds,
# or when the init function is missing.
#
#   cmake -DNM=nm -DMODULE=build/src/_orvalin_sdk.abi3.so -P src/exports_check.cmake
if(NOT NM OR NOT MODULE)
  message(FATAL_ERROR "exports_check: NM and MODULE are required")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exports_check: ${NM} failed on ${MODULE}: ${errors}")
endif()
# Each line: address, type letter, name.
string(REPLACE "\n" ";" lines "${listing}")
set(others "")
set(init_found FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    if(CMAKE_MATCH_1 STREQUAL "PyInit__orvalin_sdk")
      set(init_found TRUE)
    else()
      list(APPEND others "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
list(LENGTH others count)
if(count GREATER 0)
  list(JOIN others "\n  " shown)
  message(FATAL_ERROR "exports_check: ${MODULE} exports ${count} names besides PyInit__orvalin_sdk:\n  ${shown}")
endif()
if(NOT init_found)
  message(FATAL_ERROR "exports_check: ${MODULE} does not export PyInit__orvalin_sdk")
endif()
message(STATUS "exports_check: ${MODULE} exports PyInit__orvalin_sdk alone")
