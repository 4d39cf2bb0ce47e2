#!/usr/bin/env bash
# The organiser's board of a game of 200 teams with 100 moves each on a
# 200-place scenario (GetGameBoard over REST, 8 connections) against reading
# the same 200 teams' stories with GetTeamStory one after another (8
# connections, each sweeping all teams), taking turns ROUNDS times; the
# figures are medians of p50 and p99 of one board and one sweep.
#   bench/board.sh build/release
set -euo pipefail
source "$(dirname "$0")/common.bash"
connections=8
teams=200

bench_database
# Each place has a clue and a door to the next; a team walks the places from
# a start of its own, with one code in ten naming no place.
psql -q "$BENCH_URL" -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
INSERT INTO users (id, username, email, password_hash, roles)
VALUES (1, 'bench', 'bench@example.org', 'x', '["organizer"]');
INSERT INTO scenarios (id, name, author_id, status, scenario)
SELECT 1, 'Доска', 1, 'public',
       json_build_object('places', json_agg(json_build_object(
           'code', 'P' || i, 'name', 'Место ' || i,
           'text', 'Идите к ([P' || (i + 1) || ']) и ищите дальше',
           'image', 'p' || i || '.png', 'hidden', false,
           'applications', json_build_array(json_build_object('name', 'Улика ' || i, 'image', 'c' || i || '.png')),
           'doors', json_build_array(json_build_object('code', 'P' || (i + 1), 'name', 'Дальше', 'keys', '[]'::json)),
           'keys', '[]'::json) order by i))::text
FROM generate_series(0, 199) AS i;
INSERT INTO games (id, name, description, start_at, scenario_id) VALUES (1, 'Доска', '', now(), 1);
INSERT INTO teams (id, name, password, game_id, creator_id)
SELECT t, 'Команда ' || t, 'benchpass123', 1, 1 FROM generate_series(1, 200) AS t;
INSERT INTO actions (code, team_id, created_at)
SELECT CASE WHEN m % 10 = 9 THEN 'X' || m ELSE 'P' || ((t * 7 + m) % 200) END, t,
       now() + (t * 100 + m) * interval '1 ms'
FROM generate_series(1, 200) AS t, generate_series(0, 99) AS m;
INSERT INTO applications (name, image, team_id)
SELECT 'Улика ' || c, 'c.png', t FROM generate_series(1, 200) AS t, generate_series(0, 9) AS c;
VACUUM ANALYZE;
SQL
start_server
load="$BUILD/bench/games_load"
base=http://127.0.0.1:8090
# Warm: the story is decoded once and kept by both.
"$load" board "$base" 1 bench-secret-not-for-use 1 1 >/dev/null
"$load" stories "$base" 1 "$teams" benchpass123 1 1 >/dev/null

declare -a b50 b99 s50 s99
for _ in $(seq "$ROUNDS"); do
  read -r _ _ a _ _ b _ < <("$load" board "$base" 1 bench-secret-not-for-use "$connections" "$SECONDS_PER_RUN")
  b50+=("$a"); b99+=("$b")
  read -r _ _ a _ _ b _ < <("$load" stories "$base" 1 "$teams" benchpass123 "$connections" "$SECONDS_PER_RUN")
  s50+=("$a"); s99+=("$b")
  echo "round: board p50 ${b50[-1]} ms p99 ${b99[-1]} ms; $teams stories p50 ${s50[-1]} ms p99 ${s99[-1]} ms"
done
board50=$(median "${b50[@]}"); board99=$(median "${b99[@]}")
story50=$(median "${s50[@]}"); story99=$(median "${s99[@]}")
echo "GetGameBoard, $teams teams x 100 moves, $connections connections: p50 $board50 ms, p99 $board99 ms"
echo "$teams GetTeamStory one after another, $connections connections: p50 $story50 ms, p99 $story99 ms"
row "GetGameBoard ($teams teams × 100 moves) / $teams GetTeamStory, p50 ms" "$board50" "$story50" \
  "$(ratio "$board50" "$story50")" "≤ 0.5"
row "the same, p99 ms" "$board99" "$story99" "$(ratio "$board99" "$story99")" ""
