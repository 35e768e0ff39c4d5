# Every library the build links comes from a Debian package installed by
# scripts/install-deps; keep the two lists in step.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(fmt 9 REQUIRED CONFIG)

if(KORVA_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
if(KORVA_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()
