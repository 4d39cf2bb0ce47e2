#!/usr/bin/env bash
# A call bound by the store: GetScenariosCatalog over REST with 50 public
# scenarios (wrk, 64 connections) against pgbench running the catalog's own
# SELECT on the same database with as many clients and connections.
#   bench/catalog.sh build/release
set -euo pipefail
source "$(dirname "$0")/common.bash"

bench_database
psql -q "$BENCH_URL" >/dev/null <<'SQL'
INSERT INTO users (username, email, password_hash) VALUES ('bench', 'bench@example.org', 'x');
INSERT INTO scenarios (name, author_id, description, image, status, published_at)
SELECT 'Сценарий ' || n, (SELECT id FROM users WHERE username = 'bench'), 'Описание сценария номер ' || n,
       'http://files.test/' || n || '.png', 'public', NOW()
FROM generate_series(1, 50) AS n;
SQL
# The statement of the store's GetScenariosByStatus, its parameter filled in.
cat >"$BENCH_TMP/catalog.sql" <<'SQL'
SELECT scenarios.id, scenarios.name, scenarios.description, scenarios.image, users.id, users.username, scenarios.status, scenarios.updated_at, scenarios.created_at, scenarios.published_at FROM scenarios LEFT JOIN users on scenarios.author_id = users.id WHERE scenarios.status = 'public' and is_deleted = FALSE ORDER BY created_at DESC;
SQL
# As many database connections as pgbench has clients.
start_server "pool_max_conns=$CONNECTIONS"
count=$(curl -fs http://127.0.0.1:8090/api/catalog | grep -o '"id"' | wc -l)
[ "$count" -ge 50 ] || { echo "the catalog lists $count scenarios, not 50" >&2; exit 1; }

SECONDS_PER_RUN=1 wrk_run http://127.0.0.1:8090/api/catalog >/dev/null
declare -a w_rate w_p50 w_p99 pg_rate
for _ in $(seq "$ROUNDS"); do
  read -r a b c < <(wrk_run http://127.0.0.1:8090/api/catalog)
  w_rate+=("$a"); w_p50+=("$b"); w_p99+=("$c")
  pg_rate+=("$(pgbench -n -M prepared -c "$CONNECTIONS" -j "$WRK_THREADS" -T "$SECONDS_PER_RUN" \
    -f "$BENCH_TMP/catalog.sql" "$BENCH_URL" 2>/dev/null | awk '/^tps/ { printf "%.0f", $3 }')")
done
rest=$(median "${w_rate[@]}"); p50=$(median "${w_p50[@]}"); p99=$(median "${w_p99[@]}")
pg=$(median "${pg_rate[@]}")

# The same call over gRPC (h2load, as many connections, one call at a time on
# each), pgbench again beside it.
printf '\0\0\0\0\0' >"$BENCH_TMP/catalog.grpc"
h2load_run() {
  h2load -c "$CONNECTIONS" -t "$WRK_THREADS" -m 1 -D "$1" -d "$BENCH_TMP/catalog.grpc" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    http://127.0.0.1:8080/ferrule.hollowmark_server.HollowmarkServer/GetScenariosCatalog >"$BENCH_TMP/h2load.out"
  # "finished in 3.00s, 12345.67 req/s, ..." and "time for request: min max mean ..."
  awk '/^finished in/ { rate = $4 } /^requests:/ { failed = $10 + $12 } /^time for request:/ { mean = $6 }
    END { if (failed > 0) rate = 0; printf "%.0f %s\n", rate, mean }' "$BENCH_TMP/h2load.out"
}
h2load_run 1 >/dev/null
declare -a h_rate h_mean pg2_rate
for _ in $(seq "$ROUNDS"); do
  read -r a b < <(h2load_run "$SECONDS_PER_RUN")
  h_rate+=("$a"); h_mean+=("$b")
  pg2_rate+=("$(pgbench -n -M prepared -c "$CONNECTIONS" -j "$WRK_THREADS" -T "$SECONDS_PER_RUN" \
    -f "$BENCH_TMP/catalog.sql" "$BENCH_URL" 2>/dev/null | awk '/^tps/ { printf "%.0f", $3 }')")
done
grpc=$(median "${h_rate[@]}"); grpc_mean=$(median "${h_mean[@]}"); pg2=$(median "${pg2_rate[@]}")

echo "GetScenariosCatalog over REST: $rest req/s (p50 $p50 ms, p99 $p99 ms); pgbench, same SELECT: $pg tx/s"
echo "GetScenariosCatalog over gRPC: $grpc calls/s (mean $grpc_mean); pgbench, same SELECT: $pg2 tx/s"
row "GetScenariosCatalog over REST (50 public), req/s" "$rest" "$pg (pgbench, same SELECT)" "$(ratio "$rest" "$pg")" "≥ 0.70"
row "GetScenariosCatalog p50 / p99, ms" "$p50 / $p99" "" "" ""
row "GetScenariosCatalog over gRPC (h2load), calls/s" "$grpc" "$pg2 (pgbench, same SELECT)" "$(ratio "$grpc" "$pg2")" "≥ 0.70"
row "GetScenariosCatalog over gRPC, mean, ms" "$grpc_mean" "" "" ""
