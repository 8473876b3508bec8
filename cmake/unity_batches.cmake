# Unity batches that keep each back-end's sources apart.
#
# A domain writes its SQL for SQLite and for PostgreSQL in sibling files (sqlite*.cpp,
# postgres*.cpp) that name their file-local statements and helpers alike on purpose: kInsert on
# one side is kInsert on the other. CMake's own batching would put both in one translation unit,
# where those names clash. Here every library's sources go into two lanes, one holding the SQLite
# files and one the PostgreSQL files, each other source joining the lane that has fewer so far;
# each lane is cut into batches of RODAD_UNITY_BATCH_SIZE sources. A source marked
# SKIP_UNITY_BUILD_INCLUSION, or named in the list below, is compiled alone.
#
# Compiled alone, each for a reason a batch cannot hold:
# - the method files of src/ffi that declare their own held_invalid_input(int) overload: the
#   binding toolkit picks a file's overload by lookup from that file's rows, so a batch would hand
#   one file's domain error to the next file's rows;
# - sources whose file-local statements or helpers share names with a sibling's of the same
#   back-end or library (kPending, kLookup, compact, refused, ...), where renaming them would
#   touch most lines of files still being changed.
set(RODAD_UNITY_ALONE
  src/engine/services/directory_ops.cpp
  src/engine/services/outbound_queue_ops.cpp
  src/engine/services/signer_ops.cpp
  src/federation/directory/groups.cpp
  src/federation/directory/postgres_accord.cpp
  src/federation/directory/postgres_attestations.cpp
  src/federation/directory/postgres_goals.cpp
  src/federation/directory/postgres_occurrences.cpp
  src/federation/directory/postgres_revocations.cpp
  src/federation/directory/postgres_transport_destinations.cpp
  src/federation/directory/postgres_trust.cpp
  src/federation/directory/sqlite_attestations.cpp
  src/federation/directory/sqlite_goals.cpp
  src/federation/directory/sqlite_occurrences.cpp
  src/federation/directory/sqlite_revocations.cpp
  src/federation/directory/sqlite_transport_destinations.cpp
  src/federation/directory/sqlite_trust.cpp
  src/federation/records/revocation_json.cpp
  src/ffi/engine_analytics.cpp
  src/ffi/engine_audit.cpp
  src/ffi/engine_blackhole.cpp
  src/ffi/engine_blob_holders.cpp
  src/ffi/engine_fountain.cpp
  src/ffi/engine_graph.cpp
  src/ffi/engine_key_directory.cpp
  src/ffi/engine_node_attestations.cpp
  src/ffi/engine_node_goals.cpp
  src/ffi/engine_node_ledgers.cpp
  src/ffi/engine_outbound.cpp
  src/ffi/engine_peers.cpp
  src/ffi/engine_scoring.cpp
  src/ffi/engine_signer.cpp
  src/ffi/engine_streams.cpp
  src/ffi/engine_telemetry.cpp
  src/ffi/engine_verify.cpp
  src/records/trace_json.cpp
  src/secrets/records.cpp
  src/traces/reads.cpp
  src/traces/rows.cpp)
list(TRANSFORM RODAD_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)

function(rodad_unity_batches_for target)
  get_target_property(_unity ${target} UNITY_BUILD)
  get_target_property(_type ${target} TYPE)
  if(NOT _unity OR _type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(_count_s 0)
  set(_count_p 0)
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${_src})
      set(_src ${_dir}/${_src})
    endif()
    get_source_file_property(_skip ${_src} DIRECTORY ${_dir} SKIP_UNITY_BUILD_INCLUSION)
    if(_skip OR _src IN_LIST RODAD_UNITY_ALONE)
      continue()
    endif()
    get_filename_component(_name ${_src} NAME)
    if(_name MATCHES "^sqlite")
      set(_lane s)
    elseif(_name MATCHES "^postgres")
      set(_lane p)
    elseif(_count_s GREATER _count_p)
      set(_lane p)
    else()
      set(_lane s)
    endif()
    math(EXPR _batch "${_count_${_lane}} / ${RODAD_UNITY_BATCH_SIZE}")
    math(EXPR _count_${_lane} "${_count_${_lane}} + 1")
    set_source_files_properties(${_src} DIRECTORY ${_dir} PROPERTIES UNITY_GROUP "${_lane}${_batch}")
  endforeach()
endfunction()

function(rodad_unity_batches dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    rodad_unity_batches_for(${_target})
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    rodad_unity_batches(${_sub})
  endforeach()
endfunction()
