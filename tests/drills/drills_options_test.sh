#!/usr/bin/env bash
# python3 -m drills refuses a drill name it does not know, before any run:
# a misspelt --only would otherwise run nothing and report success.
#
#   drills_options_test.sh SOURCE_DIR BIN_DIR STORE_NAMES_JSON
set -uo pipefail
source=${1:?usage: drills_options_test.sh SOURCE_DIR BIN_DIR STORE_NAMES_JSON}
failures=0
for only in "bogus" "crash crsh"; do
  # shellcheck disable=SC2086 # the names are separate words
  output=$(cd "$source" && timeout 60 python3 -B -m drills --bin "$2" --store-names "$3" --only $only 2>&1)
  status=$?
  if [ "$status" -ne 2 ] || ! grep -q "invalid choice" <<<"$output"; then
    echo "FAIL: --only $only gave status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "drill options: all cases passed"
