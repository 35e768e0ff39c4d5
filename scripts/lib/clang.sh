# Sourced by the scripts that configure a build tree. The program users run,
# its benchmarks and the tests CI runs in full are all built by clang: gcc 12
# gets some coroutine code wrong that clang compiles as written.
#   clang_tree DIR   sets cc and cxx to clang, and starts DIR afresh when
#                    another compiler configured it
clang_tree() {
  cxx=$(command -v clang++-14 || command -v clang++ || true)
  if [[ -z $cxx ]]; then
    echo "$(basename "$0"): clang is not installed (scripts/install-deps installs it)" >&2
    exit 1
  fi
  cc=${cxx/clang++/clang}
  if [[ -f "$1/CMakeCache.txt" ]] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$1/CMakeCache.txt"; then
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
}
