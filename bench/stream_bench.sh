#!/usr/bin/env bash
# The stream routes under load: the VOD master playlist and a 1,000-segment VOD media playlist
# through api_server, against the engine stub, next to nginx passing the same playlists through
# unchanged, with the CPU time that api_server, nginx's workers and the engine stub each spent per
# request of the run; then api_server's memory over a 60-second run on the media playlist.
# Usage: bench/stream_bench.sh [seconds per run, default 10] [connections, default 64]
# Needs a Release build with tools (BUILD_DIR, default build-release: api_server, engine_stub),
# wrk and nginx (Debian packages wrk and nginx). NGINX_WORKERS sets nginx's worker_processes (auto);
# API_ENV adds environment settings for api_server ("API_IO_THREADS=4 MALLOC_TRIM_THRESHOLD_=...").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
conns=${2:-64}
bin=${BUILD_DIR:-$here/build-release}
for program in "$bin/app/api_server" "$bin/tools/engine_stub"; do
  [ -x "$program" ] || { echo "missing $program: build it first (scripts/build with BUILD_DIR=$bin)" >&2; exit 2; }
done
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx" >&2; exit 2; }

run=$(mktemp -d /tmp/zelk-stream-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$run"; }
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
live=$(free_port); slot=$(free_port); vod=$(free_port); api=$(free_port); ngx=$(free_port)

# The engine's files: the sample master playlist and a 1,000-segment encrypted media playlist.
title=$run/engine/vod/vod/1001
mkdir -p "$title/a" "$title/v0" "$run/engine/live" "$run/engine/slot"
cp "$here/sample/engine/vod/vod/1001/a/playlist.m3u8" "$title/a/playlist.m3u8"
{
  printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n'
  printf '#EXT-X-KEY:METHOD=AES-128,URI="enc.key",IV=0x00000000000000000000000000000000\n'
  for i in $(seq 0 999); do
    printf '#EXTINF:4.000000,\nhttp://127.0.0.1:%s/vod/1001/v0/segment_%05d.ts\n' "$vod" "$i"
  done
  printf '#EXT-X-ENDLIST\n'
} > "$title/v0/long.m3u8"

ENGINE_LIVE_PORT=$live ENGINE_SLOT_PORT=$slot ENGINE_VOD_PORT=$vod \
  "$bin/tools/engine_stub" --threads 4 "$run/engine" 2>"$run/stub.log" &
stub_pid=$!
pids+=($stub_pid)

printf 'b8_pass: bench\nb9_pass: bench\n' > "$run/broker.yml"
printf -- '- domain:\n    - bench.example.net\n' > "$run/edge.yml"
env ${API_ENV:-} CONFS_DIR=$run ZELK_ETC_DIR=$run ENGINE_LIVE_PORT=$live ENGINE_SLOT_PORT=$slot ENGINE_VOD_PORT=$vod \
  API_LISTEN=127.0.0.1:$api "$bin/app/api_server" 2>"$run/api.log" &
api_pid=$!
pids+=($api_pid)

workers=${NGINX_WORKERS:-auto}
sed -e "s|@RUN@|$run|g" -e "s|@PORT@|$ngx|g" -e "s|@ENGINE@|$vod|g" -e "s|@WORKERS@|$workers|g" \
  "$here/bench/stream_bench.nginx.conf" > "$run/nginx.conf"
nginx -p "$run" -c "$run/nginx.conf" 2>"$run/nginx.log" &
nginx_pid=$!
pids+=($nginx_pid)

wait_for() { for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.05; done; echo "no answer at $1" >&2; exit 1; }
wait_for "http://127.0.0.1:$api/media/v/1001/a/playlist.m3u8?t=bench"
wait_for "http://127.0.0.1:$ngx/media/v/1001/a/playlist.m3u8"

# CPU time in clock ticks (utime + stime of /proc/<pid>/stat, every thread counted) of the given
# processes together; nginx's workers are the children of its master.
cpu_ticks() {
  local total=0 p fields
  for p in "$@"; do
    fields=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    set -- $fields
    total=$((total + ${12} + ${13}))  # fields 14 and 15 of the whole line
  done
  echo "$total"
}
nginx_workers() { cat /proc/"$nginx_pid"/task/*/children 2>/dev/null; }
tick_us=$((1000000 / $(getconf CLK_TCK)))

bench() {  # name seconds url -> one line: requests/s p50 p99, CPU us per request of each process, errors
  local out requests a0 n0 e0 a1 n1 e1
  a0=$(cpu_ticks "$api_pid"); n0=$(cpu_ticks $(nginx_workers)); e0=$(cpu_ticks "$stub_pid")
  out=$(wrk -t 4 -c "$conns" -d "${2}s" --latency "$3")
  a1=$(cpu_ticks "$api_pid"); n1=$(cpu_ticks $(nginx_workers)); e1=$(cpu_ticks "$stub_pid")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  per_request() { awk -v d="$1" -v r="$requests" -v us="$tick_us" 'BEGIN { printf "%.1f", (r > 0 ? d * us / r : 0) }'; }
  printf '%-30s %11s %9s %9s %9s %9s %9s  %s\n' "$1" "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" \
    "$(echo "$out" | awk '$1=="50%" {print $2}')" "$(echo "$out" | awk '$1=="99%" {print $2}')" \
    "$(per_request $((a1 - a0)))" "$(per_request $((n1 - n0)))" "$(per_request $((e1 - e0)))" \
    "$(echo "$out" | awk '/Non-2xx|Socket errors/ {printf "%s ", $0}')"
  echo "$out" | awk '/Requests\/sec/ {print $2}' > "$run/last_rps"
  # The CPU per request of the process that served this run: api_server or nginx.
  case "$1" in
    api_server*) per_request $((a1 - a0)) > "$run/last_cpu" ;;
    *) per_request $((n1 - n0)) > "$run/last_cpu" ;;
  esac
}

echo "wrk: $conns connections, ${secs}s per run; nginx worker_processes $workers; api_server env: ${API_ENV:-none}; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU columns: microseconds of CPU per request (user + system, all threads) over the run"
printf '%-30s %11s %9s %9s %9s %9s %9s  %s\n' run "requests/s" p50 p99 "api cpu" "nginx cpu" "engine cpu" errors
declare -A rps cpu
for target in "a/playlist.m3u8:master" "v0/long.m3u8:media-1000"; do
  path=${target%%:*}; name=${target##*:}
  bench "api_server $name" "$secs" "http://127.0.0.1:$api/media/v/1001/$path?t=bench-token"
  rps[api_$name]=$(cat "$run/last_rps"); cpu[api_$name]=$(cat "$run/last_cpu")
  bench "nginx pass-through $name" "$secs" "http://127.0.0.1:$ngx/media/v/1001/$path"
  rps[ngx_$name]=$(cat "$run/last_rps"); cpu[ngx_$name]=$(cat "$run/last_cpu")
done
for name in master media-1000; do
  awk -v a="${rps[api_$name]}" -v n="${rps[ngx_$name]}" -v ac="${cpu[api_$name]}" -v nc="${cpu[ngx_$name]}" \
    -v name="$name" 'BEGIN {
      printf "api_server / nginx, %-11s requests/s %.2f (target >= 0.80), CPU per request %.2f (target <= 1.50)\n",
        name, a / n, (nc > 0 ? ac / nc : 0) }'
done

# Memory: api_server's resident size every 5 s over 60 s of load on the media playlist.
echo "api_server memory under 60 s of load on media-1000 (VmRSS, kB):"
wrk -t 4 -c "$conns" -d 60s "http://127.0.0.1:$api/media/v/1001/v0/long.m3u8?t=bench-token" > "$run/soak.txt" &
soak=$!
samples=()
for _ in $(seq 12); do
  sleep 5
  samples+=("$(awk '/VmRSS/ {print $2}' /proc/$api_pid/status)")
done
wait $soak
echo "  ${samples[*]}"
echo "  soak: $(awk '/Requests\/sec/ {print $2}' "$run/soak.txt") requests/s; peak (VmHWM): $(awk '/VmHWM/ {print $2, $3}' /proc/$api_pid/status)"
awk -v first="${samples[1]}" -v last="${samples[11]}" \
  'BEGIN { printf "  growth from 10 s to 60 s: %+d kB (%+.1f%%)\n", last - first, 100 * (last - first) / first }'
