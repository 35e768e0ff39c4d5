# Build identity, stamped on every build by cmake/version_stamp.cmake: a tree
# rebuilt after new commits reports the new commit. The generated source is
# rewritten only when the identity changes, so an unchanged tree relinks
# nothing.
set(KORVA_VERSION_SOURCE "${PROJECT_BINARY_DIR}/generated/version_identity.cpp")
add_custom_target(korva_version_stamp
  COMMAND "${CMAKE_COMMAND}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "-DTEMPLATE=${PROJECT_SOURCE_DIR}/service/src/core/version_identity.cpp.in"
    "-DOUT=${KORVA_VERSION_SOURCE}"
    "-DPROJECT_VERSION=${PROJECT_VERSION}"
    -P "${PROJECT_SOURCE_DIR}/cmake/version_stamp.cmake"
  BYPRODUCTS "${KORVA_VERSION_SOURCE}"
  COMMENT "Stamping the build identity"
  VERBATIM)
