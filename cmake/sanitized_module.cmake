# The module once more, as CI's sanitized tests load it (RODAD_SANITIZED_LIBRARIES): the units of
# the targets named there compiled again at -Og, with AddressSanitizer and
# UndefinedBehaviorSanitizer, and linked ahead of this build's own libraries, which serve every
# other unit unchanged. Those tests reach the module's argument and text checks, secret detection,
# graph memory, the store and trace ingest (the answers after a lost commit), and the federation
# code the id rules, erasure and lost commits run through; a whole second instrumented build cost
# as much CPU as this one. Built only when
# asked for by name (`ninja rodad_ovizara_sanitized`), into sanitized/ of the build folder.
#
# RODAD_THREAD_SANITIZED_LIBRARIES does the same under ThreadSanitizer (`ninja
# rodad_ovizara_thread_sanitized`, into thread-sanitized/), for the tests whose threads share the
# engine's state: that runtime cannot share a process with AddressSanitizer's, so it is a module of
# its own. Its units keep -O1: less optimised, the engine's threads run those tests several times
# slower, and every access the races are made of is still instrumented.
#
# An entry `target:unit.cpp,unit.cpp` instruments only those units of the target; its other units
# are linked as the plain build compiled them.
#
# RODAD_SANITIZED_OPTIMISED_LIBRARIES names targets of the sanitized module whose units are
# instrumented the same but compiled at -O1: code whose loops run over every byte of what the tests
# store and read, where each step left a call of its own. The JSON layer is one: every open's
# self-check and every serve parse each signed head's signatures, and on the unoptimised module
# that parse was most of the audit chain's tests' time. Those units get no precompiled header (it
# is built at -Og, and the compiler refuses it at another level).
#
# The other instrumented units are compiled at -Og rather than unoptimised: the code keeps its
# shape (values held in registers rather than on the stack, calls inlined only where marked), each
# access that reaches memory and each check is instrumented as before, and the sanitized tests run
# in seven eighths of the time (on 2 cores 745 s against 849 s, side by side) for the same compile.
set(RODAD_SANITIZED_LIBRARIES "" CACHE STRING
  "Targets whose units the sanitized module instruments; the module itself is rodad_ovizara")
set(RODAD_SANITIZED_OPTIMISED_LIBRARIES "" CACHE STRING
  "Of RODAD_SANITIZED_LIBRARIES, the targets whose instrumented units are compiled at -O1")
set(RODAD_THREAD_SANITIZED_LIBRARIES "" CACHE STRING
  "Targets whose units the thread-sanitized module instruments; the module itself is rodad_ovizara")

