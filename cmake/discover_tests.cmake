# cmake -DEXE= -DOUT= -DLABEL= -DTIMEOUT= -DGRANULARITY=suite|test -DWORKDIR= -P
# Lists a GoogleTest binary and writes the CTest file registering it: one test
# per suite (a filter "Suite.*") or one per test.
cmake_policy(VERSION 3.25)
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${err}${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(suite "")
macro(korva_register name filter)
  string(APPEND content
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==] --gtest_brief=1)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT}"
    " WORKING_DIRECTORY [==[${WORKDIR}]==] SKIP_RETURN_CODE 77)\n")
endmacro()
foreach(line IN LISTS lines)
  # "Suite.", "Prefix/Suite/0.  # TypeParam = int", "  Test", "  Test/1  # GetParam() = ..."
  string(REGEX REPLACE "  *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^[^ ]")
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    if(GRANULARITY STREQUAL "suite")
      korva_register("${suite}" "${suite}.*")
    endif()
  elseif(GRANULARITY STREQUAL "test")
    string(STRIP "${line}" test)
    korva_register("${suite}.${test}" "${suite}.${test}")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
