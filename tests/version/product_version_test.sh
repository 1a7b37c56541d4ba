#!/usr/bin/env bash
# cmake/product_version.cmake against hostile product_config.json files, in a
# small project of its own: a version it takes must reach the generated
# header (compiled and run), the manifest (well-formed XML) and the Windows
# version resource (compiled by windres, holding the text) exactly; a version
# that one of them cannot carry, or a file the tool itself would not read,
# must fail the configure step with a message, never give a broken build.
#
#   product_version_test.sh SOURCE_DIR CXX [WINDRES]
set -uo pipefail
source=${1:?usage: product_version_test.sh SOURCE_DIR CXX [WINDRES]}
cxx=${2:?usage: product_version_test.sh SOURCE_DIR CXX [WINDRES]}
windres=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

project=$work/project
mkdir -p "$project/cmake" "$project/setup"
cp "$source/cmake/product_version.cmake" "$project/cmake/"
cp "$source/setup/product_version.h.in" "$source/setup/model_setup.manifest.in" "$source/setup/version.rc.in" \
  "$source/setup/model_setup.ico" \
  "$project/setup/"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
include(cmake/product_version.cmake)
project(product_version_probe VERSION ${PRODUCT_VERSION_NUMBERS} LANGUAGES NONE)
configure_file(setup/version.rc.in ${CMAKE_BINARY_DIR}/setup/version.rc @ONLY)
CMAKE
cat >"$work/print_version.cpp" <<'CPP'
#include <cstdio>

#include "setup/product_version.h"

int main() { return std::fputs(model_setup::DEFAULT_PRODUCT_VERSION, stdout) < 0; }
CPP

# taken NAME JSON: the configure step takes the file, and every output carries
# the version exactly as JSON gives it.
taken() {
  local name=$1 json=$2 build=$work/build-$1 expected got
  printf '%s' "$json" >"$project/product_config.json"
  expected=$(python3 -c 'import json, sys; sys.stdout.write(json.load(open(sys.argv[1], encoding="utf-8"))["version"])' \
    "$project/product_config.json")
  if ! cmake -S "$project" -B "$build" >"$work/configure.log" 2>&1; then
    fail "$name: configuring refused $json"
    cat "$work/configure.log"
    return
  fi
  if ! "$cxx" -std=c++20 -I"$build" "$work/print_version.cpp" -o "$work/print_version" >"$work/compile.log" 2>&1; then
    fail "$name: the generated header does not compile"
    cat "$work/compile.log"
  elif got=$("$work/print_version") && [ "$got" != "$expected" ]; then
    fail "$name: the header gives [$got], the file [$expected]"
  fi
  python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$build/setup/model_setup.manifest" ||
    fail "$name: the manifest is not well-formed XML"
  [ -n "$windres" ] || return
  if ! (cd "$build/setup" && "$windres" version.rc -O res -o version.res) >"$work/windres.log" 2>&1; then
    fail "$name: windres refuses the version resource"
    cat "$work/windres.log"
  elif ! python3 -c 'import sys; sys.exit(sys.argv[2].encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
    "$build/setup/version.res" "$expected"; then
    fail "$name: the version resource does not hold [$expected]"
  fi
}

# refused NAME JSON: the configure step fails and says why.
refused() {
  local name=$1 json=$2
  printf '%s' "$json" >"$project/product_config.json"
  if cmake -S "$project" -B "$work/build-$name" >"$work/configure.log" 2>&1; then
    fail "$name: configuring took $json"
  elif ! grep -q "product_config.json" "$work/configure.log"; then
    fail "$name: configuring failed without naming product_config.json"
    cat "$work/configure.log"
  fi
}

taken plain '{"version": "2.0.62 Beta"}'
taken chinese '{"version": "2.1 测试版"}'
taken one_number '{"version": "3"}'
taken five_numbers '{"version": "1.2.3.4.5"}'
taken quotes_and_backslashes '{"version": "2.1 \"RC\" C:\\\\beta\\\\"}'
taken cmake_and_xml_marks '{"version": "2.1 @PRODUCT_VERSION@ ${CMAKE_SOURCE_DIR} <&>;"}'
taken largest_number '{"version": "2.1.65535"}'

refused missing_version '{"name": "x"}'
refused array_at_top '["2.1"]'
refused no_number '{"version": "Beta"}'
# The manifest's and the version resource's numbers hold 16 bits each;
# Windows refuses to start a program whose manifest gives more.
refused number_too_large '{"version": "2.1 build 70000"}'
refused control_character '{"version": "2.1\nBeta"}'
# The tool reads the same file beside it at run time and takes neither.
refused byte_order_mark $'\xef\xbb\xbf{"version": "2.1"}'
refused invalid_utf8 $'{"version": "2.1 \xff"}'

[ "$failures" -eq 0 ] || {
  echo "$failures failure(s)"
  exit 1
}
echo "product version: all cases passed"