# The module `name` (a target, built into `folder` of the build folder) of the units of the targets
# `libraries` compiled with `options` (and -O1 after them for the targets of the optional list that
# follows) and linked with `link_options`; `suffix` tells its object libraries apart from another
# such module's.
function(rodad_sanitized_module name folder suffix libraries options link_options)
  set(_optimised ${ARGN})
  foreach(_target IN LISTS _optimised)
    if(NOT _target IN_LIST libraries)
      message(FATAL_ERROR "${_target} is to be optimised but is not a whole target of ${name}")
    endif()
  endforeach()
  # For the precompiled header these units get (cmake/precompiled.cmake), compiled as they are.
  set_property(GLOBAL APPEND PROPERTY RODAD_SANITIZED_VARIANTS ${suffix})
  set_property(GLOBAL PROPERTY RODAD_SANITIZE_OPTIONS_${suffix} "${options}")
  get_target_property(_module_links rodad_ovizara LINK_LIBRARIES)
  set(_sanitized_objects)
  set(_whole)        # the targets instrumented whole
  set(_module_only)  # the module's own units instrumented, where only some are
  foreach(_entry IN LISTS libraries)
    string(REPLACE ":" ";" _parts "${_entry}")
    list(GET _parts 0 _target)
    get_target_property(_dir ${_target} SOURCE_DIR)
    get_target_property(_sources ${_target} SOURCES)
    list(TRANSFORM _sources PREPEND ${_dir}/ REGEX "^[^/]")
    list(LENGTH _parts _part_count)
    if(_part_count GREATER 1)
      list(GET _parts 1 _only)
      string(REPLACE "," ";" _only "${_only}")
      set(_chosen)
      foreach(_unit IN LISTS _only)
        set(_found ${_sources})
        list(FILTER _found INCLUDE REGEX "/${_unit}$")
        if(NOT _found)
          message(FATAL_ERROR "${_entry}: ${_target} has no unit ${_unit}")
        endif()
        list(APPEND _chosen ${_found})
      endforeach()
      set(_sources ${_chosen})
      if(_target STREQUAL rodad_ovizara)
        set(_module_only ${_only})
        # The link below picks the module's other objects by their sources' names.
        set_property(GLOBAL APPEND PROPERTY RODAD_UNITY_ALONE ${_chosen})
      endif()
    else()
      list(APPEND _whole ${_target})
    endif()
    get_target_property(_links ${_target} LINK_LIBRARIES)
    if(NOT _links)
      set(_links)
    endif()
    set(_units ${_target}_${suffix}_units)
    add_library(${_units} OBJECT EXCLUDE_FROM_ALL ${_sources})
    target_include_directories(${_units} PRIVATE $<TARGET_PROPERTY:${_target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${_units} PRIVATE $<TARGET_PROPERTY:${_target},COMPILE_DEFINITIONS>)
    target_compile_options(${_units} PRIVATE $<TARGET_PROPERTY:${_target},COMPILE_OPTIONS> ${options})
    # For the usage requirements (include folders, definitions) of what the target builds on.
    target_link_libraries(${_units} PRIVATE ${_links})
    list(APPEND _sanitized_objects $<TARGET_OBJECTS:${_units}>)
    if(_target IN_LIST _optimised)
      target_compile_options(${_units} PRIVATE -O1)
    else()
      set_property(GLOBAL APPEND PROPERTY RODAD_SANITIZED_UNIT_TARGETS_${suffix} ${_units})
    endif()
    list(APPEND _module_links ${_links})
  endforeach()
  # The module's own units, where they are not instrumented, as the plain build compiled them.
  if(_module_only)
    list(JOIN _module_only "|" _chosen)
    string(REPLACE "." "\\." _chosen "${_chosen}")
    list(APPEND _sanitized_objects "$<FILTER:$<TARGET_OBJECTS:rodad_ovizara>,EXCLUDE,/(${_chosen})\\.o$>")
  elseif(NOT rodad_ovizara IN_LIST _whole)
    list(APPEND _sanitized_objects $<TARGET_OBJECTS:rodad_ovizara>)
  endif()
  # What the instrumented targets link comes in after their objects; their plain copies do not
  # (an object library's objects are linked whole, beside the instrumented ones). A library of which
  # only some units are instrumented stays: the linker takes from it the members not already given.
  list(REMOVE_DUPLICATES _module_links)
  list(REMOVE_ITEM _module_links ${_whole})
  add_library(${name} MODULE EXCLUDE_FROM_ALL ${_sanitized_objects})
  get_target_property(_suffix rodad_ovizara SUFFIX)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX "${_suffix}" OUTPUT_NAME rodad_ovizara
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder} LINKER_LANGUAGE CXX)
  target_link_libraries(${name} PRIVATE ${_module_links})
  target_link_options(${name} PRIVATE ${link_options}
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/exports.map -Wl,--no-undefined-version)
endfunction()

if(RODAD_SANITIZED_LIBRARIES)
  rodad_sanitized_module(rodad_ovizara_sanitized sanitized sanitized "${RODAD_SANITIZED_LIBRARIES}"
    "-fsanitize=address,undefined;-fno-sanitize-recover=all;-fno-omit-frame-pointer;-Og"
    "-fsanitize=address,undefined" ${RODAD_SANITIZED_OPTIMISED_LIBRARIES})
  # Preloaded beside the sanitizer's runtime by the sanitized tests (cmake/openssl_system_heap.c).
  add_library(rodad_openssl_system_heap MODULE EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/openssl_system_heap.c)
  target_link_libraries(rodad_openssl_system_heap PRIVATE OpenSSL::Crypto)
  set_target_properties(rodad_openssl_system_heap PROPERTIES PREFIX "" OUTPUT_NAME openssl_system_heap
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized/preload)
  add_dependencies(rodad_ovizara_sanitized rodad_openssl_system_heap)
endif()
if(RODAD_THREAD_SANITIZED_LIBRARIES)
  rodad_sanitized_module(rodad_ovizara_thread_sanitized thread-sanitized thread_sanitized
    "${RODAD_THREAD_SANITIZED_LIBRARIES}" "-fsanitize=thread;-fno-omit-frame-pointer;-O1" "-fsanitize=thread")
endif()
