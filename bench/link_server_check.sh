#!/usr/bin/env bash
# Quick checks of bench/link_server.cpp with curl, run by hand before trusting
# its figures: bytes and ranges exactly as asked, validators that never change,
# keep-alive, and each switch doing what it says. The timing checks are lower
# bounds only (a loaded machine makes them slower, never faster).
#
#   bash bench/link_server_check.sh [--build-dir DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=""
[ "${1:-}" = --build-dir ] && build_dir=$2
work=$(mktemp -d)
[ -n "$build_dir" ] || build_dir=$work/build
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cmake -S "$here" -B "$build_dir/native" -G Ninja >/dev/null
cmake --build "$build_dir/native" -j4 --target link_server >/dev/null
server=$build_dir/native/link_server

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
at_least() {  # at_least NAME MIN ACTUAL
  if [ "$(echo "$3 >= $2" | bc -l)" = 1 ]; then echo "ok   $1 ($3)"; else echo "FAIL $1: $3 < $2"; failures=$((failures + 1)); fi
}
start() {  # start NAME SWITCHES...: sets url
  local name=$1
  shift
  "$server" --generated 4Mi --port-file "$work/$name.port" --lifetime 120 --idle-ms 3000 "$@" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
  url="http://127.0.0.1:$(cat "$work/$name.port")/model.bin"
}
size=4194304
"$server" --print-body 4Mi >"$work/body"
piece() { tail -c +$(($1 + 1)) "$work/body" | head -c "$2" | sha256sum | cut -d' ' -f1; }
sha() { sha256sum | cut -d' ' -f1; }

start plain
check "whole body" "$(sha <"$work/body")" "$(curl -s "$url" | sha)"
check "whole body status and length" "200 $size" "$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")"

# Range header, status, Content-Range, bytes from offset, length.
while IFS='|' read -r range status content_range first length; do
  got=$(curl -s -D "$work/head" -H "Range: $range" "$url" | sha)
  check "Range $range: status" "$status" "$(sed -n '1s/HTTP\/1.1 \([0-9]*\).*/\1/p' "$work/head")"
  check "Range $range: Content-Range" "$content_range" \
    "$(sed -n 's/^Content-Range: \(.*\)\r$/\1/p' "$work/head" | grep . || echo none)"
  if [ "$status" != 416 ]; then check "Range $range: bytes" "$(piece "$first" "$length")" "$got"; fi
done <<TABLE
bytes=0-99|206|bytes 0-99/$size|0|100
bytes=4095-4096|206|bytes 4095-4096/$size|4095|2
bytes=1000-|206|bytes 1000-$((size - 1))/$size|1000|$((size - 1000))
bytes=-10|206|bytes $((size - 10))-$((size - 1))/$size|$((size - 10))|10
bytes=-99999999|206|bytes 0-$((size - 1))/$size|0|$size
bytes=$((size - 4))-99999999999|206|bytes $((size - 4))-$((size - 1))/$size|$((size - 4))|4
bytes=$size-|416|bytes */$size|0|0
bytes=-0|416|bytes */$size|0|0
bytes=5-2|200|none|0|$size
bytes=0-1,5-6|200|none|0|$size
bytes=abc|200|none|0|$size
items=0-9|200|none|0|$size
TABLE

etag=$(curl -s -I "$url" | sed -n 's/^ETag: \(.*\)\r$/\1/p')
modified=$(curl -s -I "$url" | sed -n 's/^Last-Modified: \(.*\)\r$/\1/p')
check "validators constant" "$etag|$modified" \
  "$(curl -s -D - -o /dev/null -r 5-9 "$url" | sed -n 's/^\(ETag\|Last-Modified\): \(.*\)\r$/\2/p' | paste -sd'|')"
check "If-Range with the ETag" 206 "$(curl -s -o /dev/null -w '%{http_code}' -H "If-Range: $etag" -r 0-9 "$url")"
check "If-Range with the date" 206 "$(curl -s -o /dev/null -w '%{http_code}' -H "If-Range: $modified" -r 0-9 "$url")"
check "If-Range with another ETag" 200 "$(curl -s -o /dev/null -w '%{http_code}' -H 'If-Range: "other"' -r 0-9 "$url")"
check "HEAD" "200 0" "$(curl -s -I -o /dev/null -w '%{http_code} %{size_download}' "$url")"
check "keep-alive: two replies, one connection" "1 0" \
  "$(curl -s -o /dev/null -o /dev/null -w '%{num_connects} ' -r 0-9 "$url" -r 10-19 "$url" | xargs)"
check "another path" 404 "$(curl -s -o /dev/null -w '%{http_code}' "${url%/model.bin}/other")"

start resets --reset-every 1M
check "reset after 1M: curl's error and bytes" "56 1000000" \
  "$(curl -s -o /dev/null -w '%{exitcode} %{size_download}' "$url" || true)"
check "reset counts the bytes of all replies on a connection" "400000 400000 200000" \
  "$(curl -s -o /dev/null -o /dev/null -o /dev/null -w '%{size_download} ' -r 0-399999 "$url" \
    -r 400000-799999 "$url" -r 800000-1199999 "$url" | xargs || true)"

start limited --max-connections 1 --per-connection-rate 1M
curl -s -o /dev/null "$url" &
holder=$!
sleep 0.3
check "over the connection limit: 503" 503 "$(curl -s -o /dev/null -w '%{http_code}' "$url")"
start limited_reset --max-connections 1 --per-connection-rate 1M --refuse reset
curl -s -o /dev/null "$url" &
holder2=$!
sleep 0.3
check "over the connection limit with reset: no reply" 000 "$(curl -s -o /dev/null -w '%{http_code}' "$url" || true)"
kill "$holder" "$holder2" 2>/dev/null || true

start capped --per-connection-rate 1M --first-byte-delay-ms 300
at_least "1 MB/s: 2 MB take at least 1.8 s" 1.8 "$(curl -s -o /dev/null -w '%{time_total}' -r 0-1999999 "$url")"
at_least "first byte after at least 0.3 s" 0.3 "$(curl -s -o /dev/null -w '%{time_starttransfer}' -r 0-9 "$url")"
start total --per-connection-rate 10M --total-rate 1M
t0=$(date +%s.%N)
curl -s -o /dev/null -r 0-999999 "$url" &
first=$!
curl -s -o /dev/null -r 1000000-1999999 "$url" &
second=$!
wait "$first" "$second"
at_least "1 MB/s in all: two 1 MB replies at once take at least 1.8 s" 1.8 "$(echo "$(date +%s.%N) - $t0" | bc -l)"

echo "$failures failed"
[ "$failures" = 0 ]
