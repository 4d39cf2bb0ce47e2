-- Who runs a game: the account that made it (owner_id) and the organisers it
-- let in (game_staff). Additive only: a game made before owners were kept has
-- none and stays open to every organiser.

-- No foreign key, as teams.creator_id: a running game outlives its owner's
-- account, and keys are never reused, so it never names someone else.
ALTER TABLE games ADD COLUMN owner_id bigint;
CREATE INDEX games_owner_id_idx ON games (owner_id);

-- A deleted account leaves the staff of every game.
CREATE TABLE game_staff (
    game_id    bigint      NOT NULL REFERENCES games (id) ON DELETE CASCADE,
    user_id    bigint      NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT NOW(),
    PRIMARY KEY (game_id, user_id)
);
-- The games a user runs, for the list of games.
CREATE INDEX game_staff_user_id_idx ON game_staff (user_id);
