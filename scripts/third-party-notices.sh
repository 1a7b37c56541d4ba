#!/usr/bin/env bash
# Writes to standard output the THIRD-PARTY-NOTICES.txt that goes beside the
# tool, in the release archives and in the installer:
#
#   scripts/third-party-notices.sh windows|linux PROGRAM
#
# PROGRAM is the built tool (model_setup.exe, model_setup): the system
# libraries it links are read from it. The licence texts come from the
# installed Debian packages.
set -euo pipefail
platform=${1:?usage: third-party-notices.sh windows|linux PROGRAM}
binary=${2:?usage: third-party-notices.sh windows|linux PROGRAM}
# The same order of the libraries in every locale.
export LC_ALL=C

copyright() { cat "/usr/share/doc/$1/copyright"; }
gcc_runtime_terms() {
  # GCC's statement and its Runtime Library Exception, without the parts on
  # libraries we do not use (Ada, Fortran, libquadmath, ...).
  local file=/usr/share/doc/$1/copyright
  grep -q '^COPYRIGHT STATEMENTS AND LICENSING TERMS' "$file" && grep -q '^libquadmath/\*\.\[hc\]:' "$file" ||
    { echo "unexpected layout of $file" >&2; exit 1; }
  sed -n '/^COPYRIGHT STATEMENTS AND LICENSING TERMS/,/^libquadmath\/\*\.\[hc\]:/p' "$file" | sed '$d'
}
section() { printf '\n\n==============================================================================\n%s\n==============================================================================\n\n' "$1"; }

windows_notices() {
  local binary=$1
  cat <<'TEXT'
Third-party software in model_setup.exe
=======================================

model_setup.exe (Windows x86-64) is linked statically; it contains parts of:

- the mingw-w64 runtime (C runtime start-up and support code, Windows import
  libraries) and winpthreads, the POSIX threads library of mingw-w64
  (Zope Public License 2.1, MIT/expat and others; see below);
- libstdc++ and libgcc of GCC 12 (GPL 3 with the GCC Runtime Library
  Exception 3.1, which allows this use; both texts below);
- nlohmann/json 3 (MIT/expat).

It uses these libraries of Windows itself, which are not included:

TEXT
  x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: /- /p' | sort -f
  section "mingw-w64 runtime and winpthreads (Debian package mingw-w64-x86-64-dev)"
  copyright mingw-w64-x86-64-dev
  section "libstdc++ and libgcc: GCC's licensing terms and the GCC Runtime Library Exception (Debian package gcc-mingw-w64-base)"
  gcc_runtime_terms gcc-mingw-w64-base
  section "GNU General Public License, version 3"
  cat /usr/share/common-licenses/GPL-3
  section "nlohmann/json (Debian package nlohmann-json3-dev)"
  copyright nlohmann-json3-dev
}

linux_notices() {
  local binary=$1 library package
  cat <<'TEXT'
Third-party software in model_setup
===================================

model_setup (Linux x86-64) contains parts of:

- nlohmann/json 3 (MIT/expat), a header-only library compiled into it;
- template code and start-up objects of libstdc++ and libgcc of GCC 12 (GPL 3
  with the GCC Runtime Library Exception 3.1, which allows this use; both texts
  below).

It links dynamically to these libraries of the system, which are not included
and come with their own licences (on Debian: /usr/share/doc/PACKAGE/copyright):

TEXT
  for library in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort); do
    package=$(dpkg -S "*/$library" 2>/dev/null | sed -n '1s/:.*//p')
    printf -- '- %s%s\n' "$library" "${package:+ (Debian package $package)}"
  done
  section "libstdc++ and libgcc: GCC's licensing terms and the GCC Runtime Library Exception (Debian package gcc-12-base)"
  gcc_runtime_terms gcc-12-base
  section "GNU General Public License, version 3"
  cat /usr/share/common-licenses/GPL-3
  section "nlohmann/json (Debian package nlohmann-json3-dev)"
  copyright nlohmann-json3-dev
}

case $platform in
  windows) windows_notices "$binary" ;;
  linux) linux_notices "$binary" ;;
  *) echo "third-party-notices.sh: no such platform: $platform" >&2; exit 2 ;;
esac
