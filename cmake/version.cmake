# Build identity, stamped when the tree is configured. Without git (a source
# tarball) the release's own values stand in.
set(KORVA_PROJECT_NAME "korva-torvik-service")
set(KORVA_PROJECT_VERSION "${PROJECT_VERSION}")
set(KORVA_VERSION_TEXT "${PROJECT_VERSION}|${PROJECT_VERSION}")

set(KORVA_GIT_TAG "${PROJECT_VERSION}")
set(KORVA_GIT_DESCRIBE "v${PROJECT_VERSION}")
set(KORVA_GIT_BRANCH "v${PROJECT_VERSION}")
set(KORVA_GIT_HASH "00000000")

find_package(Git QUIET)
if(GIT_FOUND)
  macro(korva_git out)
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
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

string(TIMESTAMP KORVA_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)

set(KORVA_VERSION_SOURCE "${PROJECT_BINARY_DIR}/generated/version_identity.cpp")
configure_file("${PROJECT_SOURCE_DIR}/service/src/core/version_identity.cpp.in"
  "${KORVA_VERSION_SOURCE}" @ONLY)
