#!/usr/bin/env bash
# The project's whole check on a fresh Debian machine: installs what is needed,
# builds the Linux and the Windows targets, and runs both test suites (the
# Windows one under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

cmake --preset native -G Ninja >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset windows -G Ninja >/dev/null
cmake --build --preset windows -j "$jobs"

# A release build must configure and build without any test hook, on both
# platforms, as the README's commands do it. --fresh: the directory may hold
# the cache of such a command, made with another generator.
cmake --preset native-release -G Ninja --fresh >/dev/null
cmake --build build-release -j "$jobs"
cmake --preset windows-release -G Ninja --fresh >/dev/null
cmake --build build-windows-release -j "$jobs"

# Every suite runs even when an earlier one failed, so that one run shows all
# that is wrong; the script fails at the end if any did.
failed=()
suite() {
  local name=$1
  shift
  echo "== $name"
  "$@" || failed+=("$name")
}

# A release tool must not know this machine's source tree, or a copy of it
# would read the tree's product_config.json (and show the tree's version).
knows_no_source_tree() { ! grep -qaF "$root" "$1"; }
suite "Linux release build without the source tree" knows_no_source_tree build-release/bin/model_setup
suite "Windows release build without the source tree" knows_no_source_tree build-windows-release/bin/model_setup.exe

# Every C++ file as .clang-format writes it.
formatted() { git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; }
suite "C++ formatting (clang-format)" formatted

suite "Linux tests" ctest --test-dir build --output-on-failure -j "$jobs"

export WINEPREFIX=$root/build-windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
bash scripts/wine-prefix.sh "$WINEPREFIX"
# Wine's server and services keep the standard handles of the process that
# started them. Started by a test, they would hold CTest's pipe open after
# that test ended, and CTest would wait for the test's time-out: start them
# here for good, away from any pipe, and end them after the suite.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# The sanitizer build (below) compiles beside the Windows suite, which mostly
# waits on Wine's starts and its tests' own time-outs: on two cores that
# takes most of the build's minutes off the run. Its output goes to a file,
# shown once it is done.
cmake -S "$root" -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMODEL_SETUP_TEST_HOOKS=ON -DMODEL_SETUP_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" </dev/null >build-asan/build.log 2>&1 &
asan_build=$!
suite "Windows tests (Wine)" ctest --test-dir build-windows --output-on-failure -j "$jobs"
wineserver -k || true

# ---- Release archives -------------------------------------------------------
# dist/ from this tree, then once more from a copy of it elsewhere (other
# source and build paths, with a space, Chinese, "&" and "'" in them, which a
# shell in the tool chain could split), under another umask, locale, time
# zone and compiler flags: both runs must give the same bytes.
release_twice() {
  # The release directory as a developer may have left it: configured by hand
  # with a sanitizer and flags of their own, which the release must not take.
  cmake -S "$root" -B "$root/build-release" -G Ninja -DMODEL_SETUP_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS=-fstack-protector-all >/dev/null || return 1
  JOBS=$jobs bash scripts/release.sh "$root/dist" || return 1
  local copy tree status=0 file
  copy=$(mktemp -d)
  tree="$copy/R&D 副本 'x'/tree"
  mkdir -p "$tree"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null |
    tar -xf - -C "$tree"
  # Flags in the environment must not reach the release either.
  (umask 077 && export LANG=zh_CN.UTF-8 LC_ALL= TZ=Asia/Shanghai SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) JOBS=$jobs \
    CXXFLAGS=-fstack-protector-all LDFLAGS=-Wl,--build-id=none &&
    bash "$tree/scripts/release.sh" "$copy/dist" >/dev/null) || status=1
  [ -s "$copy/dist/SHA256SUMS" ] || status=1
  for file in "$copy"/dist/*; do
    cmp "$root/dist/${file##*/}" "$file" || status=1
  done
  rm -rf "$copy"
  return "$status"
}
suite "Release archives, built twice" release_twice

# ---- Sanitizers and fuzzing -------------------------------------------------
# The Linux suite once more under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), then a short run of every fuzz target (build-fuzz, clang).
# The window test is left out here: GTK's own allocations are not ours to vet.
echo "== Sanitizer build (started beside the Windows suite)"
asan_status=0
wait "$asan_build" || asan_status=$?
tail -n 3 build-asan/build.log
if [ "$asan_status" != 0 ]; then
  cat build-asan/build.log
  exit "$asan_status"
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  suite "Linux tests under AddressSanitizer and UndefinedBehaviorSanitizer" ctest --test-dir build-asan --output-on-failure -j "$jobs" -E 'window_tests$' -LE drill

suite "Fuzz smoke run" bash fuzz/run.sh "${FUZZ_SECONDS:-20}"

if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "All suites passed."
