#!/usr/bin/env bash
# REST Ping through the gateway, gRPC Ping and a bare HTTP endpoint, each at 64
# concurrent connections on loopback. Needs wrk (Debian package) and the build
# directory as the first argument: bench/gateway.sh build/release
set -euo pipefail
build=${1:-build/release}
seconds=${SECONDS_PER_RUN:-10}
connections=64
threads=${WRK_THREADS:-4}

out=$(mktemp)
"$build/bench/gateway_bench_server" $((seconds * 3 + 20)) >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q grpc= "$out" && break; sleep 0.1; done
read -r grpc_port rest_port bare_port < <(sed 's/[a-z]*=//g' "$out")

rate() { wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
bare=$(rate "http://127.0.0.1:$bare_port/")
rest=$(rate "http://127.0.0.1:$rest_port/api/test/ping")
grpc=$("$build/bench/grpc_ping_client" "127.0.0.1:$grpc_port" "$connections" "$seconds" | awk '{print $2}')

echo "bare endpoint:  $bare requests/s"
echo "REST Ping:      $rest requests/s"
echo "gRPC Ping:      $grpc calls/s"
awk -v r="$rest" -v b="$bare" -v g="$grpc" \
  'BEGIN { printf "REST/bare: %.0f %% (goal 40 %%), REST/gRPC: %.0f %% (goal 50 %%)\n", 100*r/b, 100*r/g }'
