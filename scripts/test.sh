#!/usr/bin/env bash
# Sets up, checks the layout of the C++ files (scripts/check_format.sh),
# builds and runs every test:
#   build/test-core  the non-Qt layers and their tests, with ASan + UBSan
#   build/tsan       the non-Qt layers with ThreadSanitizer; the tests
#                    labelled "threads" only, and a race fails them
#   build/test-qt    the program, the Qt tests and the benchmarks (built, not run)
#   (the three stop at a wait on another process reached on the event loop
#   or a task worker)
#   build/fuzz       the libFuzzer targets (clang), each run for a bounded time
# Tests that need a display or a session bus get them from with-desktop.sh.
# Environment: CI=true turns warnings into errors; QUORLANE_FUZZ_SECONDS
# (default 60) bounds each fuzz target; QUORLANE_SKIP_FUZZ=1 skips fuzzing.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --test || exit 1
failed=0
"$root/scripts/check_format.sh" "$root" || failed=1
jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# The trees take a few GB: their programs' debug sections are compressed,
# and on CI, whose machine is new every run, ccache would only keep a
# second copy of every object.
[ "${CI:-}" = "true" ] && export CCACHE_DISABLE=1
# Line tables (-g1) are all a sanitizer's or a debugger's backtrace needs;
# full debug info made the compiler and the linker of the test trees do
# about a fifth more work. The three test trees compile each library's
# sources eight to a unit and the headers most tests include once per tree:
# about a third less work for the libraries, a sixth to a third for the tests.
# lld links the trees' two hundred programs with a half to a third of the
# work of the default linker. The race checker's and the Qt tree are built
# at -O1 (what ThreadSanitizer asks at the least): about a fifth less work
# than -O2 for them; the fuzz tree stays at -O2, where clang's -O1 saves
# nothing.
configure() {  # dir, extra cmake arguments... ($opt: the optimised trees' level)
  local dir=$1 level=${opt:--O2}; shift
  cmake -S "$root" -B "$dir" -G Ninja -DQUORLANE_WERROR=$werror \
    "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -Wl,--compress-debug-sections=zlib" \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$level -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$level -g1 -DNDEBUG" \
    "$@" >/dev/null || exit 1
}
# The test trees stop at a wait on another process reached on the event
# loop or a task worker (platform/wait_check.hpp).
configure "$root/build/test-core" -DCMAKE_BUILD_TYPE=Debug -DQUORLANE_UNITY=ON -DQUORLANE_TEST_HEADERS=ON -DQUORLANE_SANITIZE=ON \
  -DQUORLANE_WITH_QT=OFF -DQUORLANE_BENCH=OFF -DQUORLANE_CHECK_WAITS=ON
opt=-O1 configure "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_UNITY=ON -DQUORLANE_TEST_HEADERS=ON -DQUORLANE_TSAN=ON \
  -DQUORLANE_WITH_QT=OFF -DQUORLANE_BENCH=OFF -DQUORLANE_CHECK_WAITS=ON
opt=-O1 configure "$root/build/test-qt" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_UNITY=ON -DQUORLANE_TEST_HEADERS=ON -DQUORLANE_CORE_TESTS=OFF \
  -DQUORLANE_WEB_DOMAIN=quorlane.test -DQUORLANE_HOSTING_DOMAIN=quorlane.pagesite.test \
  -DQUORLANE_CHECK_WAITS=ON
cmake --build "$root/build/test-core" -j "$jobs" || exit 1
cmake --build "$root/build/tsan" -j "$jobs" --target quorlane_threads_tests || exit 1
cmake --build "$root/build/test-qt" -j "$jobs" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
export QTWEBENGINE_DISABLE_SANDBOX=1
"$root/scripts/with-desktop.sh" bash -c '
  status=0
  for tree in "$@"; do
    [ -f "$tree/CTestTestfile.cmake" ] || continue
    select=()
    [ "$(basename "$tree")" = tsan ] && select=(-L threads)
    echo "== ctest $(basename "$tree") ${select[*]}"
    ctest --test-dir "$tree" --output-on-failure -j "'"$jobs"'" "${select[@]}" || status=1
  done
  exit $status' _ "$root/build/test-core" "$root/build/tsan" "$root/build/test-qt" || failed=1

if [ "${QUORLANE_SKIP_FUZZ:-0}" != "1" ]; then
  CC=clang-19 CXX=clang++-19 configure "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_UNITY=ON -DQUORLANE_FUZZ=ON
  cmake --build "$root/build/fuzz" -j "$jobs" || exit 1
  "$root/scripts/fuzz.sh" "$root/build/fuzz" || failed=1
fi

if [ $failed -ne 0 ]; then echo "test: FAILED"; exit 1; fi
echo "test: all passed"
