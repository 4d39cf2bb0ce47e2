-- Fair play: each game's rules for moves, the lockouts of teams that guessed
-- too often, and whether each move missed. Additive only: a game without a
-- row here plays without rules, and every move stored before counts as no miss.

CREATE TABLE game_rules (
    game_id                  bigint      PRIMARY KEY REFERENCES games (id) ON DELETE CASCADE,
    moves_only_while_running boolean     NOT NULL DEFAULT FALSE,
    ends_at                  timestamptz,
    max_misses               integer     NOT NULL DEFAULT 0,
    miss_window_seconds      integer     NOT NULL DEFAULT 0,
    lockout_seconds          integer     NOT NULL DEFAULT 0
);

-- A team takes no move before locked_until (NULL: never locked out). Misses
-- stored before misses_counted_from do not count toward a lockout: clearing
-- a lockout or resetting the game forgives them.
ALTER TABLE teams
    ADD COLUMN locked_until        timestamptz,
    ADD COLUMN misses_counted_from timestamptz;

-- The move reached the not-found place of its team's story.
ALTER TABLE actions ADD COLUMN missed boolean NOT NULL DEFAULT FALSE;
-- The count of a team's recent misses reads only misses.
CREATE INDEX actions_missed_idx ON actions (team_id, created_at) WHERE missed;
