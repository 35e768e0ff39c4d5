#!/usr/bin/env bash
# A tree configured on a machine that reports this much memory compiles and
# links at most, or at least, this many units at once, and says so when that
# is fewer than its CPUs. /proc/meminfo is a fake one, bind-mounted in a mount
# namespace of this test's own.
#   check_memory_pool.sh SOURCE_DIR
set -euo pipefail
src=$1
unset KORVA_BUILD_MEMORY_MIB
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ns=(unshare -m)
[[ $(id -u) -eq 0 ]] || ns=(unshare -rm)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "skipped: no mount namespace here (${ns[*]} failed), so /proc/meminfo cannot be faked"
  exit 77
fi

# configure TOTAL_GIB AVAILABLE_GIB [CMAKE ARGS...]: the pool's depth; the
# configure's output in $tmp/out.
configure() {
  local total=$1 available=$2
  shift 2
  printf 'MemTotal:       %d kB\nMemFree:        %d kB\nMemAvailable:   %d kB\n' \
    $((total * 1048576)) $((available * 524288)) $((available * 1048576)) >"$tmp/meminfo"
  "${ns[@]}" sh -c 'mount --bind "$1" /proc/meminfo && shift && exec cmake "$@"' _ "$tmp/meminfo" \
    -S "$src" -B "$tmp/tree" -G Ninja -DKORVA_BUILD_TESTS=OFF -DKORVA_BUILD_BENCH=OFF "$@" >"$tmp/out" 2>&1 ||
    { cat "$tmp/out"; echo "FAIL: the configure failed"; exit 1; }
  awk '$1 == "pool" && $2 == "korva_memory" { getline; print $3 }' "$tmp/tree/CMakeFiles/rules.ninja"
}

failed=0
check() {
  if ! eval "$2"; then
    echo "FAIL: $1"
    cat "$tmp/out"
    failed=1
  fi
}
cpus=$(nproc)

depth=$(configure 6 6)
check "6 GiB: $depth units at once, want at most 3" '(( depth >= 1 && depth <= 3 ))'
# Every compile and link of the tree, the hub's among them, waits for the pool.
read -r edges pooled < <(awk '
  /^build / { heavy = match($0, /: (C|CXX)_(COMPILER|[A-Z_]*LINKER)__/) > 0; edges += heavy }
  heavy && $0 == "  pool = korva_memory" { pooled++ }
  END { print edges + 0, pooled + 0 }' "$tmp/tree/build.ninja")
echo "$pooled of $edges compiles and links wait for the pool"
check "$pooled of $edges compiles and links are in the pool" '(( edges > 50 && pooled == edges ))'

depth=$(configure 24 23)
check "24 GiB: $depth units at once, want at least 8" '(( depth >= 8 ))'

# Fewer jobs than CPUs, said in the configure's output.
depth=$(configure 3 3)
if (( cpus > 1 )); then
  check "3 GiB: said as '1 compiles or links at once, not $cpus'" \
    'grep -q "korva: 1 compiles or links at once, not $cpus (one per CPU): this build has 3.0 GiB of memory" "$tmp/out"'
fi
# The cache variable, then the environment's, override what the machine says;
# with neither the tree follows the machine again.
depth=$(configure 3 3 -DKORVA_BUILD_MEMORY_MIB=20480)
check "KORVA_BUILD_MEMORY_MIB=20480: $depth units at once, want 8" '(( depth == 8 ))'
depth=$(KORVA_BUILD_MEMORY_MIB=10240 configure 3 3 -DKORVA_BUILD_MEMORY_MIB=)
check "KORVA_BUILD_MEMORY_MIB=10240 in the environment: $depth units at once, want 4" '(( depth == 4 ))'
depth=$(configure 3 3)
check "KORVA_BUILD_MEMORY_MIB nowhere on 3 GiB: $depth units at once, want 1" '(( depth == 1 ))'
exit "$failed"
