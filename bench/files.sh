#!/usr/bin/env bash
# DownloadFile of a 100 KiB picture over REST against a plain GET of the same
# object straight from the object store, each at 64 concurrent connections on
# loopback, in one run. Needs wrk, the test stack's settings in the environment
# (./dev bench loads them) and the build directory: bench/files.sh build/release
set -euo pipefail
build=${1:-build/release}
seconds=${SECONDS_PER_RUN:-10}
connections=64
threads=${WRK_THREADS:-4}
: "${HM_TEST_PG:?run through ./dev bench}" "${S3_HOST:?}" "${S3_BUCKET:?}"

work=$(mktemp -d)
db=hm_bench_files
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
  psql -X -q "$HM_TEST_PG" -c "drop database if exists $db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

PGOPTIONS='-c client_min_messages=warning' psql -X -q "$HM_TEST_PG" \
  -c "drop database if exists $db" -c "create database $db template $HM_TEST_TEMPLATE" >/dev/null
head -c 102400 /dev/urandom >"$work/picture"
object="bench_$$"
curl -sf -o /dev/null -X PUT --data-binary @"$work/picture" "$S3_HOST/$S3_BUCKET/$object"

(cd "$work" && exec env DATABASE_URL="${HM_TEST_PG/dbname=postgres/dbname=$db}" JWT_SECRET=bench-only \
  "$OLDPWD/$build/cmd/hollowmark_server/hollowmark_server" 2>"$work/server.log") &
server=$!
for _ in $(seq 200); do grep -q "Serving docs" "$work/server.log" && break; sleep 0.05; done
grep -q "Serving docs" "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }
# The same bytes both ways.
curl -sf "http://127.0.0.1:8090/api/files/$object" | cmp -s - "$work/picture" || { echo "download differs" >&2; exit 1; }

rate() { wrk -t"$threads" -c"$connections" -d"${1}s" "$2" | awk '/Requests\/sec/ {print $2}'; }
direct="$S3_HOST/$S3_BUCKET/$object"
rest_url="http://127.0.0.1:8090/api/files/$object"
# s3rver's JIT takes some 10 s to settle, and our pooled connections a moment.
rate 12 "$direct" >/dev/null
rate 2 "$rest_url" >/dev/null
# In turns, so that a change of load on the machine falls on both sides.
store=0 rest=0
for _ in 1 2; do
  store=$(awk -v a="$store" -v b="$(rate "$seconds" "$direct")" 'BEGIN { print a + b / 2 }')
  rest=$(awk -v a="$rest" -v b="$(rate "$seconds" "$rest_url")" 'BEGIN { print a + b / 2 }')
done

echo "object store GET:   $store requests/s"
echo "REST DownloadFile:  $rest requests/s"
awk -v r="$rest" -v s="$store" 'BEGIN { printf "REST/store: %.0f %% (goal 70 %%)\n", 100*r/s }'
# A row of the closing table of ./dev bench (bench/common.bash).
printf 'row\t%s\t%s\t%s\t%s\t%s\n' "DownloadFile over REST (100 KiB), req/s" "$rest" "$store (object store GET)" \
  "$(awk -v r="$rest" -v s="$store" 'BEGIN { printf "%.2f", r / s }')" "≥ 0.70"
