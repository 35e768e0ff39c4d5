# korva_add_test(NAME name LABEL unit|integration|e2e SOURCES ... LIBS ...
#                [PER_TEST] [TIMEOUT seconds])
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

# Test sources compile in batches: one translation unit includes up to
# KORVA_TEST_BATCH test files of one folder, so the headers they share are
# parsed and their inline code generated once per batch, not once per file.
# The batch includes its files by paths relative to itself, so the same batch
# in another checkout hits the compiler cache. A test file holding the line
#     // build: own translation unit
# compiles alone. 1 turns batching off.
set(KORVA_TEST_BATCH 8 CACHE STRING "Test files compiled as one translation unit")
set(KORVA_OWN_UNIT_MARK "(^|\n)// build: own translation unit\n")

# The sources a test binary compiles: its test files in batches, the rest as
# they are.
function(korva_test_batches out target)
  set(result "")
  set(batches "")
  foreach(src ${ARGN})
    get_filename_component(src "${src}" ABSOLUTE)
    get_filename_component(name "${src}" NAME)
    set(alone FALSE)
    if(KORVA_TEST_BATCH LESS_EQUAL 1 OR NOT name MATCHES "(_test|_itest|_e2e|_gtest)\\.cpp$")
      set(alone TRUE)
    else()
      file(READ "${src}" text)
      if(text MATCHES "${KORVA_OWN_UNIT_MARK}")
        set(alone TRUE)
      endif()
    endif()
    if(alone)
      list(APPEND result "${src}")
    else()
      get_filename_component(dir "${src}" DIRECTORY)
      string(MAKE_C_IDENTIFIER "${dir}" key)
      if(NOT key IN_LIST batches)
        list(APPEND batches ${key})
        set(files_${key} "")
      endif()
      list(APPEND files_${key} "${src}")
    endif()
  endforeach()
  set(batch_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  set(n 0)
  foreach(key ${batches})
    list(SORT files_${key})
    set(count 0)
    set(content "")
    foreach(src ${files_${key}})
      file(RELATIVE_PATH rel "${batch_dir}" "${src}")
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL KORVA_TEST_BATCH)
        file(CONFIGURE OUTPUT "${batch_dir}/batch_${n}.cpp" CONTENT "${content}")
        list(APPEND result "${batch_dir}/batch_${n}.cpp")
        math(EXPR n "${n} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
    if(count GREATER 0)
      file(CONFIGURE OUTPUT "${batch_dir}/batch_${n}.cpp" CONTENT "${content}")
      list(APPEND result "${batch_dir}/batch_${n}.cpp")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  # gcc takes an included file for a header shared by several translation
  # units; a test file is included by one batch only.
  set(batch_files ${result})
  list(FILTER batch_files INCLUDE REGEX "_batches/batch_[0-9]+\\.cpp$")
  if(batch_files AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${batch_files} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(korva_add_test)
  cmake_parse_arguments(T "PER_TEST" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${KORVA_TEST_TIMEOUT_${T_LABEL}})
  endif()
  if(NOT T_TIMEOUT)
    message(FATAL_ERROR "${T_NAME}: no timeout for label '${T_LABEL}'")
  endif()
  korva_test_batches(sources ${T_NAME} ${T_SOURCES})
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
