# korva_add_test(NAME name LABEL unit|integration|e2e SOURCES ... LIBS ...
#                [PER_TEST] [BATCH_PER_FOLDER] [TIMEOUT seconds])
# One GoogleTest binary, registered with CTest under the label. A sanitized
# process costs more to start than most suites take to run, so each test suite
# runs in one process (CTest name: the suite's); e2e binaries and PER_TEST ones
# run one process per test. Every test gets its label's timeout unless TIMEOUT
# says otherwise. A passing test prints nothing (--gtest_brief).
set(KORVA_TEST_TIMEOUT_unit 60)
set(KORVA_TEST_TIMEOUT_integration 120)
set(KORVA_TEST_TIMEOUT_e2e 300)

add_library(korva_test_main STATIC "${PROJECT_SOURCE_DIR}/tools/testing/main.cpp")
target_link_libraries(korva_test_main PUBLIC GTest::gmock GTest::gtest)

# A binary's test files compile in batches of KORVA_TEST_BATCH, consecutive
# in path order (cmake/batches.cmake); 1 turns batching off. BATCH_PER_FOLDER
# keeps each batch to one folder, for binaries whose folders test libraries
# that name things alike.
set(KORVA_TEST_BATCH 16 CACHE STRING "Test files compiled as one translation unit")

function(korva_add_test)
  cmake_parse_arguments(T "PER_TEST;BATCH_PER_FOLDER" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${KORVA_TEST_TIMEOUT_${T_LABEL}})
  endif()
  if(NOT T_TIMEOUT)
    message(FATAL_ERROR "${T_NAME}: no timeout for label '${T_LABEL}'")
  endif()
  set(per_folder "")
  if(T_BATCH_PER_FOLDER)
    set(per_folder PER_FOLDER)
  endif()
  korva_batch_sources(sources ${T_NAME} SIZE ${KORVA_TEST_BATCH} ${per_folder}
    MATCHING "(_test|_itest|_e2e|_gtest)\\.cpp$" SOURCES ${T_SOURCES})
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} korva_test_main)

  if(T_PER_TEST OR T_LABEL STREQUAL "e2e")
    set(granularity test)
  else()
    set(granularity suite)
  endif()
  # Listed after each link, like gtest_discover_tests, but registered per suite.
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_tests.cmake")
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
      "-DEXE=$<TARGET_FILE:${T_NAME}>"
      "-DOUT=${ctest_file}"
      "-DLABEL=${T_LABEL}"
      "-DTIMEOUT=${T_TIMEOUT}"
      "-DGRANULARITY=${granularity}"
      "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}"
      -P "${PROJECT_SOURCE_DIR}/cmake/discover_tests.cmake"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  # A change to the listing relinks, which lists again.
  set_property(TARGET ${T_NAME} APPEND PROPERTY LINK_DEPENDS
    "${PROJECT_SOURCE_DIR}/cmake/discover_tests.cmake")
  # Before the first build the binary does not exist yet: ctest then reports
  # one failing placeholder instead of passing with nothing run.
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake"
"if(EXISTS \"${ctest_file}\")
  include(\"${ctest_file}\")
else()
  add_test(${T_NAME}_NOT_BUILT \"${T_NAME}_NOT_BUILT\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake")
endfunction()
