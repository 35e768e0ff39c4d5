# korva_add_test(NAME name LABEL unit|integration|e2e SOURCES ... LIBS ...)
# One GoogleTest binary; every test it holds is registered with CTest under the label.
function(korva_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES)
endfunction()
