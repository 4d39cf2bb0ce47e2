# Helpers shared by the bench scripts (sourced by them; not a benchmark).
# A bench script is bench/NAME.sh: ./dev bench runs each with the release
# build folder as its argument, against the test stack (HM_TEST_PG and
# HM_TEST_TEMPLATE set), and prints every `row` line of all of them as one
# table at the end. Measure ours and the reference side by side in the same
# script, so that a ratio never mixes two moments of a shared machine.

BUILD=${1:-build/release}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
# Ours and the reference take turns this many times; each figure is the median.
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-4}
BENCH_TMP=$(mktemp -d)
BENCH_PIDS=()

bench_cleanup() {
  local p
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${BENCH_DB:-}" ] && psql -q "$HM_TEST_PG" -c "DROP DATABASE IF EXISTS $BENCH_DB" >/dev/null 2>&1 || true
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT

# row WHAT OURS REFERENCE RATIO GOAL: one line of the closing table.
row() { printf 'row\t%s\t%s\t%s\t%s\t%s\n' "$@"; }

# ratio A B: A/B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# median V...: the middle value (the upper one of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }

# A fresh database of the test stack's template; sets BENCH_DB and BENCH_URL.
bench_database() {
  BENCH_DB="bench_$$"
  psql -q "$HM_TEST_PG" -c "CREATE DATABASE $BENCH_DB TEMPLATE $HM_TEST_TEMPLATE" >/dev/null
  BENCH_URL="${HM_TEST_PG/dbname=postgres/dbname=$BENCH_DB}"
}

# Starts the server on :8080/:8090 against BENCH_URL, with the connection
# settings given (pool_max_conns=N); sets SERVER_PID.
start_server() {
  DATABASE_URL="$BENCH_URL${1:+ $1}" JWT_SECRET=bench-secret-not-for-use \
    "$BUILD/cmd/hollowmark_server/hollowmark_server" 2>"$BENCH_TMP/server.log" &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  local _
  for _ in $(seq 200); do
    grep -q "Serving docs on" "$BENCH_TMP/server.log" && return 0
    sleep 0.05
  done
  echo "the server did not start:" >&2
  cat "$BENCH_TMP/server.log" >&2
  return 1
}

# The Go peer's binaries: GO_PEER_BIN, or built from GO_PEER_DIR (by default
# the peer beside the repository) into the build folder.
go_peer_bin() {
  if [ -n "${GO_PEER_BIN:-}" ]; then echo "$GO_PEER_BIN"; return; fi
  local dir=${GO_PEER_DIR:-../shared/bench/go-peer}
  [ -x "$dir/build.sh" ] || { echo "no Go peer at $dir: set GO_PEER_DIR or GO_PEER_BIN" >&2; return 1; }
  "$dir/build.sh" "$PWD/$BUILD/go-peer" | tail -1
}

# Resident memory of PID in MiB.
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# CPU time of PID (user + system) in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# wrk against URL; prints "RATE P50_MS P99_MS" (latency in milliseconds).
wrk_run() {
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$1" >"$BENCH_TMP/wrk.out"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rate = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f\n", rate, p50, p99 }' "$BENCH_TMP/wrk.out"
}
