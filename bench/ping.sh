#!/usr/bin/env bash
# Ping over REST (wrk) and over native gRPC (the Go load client), ours against
# the Go peer (a Go gRPC server with a grpc-gateway REST front), 64
# connections each, plus the server's memory and CPU per call.
#   bench/ping.sh build/release
set -euo pipefail
source "$(dirname "$0")/common.bash"

peer=$(go_peer_bin)
bench_database
start_server
"$peer/peer-server" -grpc-addr 127.0.0.1:18080 -http-addr 127.0.0.1:18090 2>"$BENCH_TMP/peer.log" &
peer_pid=$!
BENCH_PIDS+=("$peer_pid")
for _ in $(seq 100); do curl -fs http://127.0.0.1:18090/api/test/ping >/dev/null && break; sleep 0.05; done

idle=$(rss_mib "$SERVER_PID")
# A short warm-up each, so that neither pays for its first connections.
SECONDS_PER_RUN=1 wrk_run http://127.0.0.1:8090/api/test/ping >/dev/null
SECONDS_PER_RUN=1 wrk_run http://127.0.0.1:18090/api/test/ping >/dev/null

(sleep $((SECONDS_PER_RUN / 2 + 1)); rss_mib "$SERVER_PID" >"$BENCH_TMP/rss") &
declare -a r_rate r_p50 r_p99 g_rate g_p50 g_p99
for _ in $(seq "$ROUNDS"); do
  read -r a b c < <(wrk_run http://127.0.0.1:8090/api/test/ping)
  r_rate+=("$a"); r_p50+=("$b"); r_p99+=("$c")
  read -r a b c < <(wrk_run http://127.0.0.1:18090/api/test/ping)
  g_rate+=("$a"); g_p50+=("$b"); g_p99+=("$c")
done
busy=$(cat "$BENCH_TMP/rss")
rest=$(median "${r_rate[@]}"); rest_p50=$(median "${r_p50[@]}"); rest_p99=$(median "${r_p99[@]}")
peer_rest=$(median "${g_rate[@]}"); peer_p50=$(median "${g_p50[@]}"); peer_p99=$(median "${g_p99[@]}")

# grpc_call TARGET PID: calls/s of the Go client and the server's CPU per call in µs.
grpc_call() {
  local before after out
  before=$(cpu_ticks "$2")
  out=$("$peer/peer-client" -target "$1" -conns "$CONNECTIONS" -seconds "$SECONDS_PER_RUN")
  after=$(cpu_ticks "$2")
  # "grpc_ping: N calls/s (CALLS calls, F failures, C connections)"
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '{ gsub(/\(/, "", $4); printf "%.0f %.0f\n", $2, ($4 > 0 ? t * 1e6 / hz / $4 : 0) }' <<<"$out"
}
"$peer/peer-client" -target 127.0.0.1:8080 -conns "$CONNECTIONS" -seconds 1 >/dev/null
"$peer/peer-client" -target 127.0.0.1:18080 -conns "$CONNECTIONS" -seconds 1 >/dev/null
declare -a o_rate o_cpu p_rate p_cpu
for _ in $(seq "$ROUNDS"); do
  read -r a b < <(grpc_call 127.0.0.1:8080 "$SERVER_PID"); o_rate+=("$a"); o_cpu+=("$b")
  read -r a b < <(grpc_call 127.0.0.1:18080 "$peer_pid"); p_rate+=("$a"); p_cpu+=("$b")
done
grpc=$(median "${o_rate[@]}"); grpc_cpu=$(median "${o_cpu[@]}")
peer_grpc=$(median "${p_rate[@]}"); peer_cpu=$(median "${p_cpu[@]}")

echo "REST Ping: ours $rest req/s (p50 $rest_p50 ms, p99 $rest_p99 ms), Go peer $peer_rest req/s (p50 $peer_p50 ms, p99 $peer_p99 ms)"
echo "gRPC Ping: ours $grpc calls/s ($grpc_cpu µs CPU/call), Go peer $peer_grpc calls/s ($peer_cpu µs CPU/call)"
echo "RSS: idle $idle MiB, under REST load $busy MiB"
row "REST Ping, req/s (wrk -c$CONNECTIONS)" "$rest" "$peer_rest (Go peer)" "$(ratio "$rest" "$peer_rest")" "≥ 2.0"
row "REST Ping p50 / p99, ms" "$rest_p50 / $rest_p99" "$peer_p50 / $peer_p99 (Go peer)" \
  "$(ratio "$rest_p99" "$peer_p99") (p99)" "p99 ≤ 1.0"
row "gRPC Ping, calls/s (Go client, $CONNECTIONS conns)" "$grpc" "$peer_grpc (Go peer)" "$(ratio "$grpc" "$peer_grpc")" "≥ 1.0"
row "server CPU per gRPC Ping, µs" "$grpc_cpu" "$peer_cpu (Go peer)" "$(ratio "$grpc_cpu" "$peer_cpu")" ""
row "server RSS idle / under REST load, MiB" "$idle / $busy" "" "" ""
