#!/usr/bin/env bash
# A team's move over REST (AddTeamAction, 64 teams of one game, each team's
# moves one after another) against pgbench running the same statements per
# move on the same database, and against the same moves in a game with every
# rule set, taking turns ROUNDS times (medians); then the
# story of a team with 500 moves on a 2,000-place scenario read over REST at
# 16 connections.
# Needs the test stack (./dev bench sets it up) and the build directory as the
# first argument: bench/games.sh build/release
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
seconds=${SECONDS_PER_RUN:-10}
rounds=${ROUNDS:-3}
connections=64
places=200
: "${HM_TEST_PG:?the test stack is not up: run ./dev bench}"
db=hm_bench_games
url="${HM_TEST_PG/dbname=postgres/dbname=$db}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

psql -X -q "$HM_TEST_PG" -c "drop database if exists $db" >/dev/null
psql -X -q "$HM_TEST_PG" -c "create database $db template $HM_TEST_TEMPLATE" >/dev/null
psql -X -q "$url" -v ON_ERROR_STOP=1 -f "$here/games_setup.sql" >/dev/null

work=$(mktemp -d)
# As many database connections as pgbench has clients.
(cd "$work" && DATABASE_URL="$url pool_max_conns=$connections" JWT_SECRET=bench-only FILE_PREFIX_DOMAIN=http://files.bench/ \
  exec "$build/cmd/hollowmark_server/hollowmark_server" 2>"$work/log") &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$work"
  psql -X -q "$HM_TEST_PG" -c "drop database if exists $db" >/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 200); do grep -q "Serving docs on" "$work/log" 2>/dev/null && break; sleep 0.1; done
grep -q "Serving docs on" "$work/log" || { cat "$work/log" >&2; exit 1; }

base=http://127.0.0.1:8090
# Ours and pgbench take turns; each round starts from teams without moves,
# since the work of a move grows with the moves before it.
fresh() {
  psql -X -q "$url" -c "delete from applications where team_id <= $((2 * connections)) or team_id > 2000" \
    -c "delete from actions where team_id <= $((2 * connections)) or team_id > 2000" \
    -c "vacuum analyze actions, applications" >/dev/null
}
rest_rates=() pgb_rates=() ruled_rates=()
for _ in $(seq "$rounds"); do
  fresh
  ruled=$("$build/bench/games_load" moves "$base" 2001 "$connections" benchpass123 "$places" "$seconds")
  ruled_rates+=("$(awk '{print $2}' <<<"$ruled" | tr -d '/s')")
  fresh
  rest=$("$build/bench/games_load" moves "$base" 1 "$connections" benchpass123 "$places" "$seconds")
  pgb=$(pgbench -n -M prepared -c "$connections" -j 8 -T "$seconds" -D first=$((connections + 1)) -D places="$places" \
    -D n=0 -f "$here/games_move.sql" "$url" 2>&1)
  rest_rates+=("$(awk '{print $2}' <<<"$rest" | tr -d '/s')")
  pgb_rates+=("$(awk '/^tps/ {print $3}' <<<"$pgb")")
  echo "round: AddTeamAction over REST $rest; pgbench ${pgb_rates[-1]} moves/s;" \
    "ratio $(awk -v r="${rest_rates[-1]}" -v p="${pgb_rates[-1]}" 'BEGIN { printf "%.2f", r / p }');" \
    "with every rule $ruled"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
story=$("$build/bench/games_load" story "$base" 1000 benchpass123 16 "$seconds")
# For scale: the REST path itself, a team call that ends after one statement (a wrong password).
floor=$(wrk -t4 -c"$connections" -d"${seconds}s" "$base/api/teams/1/story?password=wrong" | awk '/Requests\/sec/ {print $2}')

rest_rate=$(median "${rest_rates[@]}")
pgb_rate=$(median "${pgb_rates[@]}")
ruled_rate=$(median "${ruled_rates[@]}")
echo "AddTeamAction over REST, $connections teams: median $rest_rate moves/s of $rounds rounds"
echo "pgbench, same statements, $connections clients: median $pgb_rate moves/s"
awk -v r="$rest_rate" -v p="$pgb_rate" 'BEGIN { printf "REST/pgbench: %.0f %% (goal 85 %%)\n", 100*r/p }'
echo "AddTeamAction over REST, every rule set, $connections teams: median $ruled_rate moves/s"
echo "REST call of one statement, $connections connections: $floor calls/s"
echo "GetTeamStory, 500 moves on 2,000 places, 16 connections: $story"
# Rows of the closing table of ./dev bench (bench/common.bash).
printf 'row\t%s\t%s\t%s\t%s\t%s\n' "AddTeamAction over REST, moves/s" "$rest_rate" "$pgb_rate (pgbench, same statements)" \
  "$(awk -v r="$rest_rate" -v p="$pgb_rate" 'BEGIN { printf "%.2f", r / p }')" "≥ 0.85"
printf 'row\t%s\t%s\t%s\t%s\t%s\n' "AddTeamAction with every rule set, moves/s" "$ruled_rate" "$rest_rate (no rules)" \
  "$(awk -v r="$ruled_rate" -v p="$rest_rate" 'BEGIN { printf "%.2f", r / p }')" "≥ 0.95"
