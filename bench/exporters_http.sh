#!/usr/bin/env bash
# The exporters over HTTP: 100,000 sessions (120,000 events, bench/exporter_sessions.h) popped from a
# real redis-server by delivery_audience_exporter and portal_audience_exporter, 150 channel documents
# in the channel store, then timed GETs of /metrics with curl (the whole scrape: window, channel load,
# reduction, families, text). Prints the median scrape time, the body size and the resident memory
# that the events added, per event. With EXPORTERS_BASE_BIN set to another build folder, its programs
# run first on the same events, for a comparison in one sitting.
# Usage: bench/exporters_http.sh [scrapes per program, default 20]
# Needs a Release build with benchmarks (BUILD_DIR, default build-release), redis-server, redis-cli, curl.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scrapes=${1:-20}
bin=${BUILD_DIR:-$here/build-release}
events=$bin/bench/exporter_events
[ -x "$events" ] || { echo "missing $events: build with -DZELK_BENCH=ON first" >&2; exit 2; }

run=$(mktemp -d /tmp/zelk-exporters-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$run"; }
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
l_port=$(free_port); g_port=$(free_port)
b8=bench-b8
printf 'b8_pass: %s\n' $b8 > "$run/broker.yml"
redis-server --port "$l_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$run" --loglevel warning \
  >"$run/redis-l.log" 2>&1 &
pids+=($!)
redis-server --port "$g_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$run" --requirepass $b8 \
  --loglevel warning >"$run/redis-g.log" 2>&1 &
pids+=($!)
until redis-cli -p "$l_port" ping >/dev/null 2>&1; do sleep 0.05; done
until redis-cli -p "$g_port" -a $b8 --no-auth-warning ping >/dev/null 2>&1; do sleep 0.05; done
for c in $(seq 1 150); do
  printf 'SET ch:QX%d "{\\"uid\\":%d,\\"gid\\":%d,\\"name\\":\\"Canal %d\\"}"\n' "$c" "$c" $((c % 10)) "$c"
done | redis-cli -p "$g_port" -a $b8 --no-auth-warning >/dev/null

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# measure LABEL PROGRAM LIST KIND
measure() {
  local label=$1 program=$2 list=$3 kind=$4 port pid
  port=$(free_port)
  ZELK_ETC_DIR=$run REDIS_HOST=127.0.0.1 LBROKER_PORT=$l_port GBROKER_PORT=$g_port METRICS_PORT=$port \
    PORTAL_LOG_FILE=$run/portal.log NODE_KEY_FILE=$run/node.key "$program" >"$run/out" 2>"$run/err" &
  pid=$!
  pids+=($pid)
  until curl -s -o /dev/null "http://127.0.0.1:$port/metrics"; do sleep 0.05; done
  local before
  before=$(rss_kb $pid)
  # Stamped up to 30 seconds ahead, so that all of them stay in the window while the scrapes run.
  "$events" "$kind" "$list" $(($(date +%s) + 30)) | redis-cli -p "$l_port" --pipe >/dev/null
  until [ "$(redis-cli -p "$l_port" llen "$list")" = 0 ]; do sleep 0.1; done
  sleep 0.5
  local bytes body=$run/$(basename "$program").$runs.body
  curl -s -o "$body" "http://127.0.0.1:$port/metrics"
  bytes=$(wc -c <"$body")
  local after
  after=$(rss_kb $pid)
  local median
  median=$(for _ in $(seq "$scrapes"); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/metrics"
  done | sort -n | awk '{t[NR] = $1} END {printf "%.1f", 1000 * t[int((NR + 1) / 2)]}')
  printf '%-44s %10s ms %10s bytes %8s bytes/event\n' "$label" "$median" "$bytes" \
    $(((after - before) * 1024 / 120000))
  kill $pid
  wait $pid 2>/dev/null || true
}

echo "exporter scrapes over HTTP, median of $scrapes, 100,000 sessions"
runs=0
for b in ${EXPORTERS_BASE_BIN:+"$EXPORTERS_BASE_BIN"} "$bin"; do
  runs=$((runs + 1))
  measure "delivery_audience_exporter ($b)" "$b/exporters/delivery/delivery_audience_exporter" access live
  measure "portal_audience_exporter ($b)" "$b/exporters/portal/portal_audience_exporter" audience portal
done
if [ "$runs" = 2 ]; then
  for program in delivery_audience_exporter portal_audience_exporter; do
    cmp -s "$run/$program.1.body" "$run/$program.2.body" && echo "$program: the same body from both builds" ||
      echo "$program: the bodies differ"
  done
fi
