# Ninja runs a job per CPU, but one batched unit's compile takes up to about
# 2.2 GiB (the sanitized and the gcc debug trees' heaviest; the optimised
# clang tree 1.4 GiB) and a link with mold well under one: on a machine with
# many cores and ordinary memory the kernel's out-of-memory killer ends a
# build. Compiles and links share one pool as deep as the build's memory holds
# heavy jobs, with some headroom per job.
set(KORVA_JOB_MEMORY_MIB 2560)
set(KORVA_BUILD_MEMORY_MIB "" CACHE STRING
    "Memory this build may use, MiB (empty: the environment's KORVA_BUILD_MEMORY_MIB, else what /proc/meminfo says is available when it is configured)")

set(korva_memory_mib "${KORVA_BUILD_MEMORY_MIB}")
set(korva_memory_from "KORVA_BUILD_MEMORY_MIB")
if(korva_memory_mib STREQUAL "" AND NOT "$ENV{KORVA_BUILD_MEMORY_MIB}" STREQUAL "")
  set(korva_memory_mib "$ENV{KORVA_BUILD_MEMORY_MIB}")
endif()
if(korva_memory_mib STREQUAL "")
  set(korva_memory_from "/proc/meminfo")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo korva_meminfo REGEX "^MemAvailable:")
    if(korva_meminfo MATCHES "([0-9]+) kB")
      math(EXPR korva_memory_mib "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  if(korva_memory_mib STREQUAL "")
    set(korva_memory_from "the system")
    cmake_host_system_information(RESULT korva_memory_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
  endif()
elseif(NOT korva_memory_mib MATCHES "^[0-9]+$")
  message(FATAL_ERROR "KORVA_BUILD_MEMORY_MIB must be a number of MiB, not \"${korva_memory_mib}\"")
endif()

math(EXPR korva_memory_jobs "${korva_memory_mib} / ${KORVA_JOB_MEMORY_MIB}")
if(korva_memory_jobs LESS 1)
  set(korva_memory_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS korva_memory=${korva_memory_jobs})
set(CMAKE_JOB_POOL_COMPILE korva_memory)
set(CMAKE_JOB_POOL_LINK korva_memory)

# The CPUs ninja runs jobs on: those this process may use.
execute_process(COMMAND nproc OUTPUT_VARIABLE korva_cpus OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT korva_cpus MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT korva_cpus QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(korva_memory_jobs LESS korva_cpus)
  math(EXPR korva_memory_gib10 "${korva_memory_mib} * 10 / 1024")
  string(REGEX REPLACE "([0-9])$" ".\\1" korva_memory_gib "${korva_memory_gib10}")
  string(REGEX REPLACE "^\\." "0." korva_memory_gib "${korva_memory_gib}")
  message(NOTICE "korva: ${korva_memory_jobs} compiles or links at once, not ${korva_cpus} (one per CPU): "
                 "this build has ${korva_memory_gib} GiB of memory (from ${korva_memory_from}) and each takes up to 2.5 GiB")
endif()
