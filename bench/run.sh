#!/usr/bin/env bash
# Benchmarks of the download path on this machine (Linux build):
#  (a) sha256_file against `openssl dgst -sha256` on the same 1 GiB file;
#  (b) a 1 GiB download_model from nginx on loopback, digest included, against
#      `curl -o` followed by `openssl dgst -sha256`;
#  (c) the peak resident memory of that download above the idle size;
#  (d) the status cadence of a download from nginx limited to 128 KB/s: the
#      first report and the longest gap between two, over 10 s.
# Each timing is the best of $BENCH_RUNS runs (default 3) with the file in the
# page cache. Needs nginx (Debian's nginx-light), openssl, curl, cmake, ninja.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${BENCH_RUNS:-3}
work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
best() { sort -g | head -1; }

echo "== building the bench program"
cmake -S "$here" -B "$work/build" -G Ninja >/dev/null
cmake --build "$work/build" >/dev/null
bench=$work/build/download_bench

echo "== making a 1 GiB file"
mkdir -p "$work/www"
chmod 755 "$work/www"
head -c 1073741824 /dev/urandom > "$work/www/model.bin"
chmod 644 "$work/www/model.bin"
cat "$work/www/model.bin" > /dev/null
sha=$(openssl dgst -sha256 -r "$work/www/model.bin" | cut -d' ' -f1)

echo "== (a) digest of 1 GiB"
ours=(); theirs=()
for _ in $(seq "$runs"); do
  ours+=("$("$bench" sha256 "$work/www/model.bin" | sed -n 's/^seconds=//p')")
  t0=$(now); openssl dgst -sha256 "$work/www/model.bin" >/dev/null; t1=$(now)
  theirs+=("$(echo "$t1 - $t0" | bc -l)")
done
a_ours=$(printf '%s\n' "${ours[@]}" | best)
a_theirs=$(printf '%s\n' "${theirs[@]}" | best)
printf 'sha256_file %.3f s, openssl dgst %.3f s, ratio %.3f (target <= 1.10)\n' \
  "$a_ours" "$a_theirs" "$(echo "$a_ours / $a_theirs" | bc -l)"

echo "== (b) download of 1 GiB from nginx on loopback"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /slow/ {
      alias $work/www/;
      limit_rate 128k;
    }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/model.bin" -r 0-0 && break
  sleep 0.1
done

export PARLAVO_TEST_MODEL_URL="http://127.0.0.1:$port/model.bin"
export PARLAVO_TEST_MODEL_SHA256=$sha
export PARLAVO_TEST_MODEL_SIZE=1073741824
ours=(); theirs=(); peak=0; idle=0
mkdir -p "$work/out"
for _ in $(seq "$runs"); do
  rm -f "$work/out/"*
  result=$("$bench" download "$work/out/model.gguf")
  ours+=("$(echo "$result" | sed -n 's/^seconds=//p')")
  idle=$(echo "$result" | sed -n 's/^idle_kib=\([0-9]*\) .*/\1/p')
  peak=$(echo "$result" | sed -n 's/.*peak_kib=\([0-9]*\)/\1/p')
  rm -f "$work/out/"*
  t0=$(now)
  curl -s -o "$work/out/curl.bin" "$PARLAVO_TEST_MODEL_URL"
  openssl dgst -sha256 "$work/out/curl.bin" >/dev/null
  t1=$(now)
  theirs+=("$(echo "$t1 - $t0" | bc -l)")
done
b_ours=$(printf '%s\n' "${ours[@]}" | best)
b_theirs=$(printf '%s\n' "${theirs[@]}" | best)
printf 'download_model %.3f s, curl -o + openssl dgst %.3f s, ratio %.3f (target <= 1.15)\n' \
  "$b_ours" "$b_theirs" "$(echo "$b_ours / $b_theirs" | bc -l)"

echo "== (c) memory of the download"
printf 'idle %d KiB, peak %d KiB, above idle %.1f MiB (target <= 32 MiB)\n' \
  "$idle" "$peak" "$(echo "($peak - $idle) / 1024" | bc -l)"

echo "== (d) status cadence at 128 KB/s"
head -c 4194304 "$work/www/model.bin" > "$work/www/small.bin"
chmod 644 "$work/www/small.bin"
export PARLAVO_TEST_MODEL_URL="http://127.0.0.1:$port/slow/small.bin"
PARLAVO_TEST_MODEL_SHA256=$(openssl dgst -sha256 -r "$work/www/small.bin" | cut -d' ' -f1)
export PARLAVO_TEST_MODEL_SHA256
export PARLAVO_TEST_MODEL_SIZE=4194304
rm -f "$work/out/"*
result=$("$bench" cadence "$work/out/model.gguf" 10)
first=$(echo "$result" | sed -n 's/.*first_status=\([0-9.e-]*\).*/\1/p')
gap=$(echo "$result" | sed -n 's/.*longest_gap=\([0-9.e-]*\).*/\1/p')
reports=$(echo "$result" | sed -n 's/.*reports=\([0-9]*\).*/\1/p')
printf 'first status after %.2f s, longest gap %.2f s, %d reports in 10 s (target: first <= 2 s, gap <= 1 s)\n' \
  "$first" "$gap" "$reports"
