-- The statements of one move as the server runs them, for pgbench, once it
-- knows the team's password (from the team's first move): one transaction
-- that locks the team while reading it with its game and the version of its
-- scenario (the story itself is read only when that version is not the one
-- the server has decoded) and with the game's rules, the team's lockout and
-- the clock once the lock is held, reads its moves and writes the move
-- (which misses no place here: no lockout is looked for), with a clue
-- row while the team still comes to places it has not seen (the first PLACES
-- moves). The server sends BEGIN with the lock and the moves read in one
-- round trip, and the inserts with COMMIT in another; pgbench sends each
-- statement alone.
-- Variables: first (the first team key), places; n counts this client's moves.
\set team :first + :client_id
\set n :n + 1
BEGIN;
WITH locked AS MATERIALIZED (SELECT teams.id, teams.name, teams.status, teams.password, teams.game_id, games.id, games.name, games.description, games.start_at, games.status, games.scenario_id, games.started_at, games.ended_at, scenarios.xmin, game_rules.moves_only_while_running, game_rules.ends_at, game_rules.max_misses, game_rules.miss_window_seconds, game_rules.lockout_seconds, teams.locked_until, teams.misses_counted_from FROM teams LEFT JOIN games ON games.id = teams.game_id LEFT JOIN scenarios ON scenarios.id = games.scenario_id LEFT JOIN game_rules ON game_rules.game_id = games.id WHERE teams.id = :team FOR UPDATE OF teams) SELECT *, clock_timestamp() FROM locked;
SELECT code FROM actions WHERE team_id = :team AND voided_at IS NULL ORDER BY created_at ASC, id ASC;
INSERT INTO actions (code, team_id, missed, created_at) VALUES ('P' || ((:n - 1) % :places), :team, false, clock_timestamp()) RETURNING id;
\if :n <= :places
INSERT INTO applications (name, image, team_id, created_at) VALUES ('Улика ' || (:n - 1), 'c.png', :team, clock_timestamp()) RETURNING id;
\endif
COMMIT;
