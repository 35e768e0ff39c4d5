# cmake -DSOURCE_DIR= -DTEMPLATE= -DOUT= -DPROJECT_VERSION= -P version_stamp.cmake
cmake_policy(VERSION 3.25)
# Without git (a source tarball) the release's own values stand in.
set(KORVA_PROJECT_NAME "korva-torvik-service")
set(KORVA_PROJECT_VERSION "${PROJECT_VERSION}")
set(KORVA_VERSION_TEXT "${PROJECT_VERSION}|${PROJECT_VERSION}")

set(KORVA_GIT_TAG "${PROJECT_VERSION}")
set(KORVA_GIT_DESCRIBE "v${PROJECT_VERSION}")
set(KORVA_GIT_BRANCH "v${PROJECT_VERSION}")
set(KORVA_GIT_HASH "00000000")

find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  macro(korva_git out)
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0 AND NOT _out STREQUAL "")
      set(${out} "${_out}")
    endif()
  endmacro()
  korva_git(KORVA_GIT_HASH rev-parse --short=8 HEAD)
  korva_git(KORVA_GIT_BRANCH rev-parse --abbrev-ref HEAD)
  korva_git(KORVA_GIT_TAG describe --tags --abbrev=0)
  korva_git(KORVA_GIT_DESCRIBE describe --tags)
  string(TOLOWER "${KORVA_GIT_HASH}" KORVA_GIT_HASH)
endif()

set(identity "${KORVA_VERSION_TEXT}|${KORVA_GIT_TAG}|${KORVA_GIT_DESCRIBE}|${KORVA_GIT_BRANCH}|${KORVA_GIT_HASH}")
file(READ "${TEMPLATE}" template)
string(SHA1 template_hash "${template}")
string(APPEND identity "|${template_hash}")
set(identity_file "${OUT}.identity")
if(EXISTS "${OUT}" AND EXISTS "${identity_file}")
  file(READ "${identity_file}" previous)
  if(previous STREQUAL identity)
    return()
  endif()
endif()

string(TIMESTAMP KORVA_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
file(WRITE "${identity_file}" "${identity}")
