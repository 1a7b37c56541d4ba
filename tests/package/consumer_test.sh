#!/usr/bin/env bash
# Installs this build into a scratch prefix and builds a separate CMake
# project against it with find_package(ParlavoAiRuntime), then runs it:
#
#   consumer_test.sh BUILD_DIR SOURCE_DIR native|wine [TOOLCHAIN_FILE]
#
# Checks that the install holds the tool, the library and exactly the public
# headers (test_hooks.h only from a build with test hooks), and that the
# consumer links and gets the library's answers: the configured model root
# (not created) and the metadata record. The consumer sets no language level:
# natively it is built with clang++-14, whose default is C++14, so the
# package's target must ask for the C++17 its headers need; and with g++ at
# C++20, which a consumer may ask for. A cross build
# uses the toolchain file the package installs (TOOLCHAIN_FILE only says that
# the build is one).
set -euo pipefail
build=$1 source=$2 platform=$3 toolchain=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A space in the prefix catches an unquoted path in the package's files.
prefix="$work/安装 前缀"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

exe=""
[ "$platform" = wine ] && exe=.exe
for file in "bin/model_setup$exe" bin/product_config.json lib/libai_runtime.a \
            lib/cmake/ParlavoAiRuntime/ParlavoAiRuntimeConfig.cmake; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
hooks=$(sed -n 's/^MODEL_SETUP_TEST_HOOKS:BOOL=//p' "$build/CMakeCache.txt")
case $hooks in ON | on | TRUE | true | 1) hooks=ON ;; *) hooks=OFF ;; esac
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
public=$(cd "$source/runtime/include" && find . -type f | { if [ "$hooks" = ON ]; then cat; else grep -v '/test_hooks\.h$'; fi; } |
  sort | tr '\n' ' ')
[ "$headers" = "$public" ] || fail "installed headers: $headers (expected: $public)"

configure=(cmake -S "$source/tests/package/consumer" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release)
if [ -n "$toolchain" ]; then
  # A cross toolchain looks for packages only below its own root: name the
  # package's directory instead of a prefix.
  package_dir=$prefix/lib/cmake/ParlavoAiRuntime
  installed_toolchain=$package_dir/$(basename "$toolchain")
  [ -f "$installed_toolchain" ] || fail "the package does not carry the toolchain file $(basename "$toolchain")"
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$installed_toolchain" -DParlavoAiRuntime_DIR="$package_dir")
else
  command -v clang++-14 >/dev/null || fail "no clang++-14 (scripts/install-deps.sh installs it)"
  configure+=(-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_PREFIX_PATH="$prefix")
fi
# A library built with test hooks obeys PARLAVO_TEST_* (another model address
# and digest, a trusted CA): a program that finds it must be refused unless it
# says it is a test.
if [ "$hooks" = ON ]; then
  refused=("${configure[@]}")
  refused[4]=$work/consumer-refused
  if "${refused[@]}" >"$work/refused.log" 2>&1; then
    fail "a consumer found a library with test hooks without asking for them"
  fi
  grep -q 'test hooks' "$work/refused.log" || { cat "$work/refused.log"; fail "the refusal does not say why"; }
  configure+=(-DParlavoAiRuntime_ALLOW_TEST_HOOKS=ON)
fi
"${configure[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "consumer configure"; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "consumer build"; }
# A package that warns (an ignored version request, a missing dependency)
# has gone wrong somewhere the build does not show.
! grep -q 'CMake Warning' "$work/configure.log" || { cat "$work/configure.log"; fail "consumer configure warned"; }
# A consumer that asks for more than C++17: C++20 changes what the headers
# may rely on (u8 literals become char8_t, some library names are gone).
if [ -z "$toolchain" ]; then
  newer=("${configure[@]}")
  newer[4]=$work/consumer-cxx20
  if ! { "${newer[@]}" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_STANDARD=20 &&
    cmake --build "$work/consumer-cxx20"; } >"$work/cxx20.log" 2>&1; then
    cat "$work/cxx20.log"
    fail "the consumer at C++20"
  fi
fi

# A nlohmann/json package of another release, found first: ai_runtime.h
# returns the library's own release of nlohmann::ordered_json, whose ABI
# namespace the other one does not have, so the consumer must never be built
# against it. Its json.hpp says so if it is used. (A cross build falls back to
# the build machine's headers of the right release.)
other=$work/other-json
mkdir -p "$other/include/nlohmann"
echo '#error "nlohmann/json of another release than the library was built with"' >"$other/include/nlohmann/json.hpp"
cat >"$other/nlohmann_jsonConfig.cmake" <<EOF
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$other/include")
endif()
EOF
# As write_basic_package_version_file(COMPATIBILITY SameMajorVersion) writes it.
cat >"$other/nlohmann_jsonConfigVersion.cmake" <<'EOF'
set(PACKAGE_VERSION 3.9.1)
if(PACKAGE_FIND_VERSION STREQUAL "")
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
elseif(PACKAGE_FIND_VERSION_MAJOR STREQUAL "3" AND NOT PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
else()
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
endif()
EOF
other_configure=("${configure[@]}")
other_configure[4]=$work/consumer-other
if "${other_configure[@]}" -Dnlohmann_json_DIR="$other" >"$work/other.log" 2>&1; then
  cmake --build "$work/consumer-other" >>"$work/other.log" 2>&1 ||
    { cat "$work/other.log"; fail "the consumer was built against another release of nlohmann/json"; }
else
  grep -q nlohmann_json "$work/other.log" || { cat "$work/other.log"; fail "consumer configure with another nlohmann/json"; }
fi

# A world of its own: the configured root lies outside the temporary directory,
# which the library never takes as a model root.
mkdir -p "$work/home" "$work/tmp" "$work/localappdata"
root="$work/用户/张三/models"
unset $(env | sed -n 's/^\(PARLAVO_TEST_[A-Z_]*\)=.*/\1/p') OLLAMA_HOST
export HOME=$work/home TMPDIR=$work/tmp
if [ "$platform" = wine ]; then
  as_arg() { winepath -w "$1" 2>/dev/null; }
  run=(wine "$work/consumer/consumer.exe")
  export TEMP=$(as_arg "$work/tmp") TMP=$(as_arg "$work/tmp")
else
  as_arg() { printf '%s' "$1"; }
  run=("$work/consumer/consumer")
fi
expected_root=$(as_arg "$root")
export OLLAMA_MODELS=$expected_root LOCALAPPDATA=$(as_arg "$work/localappdata")
"${run[@]}" >"$work/out" 2>"$work/err" || { cat "$work/err"; fail "consumer exited with $?"; }
tr -d '\r' <"$work/out" >"$work/lines"

[ "$(sed -n 's/^model_root=//p' "$work/lines")" = "$expected_root" ] ||
  fail "model root: $(cat "$work/lines")"
[ ! -e "$root" ] || fail "resolve_model_root(false) created the root"
metadata='{"model":"qwen3:8b","model_url":"https://modelscope.cn/models/Qwen/Qwen3-8B-GGUF/resolve/master/Qwen3-8B-Q4_K_M.gguf","model_file":"Qwen3-8B-Q4_K_M.gguf","model_sha256":"d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785","model_size":5027783488}'
[ "$(sed -n 's/^metadata=//p' "$work/lines")" = "$metadata" ] || fail "metadata: $(cat "$work/lines")"
echo "consumer found the package and ran: $(sed -n 1p "$work/lines")"
