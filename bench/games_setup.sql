-- The rows of bench/games.sh: two published scenarios of one clue per place
-- (200 places for moves, 2,000 for story reads), a game of each, 128 teams
-- in the first game (64 for REST, 64 for pgbench) and one team with 500 moves
-- in the second; and a running game of the first scenario with every rule
-- set (no more than 10 misses in 60 s), with 64 teams for REST.
insert into users (id, username, email, password_hash, roles)
values (1, 'bench', 'bench@example.org', 'x', '["organizer","author"]');

insert into scenarios (id, name, author_id, status, scenario)
select s.id, 'Бенчмарк', 1, 'public',
       json_build_object('places', json_agg(json_build_object(
           'code', 'P' || i, 'name', 'Место ' || i,
           'text', 'Идите к ([P' || (i + 1) || ']) и ищите дальше',
           'image', 'p' || i || '.png', 'hidden', false,
           'applications', json_build_array(json_build_object('name', 'Улика ' || i, 'image', 'c' || i || '.png')),
           'doors', json_build_array(json_build_object('code', 'P' || (i + 1), 'name', 'Дальше', 'keys', '[]'::json)),
           'keys', '[]'::json) order by i))::text
from (values (1, 200), (2, 2000)) as s(id, n), generate_series(0, s.n - 1) as i
group by s.id;

insert into games (id, name, description, start_at, scenario_id)
values (1, 'Ходы', '', now(), 1), (2, 'Сюжет', '', now(), 2);
insert into games (id, name, description, start_at, scenario_id, status, started_at)
values (3, 'Правила', '', now(), 1, 'run', now());
insert into game_rules (game_id, moves_only_while_running, ends_at, max_misses, miss_window_seconds, lockout_seconds)
values (3, true, now() + interval '1 day', 10, 60, 300);

insert into teams (id, name, password, game_id, creator_id)
select i, 'Команда ' || i, 'benchpass123', 1, 1 from generate_series(1, 128) as i;
insert into teams (id, name, password, game_id, creator_id) values (1000, 'Долгая', 'benchpass123', 2, 1);
insert into teams (id, name, password, game_id, creator_id)
select i, 'Команда ' || i, 'benchpass123', 3, 1 from generate_series(2001, 2064) as i;
insert into actions (code, team_id, created_at)
select 'P' || i, 1000, now() + i * interval '1 ms' from generate_series(0, 499) as i;
