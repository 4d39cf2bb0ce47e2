-- The statements of one move as the server runs them, for pgbench: the team,
-- its game and its scenario, then one transaction that locks the team, reads
-- its moves and writes the move, with a clue row while the team still comes
-- to places it has not seen (the first PLACES moves).
-- Variables: first (the first team key), places; n counts this client's moves.
\set team :first + :client_id
\set n :n + 1
SELECT id, name, status, password, game_id FROM teams WHERE id = :team;
SELECT games.id, games.name, games.description, games.start_at, games.status, games.scenario_id, games.started_at, games.ended_at FROM games WHERE id = 1;
SELECT scenarios.id, scenarios.name, scenarios.description, scenarios.image, scenarios.scenario, users.id, users.username, scenarios.status, scenarios.updated_at, scenarios.created_at, scenarios.published_at, scenarios.is_deleted FROM scenarios LEFT JOIN users on scenarios.author_id = users.id WHERE scenarios.id = 1;
BEGIN;
SELECT id FROM teams WHERE id = :team FOR UPDATE;
SELECT code FROM actions WHERE team_id = :team ORDER BY created_at ASC, id ASC;
INSERT INTO actions (code, team_id, created_at) VALUES ('P' || ((:n - 1) % :places), :team, clock_timestamp()) RETURNING id;
\if :n <= :places
INSERT INTO applications (name, image, team_id, created_at) VALUES ('Улика ' || (:n - 1), 'c.png', :team, clock_timestamp()) RETURNING id;
\endif
COMMIT;
