# One precompiled header for the whole tree: the standard and fmt headers that nearly every unit
# includes, and the fmt declarations every unit gets (fmt_shared_instances.h). Included last, once
# every target exists.
#
# Only headers from outside the project go in, so that a change to the project's own headers never
# rebuilds it, and only those most units include anyway, so that a unit sees no name it would not
# have seen without it. A target with compile options of its own (the -O3 and AVX2 kernels) is
# compiled with other flags than the header was, and GCC would refuse the header there: such a
# target keeps parsing the headers itself, and so does one that does not link fmt, whose units
# see fmt's headers without the definitions its library gives them.
#
# GCC records -fpic and -fpie in the header and refuses it, with a warning, to a unit compiled with
# the other: the libraries and the module are compiled position-independent (-fPIC), the test
# programs and tools as executables (-fPIE). Each kind reuses a header built as it is compiled, the
# one from a library, the other from an empty program.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/rodad_pch.cpp CONTENT "")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/rodad_pch_exe.cpp CONTENT "int main() { return 0; }\n")
add_library(rodad_pch OBJECT ${CMAKE_BINARY_DIR}/rodad_pch.cpp)
add_executable(rodad_pch_exe ${CMAKE_BINARY_DIR}/rodad_pch_exe.cpp)
set(_rodad_pch_headers
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <expected> <functional> <limits>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <utility> <variant>
  <vector> <fmt/format.h> ${CMAKE_SOURCE_DIR}/cmake/fmt_shared_instances.h)
list(TRANSFORM _rodad_pch_headers REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
foreach(_pch IN ITEMS rodad_pch rodad_pch_exe)
  target_link_libraries(${_pch} PRIVATE fmt::fmt)
  target_precompile_headers(${_pch} PRIVATE ${_rodad_pch_headers})
  set_property(TARGET ${_pch} PROPERTY RODAD_USES_PCH ON)
endforeach()
# The test programs all include GoogleTest's header, which took more than a second of each of their
# units to parse again: theirs is the same header with GoogleTest's added.
if(TARGET GTest::gtest)
  add_executable(rodad_pch_test ${CMAKE_BINARY_DIR}/rodad_pch_exe.cpp)
  target_link_libraries(rodad_pch_test PRIVATE fmt::fmt GTest::gtest)
  target_precompile_headers(rodad_pch_test PRIVATE ${_rodad_pch_headers} "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>")
  set_property(TARGET rodad_pch_test PROPERTY RODAD_USES_PCH ON)
endif()

# Whether fmt::fmt is among what the target links, directly or through the project's libraries.
function(_rodad_links_fmt target out)
  set(${out} OFF PARENT_SCOPE)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  get_target_property(_interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(_lib IN LISTS _libs _interface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _lib "${_lib}")
    if(_lib STREQUAL "fmt::fmt")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${_lib} AND _lib MATCHES "^rodad_")
      _rodad_links_fmt(${_lib} _found)
      if(_found)
        set(${out} ON PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

_rodad_targets_below(${CMAKE_SOURCE_DIR} _rodad_all_targets)
get_property(_rodad_common_options DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
foreach(_target IN LISTS _rodad_all_targets)
  get_target_property(_type ${_target} TYPE)
  if(_target MATCHES "^rodad_pch(_exe|_test)?$" OR NOT _type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
    continue()
  endif()
  get_target_property(_options ${_target} COMPILE_OPTIONS)
  _rodad_links_fmt(${_target} _uses_fmt)
  if(NOT "${_options}" STREQUAL "${_rodad_common_options}" OR NOT _uses_fmt)
    continue()
  endif()
  get_target_property(_libs ${_target} LINK_LIBRARIES)
  if(_type STREQUAL "EXECUTABLE" AND TARGET rodad_pch_test AND "GTest::gtest" IN_LIST _libs)
    target_precompile_headers(${_target} REUSE_FROM rodad_pch_test)
  elseif(_type STREQUAL "EXECUTABLE")
    target_precompile_headers(${_target} REUSE_FROM rodad_pch_exe)
  else()
    target_precompile_headers(${_target} REUSE_FROM rodad_pch)
  endif()
  set_property(TARGET ${_target} PROPERTY RODAD_USES_PCH ON)
endforeach()

# The sanitized modules' units (cmake/sanitized_module.cmake) are compiled with other flags than the
# common ones, so each module's get a header of their own, built as they are and only when they are.
get_property(_rodad_sanitized_variants GLOBAL PROPERTY RODAD_SANITIZED_VARIANTS)
foreach(_variant IN LISTS _rodad_sanitized_variants)
  get_property(_rodad_sanitized_units GLOBAL PROPERTY RODAD_SANITIZED_UNIT_TARGETS_${_variant})
  get_property(_rodad_sanitize GLOBAL PROPERTY RODAD_SANITIZE_OPTIONS_${_variant})
  add_library(rodad_pch_${_variant} OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/rodad_pch.cpp)
  target_compile_options(rodad_pch_${_variant} PRIVATE ${_rodad_sanitize})
  target_link_libraries(rodad_pch_${_variant} PRIVATE fmt::fmt)
  target_precompile_headers(rodad_pch_${_variant} PRIVATE ${_rodad_pch_headers})
  set_property(TARGET rodad_pch_${_variant} PROPERTY RODAD_USES_PCH ON)
  foreach(_target IN LISTS _rodad_sanitized_units)
    target_precompile_headers(${_target} REUSE_FROM rodad_pch_${_variant})
    set_property(TARGET ${_target} PROPERTY RODAD_USES_PCH ON)
  endforeach()
endforeach()
