#!/usr/bin/env bash
# REST Ping through the gateway, gRPC Ping and a bare HTTP endpoint, each at 64
# concurrent connections on loopback. Needs wrk (Debian package) and the build
# directory as the first argument: bench/gateway.sh build/release
set -euo pipefail
build=${1:-build/release}
seconds=${SECONDS_PER_RUN:-3}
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
# The closing table of ./dev bench (bench/common.bash).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
printf 'row\t%s\t%s\t%s\t%s\t%s\n' "REST Ping via the channel backend (library), req/s" "$rest" "$bare (bare endpoint)" \
  "$(ratio "$rest" "$bare")" "≥ 0.40"
printf 'row\t%s\t%s\t%s\t%s\t%s\n' "REST Ping via the channel backend / grpc++ client's gRPC Ping" "$rest" "$grpc" \
  "$(ratio "$rest" "$grpc")" "≥ 0.50"
