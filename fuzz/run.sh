#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each of them,
# side by side, for the given number of seconds (default 20), starting from
# the seeds in fuzz/corpus/. Prints the number of inputs each target tried.
# Ends with status 1 when any target found a crash, leak or undefined
# behaviour; the input that did it is kept under build-fuzz/artifacts/.
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-20}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_command_line fuzz_product_config fuzz_model_root_marker fuzz_api_reply fuzz_expected_total)
build=$root/build-fuzz

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMODEL_SETUP_TEST_HOOKS=ON -DMODEL_SETUP_BUILD_TESTS=OFF -DMODEL_SETUP_BUILD_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts" "$build/logs"
pids=()
for target in "${targets[@]}"; do
  seeds=$root/fuzz/corpus/${target#fuzz_}
  # The growing corpus lives in the build directory; the seeds stay as they are.
  work=$build/corpus/${target#fuzz_}
  mkdir -p "$work"
  "$build/bin/$target" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 \
    >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
total=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$build/logs/$target.log" | grep -Eo '[0-9]+$' || echo 0)
  total=$((total + runs))
  if [ "$status" -eq 0 ]; then
    printf '%-24s %10s inputs, clean\n' "$target" "$runs"
  else
    printf '%-24s %10s inputs, FOUND A FAULT (status %s), see %s\n' "$target" "$runs" "$status" "$build/logs/$target.log"
    failed=1
  fi
done
echo "fuzz: $total inputs tried in ${#targets[@]} targets over ${seconds} s each"
exit $failed
