# Unity batches: each library, the module and the sanitized modules' copies of them compile their
# sources in batches of up to RODAD_UNITY_BATCH_SIZE, one translation unit a batch, and so do the
# test programs of several sources. The project's own headers, which most of a unit's compile went
# to parsing (the precompiled header holds only the standard and fmt headers), are then parsed once
# a batch: a library's compile takes two fifths to three fifths of its processor time, the
# sanitized copies' about the same.
#
# cmake/unity_batches.py cuts the batches, so that no source of a batch names what another declares
# for its own file (the script says how). A source it leaves out of every batch is compiled alone,
# and so are those the sanitized modules instrument one by one (a partial entry of
# cmake/sanitized_module.cmake, whose link picks the module's other objects by their sources'
# names). The fuzzers are left as they are.
#
# Each batch is a file of #include lines under unity/ of the build folder. The cut is read again
# whenever a source changes (a new file-local name can part two sources), which costs a configure
# step of a few seconds.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The properties that give a source compile flags beyond its target's: a batch of such sources is
# given them as its first member has them.
set(_rodad_unity_own_properties COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_FLAGS)
_rodad_targets_below(${CMAKE_SOURCE_DIR} _rodad_unity_all)
get_property(_rodad_unity_alone GLOBAL PROPERTY RODAD_UNITY_ALONE)
set(_rodad_unity_lines)
set(_rodad_unity_targets)
set(_rodad_unity_sources)
foreach(_target IN LISTS _rodad_unity_all)
  get_target_property(_type ${_target} TYPE)
  get_target_property(_dir ${_target} SOURCE_DIR)
  # The libraries and the module, and the test programs of several sources; not the fuzzers,
  # which clang compiles with flags of their own.
  if(_dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
    if(NOT _type STREQUAL "EXECUTABLE")
      continue()
    endif()
  elseif(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
         OR NOT _target MATCHES "^rodad_" OR _target MATCHES "^rodad_pch"
         OR _dir MATCHES "^${CMAKE_SOURCE_DIR}/fuzz(/|$)")
    continue()
  endif()
  get_target_property(_sources ${_target} SOURCES)
  set(_cpp)    # the sources that may be batched
  set(_plain)  # of those, the ones compiled with their target's flags alone
  set(_owns)
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.cpp$" OR _src MATCHES "\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${_src})
      set(_src ${_dir}/${_src})
    endif()
    # A source the build generates is compiled as it comes.
    if(_src MATCHES "^${CMAKE_BINARY_DIR}/" OR NOT EXISTS ${_src})
      continue()
    endif()
    if(_src IN_LIST _rodad_unity_alone AND _target STREQUAL rodad_ovizara)
      continue()
    endif()
    # What a source is compiled with beyond its target's flags: a batch is compiled with it too, so
    # a batch holds only sources that have the same (the test programs' -O1), and a target whose
    # sources differ there (the AVX2 kernels) batches only those that have none.
    set(_own "none")
    foreach(_property IN LISTS _rodad_unity_own_properties)
      get_source_file_property(_value ${_src} DIRECTORY ${_dir} ${_property})
      if(_value)
        string(APPEND _own "|${_property}=${_value}")
      endif()
    endforeach()
    list(APPEND _cpp ${_src})
    list(APPEND _owns "${_own}")
    if(_own STREQUAL "none")
      list(APPEND _plain ${_src})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _owns)
  list(LENGTH _owns _kinds)
  set(_rodad_unity_own_${_target} OFF)
  if(_kinds GREATER 1)
    set(_cpp ${_plain})
  elseif(NOT _owns STREQUAL "none")
    set(_rodad_unity_own_${_target} ON)
  endif()
  list(LENGTH _cpp _count)
  if(_count LESS 2)
    continue()
  endif()
  list(APPEND _rodad_unity_targets ${_target})
  list(APPEND _rodad_unity_sources ${_cpp})
  list(JOIN _cpp ";" _joined)
  string(APPEND _rodad_unity_lines "${_target};${_joined}\n")
endforeach()

file(WRITE ${CMAKE_BINARY_DIR}/unity/targets.txt "${_rodad_unity_lines}")
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity_batches.py ${CMAKE_SOURCE_DIR}
          ${RODAD_UNITY_BATCH_SIZE} ${CMAKE_BINARY_DIR}/unity/targets.txt ${CMAKE_BINARY_DIR}/unity/batches.cmake
  RESULT_VARIABLE _rodad_unity_status)
if(NOT _rodad_unity_status EQUAL 0)
  message(FATAL_ERROR "cutting the unity batches failed (RODAD_UNITY_BUILD=OFF compiles source by source)")
endif()
include(${CMAKE_BINARY_DIR}/unity/batches.cmake)
list(REMOVE_DUPLICATES _rodad_unity_sources)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/cmake/unity_batches.py ${_rodad_unity_sources})

foreach(_target IN LISTS _rodad_unity_targets)
  get_target_property(_dir ${_target} SOURCE_DIR)
  set(_batched)
  set(_files)
  set(_n 0)
  foreach(_batch IN LISTS RODAD_UNITY_BATCHES_${_target})
    string(REPLACE "|" ";" _members "${_batch}")
    list(APPEND _batched ${_members})
    set(_content "// One unity batch of ${_target} (cmake/unity_batches.cmake).\n")
    foreach(_member IN LISTS _members)
      string(APPEND _content "#include \"${_member}\"\n")
    endforeach()
    set(_file ${CMAKE_BINARY_DIR}/unity/${_target}/batch_${_n}.cpp)
    file(CONFIGURE OUTPUT ${_file} CONTENT "${_content}" @ONLY)
    list(APPEND _files ${_file})
    if(_rodad_unity_own_${_target})
      list(GET _members 0 _first)
      foreach(_property IN LISTS _rodad_unity_own_properties)
        get_source_file_property(_value ${_first} DIRECTORY ${_dir} ${_property})
        if(_value)
          set_source_files_properties(${_file} DIRECTORY ${_dir} PROPERTIES ${_property} "${_value}")
        endif()
      endforeach()
    endif()
    math(EXPR _n "${_n} + 1")
  endforeach()
  get_target_property(_sources ${_target} SOURCES)
  set(_kept)
  foreach(_src IN LISTS _sources)
    set(_abs ${_src})
    if(NOT IS_ABSOLUTE ${_abs})
      set(_abs ${_dir}/${_src})
    endif()
    if(NOT _abs IN_LIST _batched)
      list(APPEND _kept ${_src})
    endif()
  endforeach()
  set_property(TARGET ${_target} PROPERTY SOURCES ${_kept} ${_files})
endforeach()
