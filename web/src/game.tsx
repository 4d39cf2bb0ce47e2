// One game for its organiser: its state, its teams with their passwords and
// waiting clues, the board, the move log, messages to teams, the rules, who
// runs it and the game's settings.
import { useEffect, useState } from 'preact/hooks';
import { authed, q } from './api';
import { Board, MoveLog, Messages, Rules } from './gameday';
import { statusText, when } from './format';
import { Failure, GameForm, useFailure } from './org';
import { Link } from './router';
import type { Game, GameStaffMember, GameStatus, Team } from './types';

type Transition = 'start' | 'pause' | 'play' | 'finish' | 'reset';

const transitions: { to: Transition; text: string; from: GameStatus[]; ask?: string }[] = [
  { to: 'start', text: 'Начать', from: ['draft'] },
  { to: 'pause', text: 'Пауза', from: ['run'] },
  { to: 'play', text: 'Продолжить', from: ['pause'] },
  { to: 'finish', text: 'Завершить', from: ['run', 'pause'], ask: 'Завершить игру? Команды увидят, что она окончена.' },
  {
    to: 'reset',
    text: 'Сбросить',
    from: ['run', 'pause', 'finish'],
    ask: 'Сбросить игру в черновик? Время начала и конца сотрётся; ходы команд останутся.',
  },
];

const tabs = [
  { id: 'teams', text: 'Команды' },
  { id: 'board', text: 'Табло' },
  { id: 'log', text: 'Ходы' },
  { id: 'clues', text: 'Улики' },
  { id: 'messages', text: 'Сообщения' },
  { id: 'rules', text: 'Правила' },
  { id: 'staff', text: 'Организаторы' },
  { id: 'settings', text: 'Настройки' },
] as const;
type Tab = (typeof tabs)[number]['id'];

export function GamePage({ id }: { id: number }) {
  const [game, setGame] = useState<Game | null>(null);
  const [tab, setTab] = useState<Tab>('teams');
  const [error, fail, clear] = useFailure();
  const load = async () => {
    try {
      const r = await authed<{ game: Game }>('GET', `/api/games/${id}`);
      setGame(r.game);
    } catch (e) {
      fail(e);
    }
  };
  useEffect(() => {
    load();
  }, [id]);
  useEffect(() => {
    if (game) document.title = `${game.name} — Hollowmark`;
  }, [game?.name]);

  const act = async (t: (typeof transitions)[number]) => {
    if (t.ask && !confirm(t.ask)) return;
    clear();
    try {
      await authed('PUT', `/api/games/${id}/${t.to}`, {});
      await load();
    } catch (e) {
      fail(e);
    }
  };

  if (!game) return <Failure text={error} />;
  return (
    <>
      <div class="title-row">
        <h1>{game.name}</h1>
        <span class={`status status-${game.status}`}>{statusText[game.status] ?? game.status}</span>
      </div>
      <p class="muted">
        Сценарий: {game.scenario?.name ?? '—'} · начало {when(game.startAt)}
        {game.startedAt && <> · запущена {when(game.startedAt)}</>}
        {game.endedAt && <> · окончена {when(game.endedAt)}</>}
      </p>
      <div class="actions" role="group" aria-label="Состояние игры">
        {transitions
          .filter((t) => t.from.includes(game.status))
          .map((t) => (
            <button key={t.to} class={t.ask ? 'danger' : 'primary'} onClick={() => act(t)}>
              {t.text}
            </button>
          ))}
      </div>
      <Failure text={error} />
      <div class="tabs" role="tablist" aria-label="Разделы игры">
        {tabs.map((t) => (
          <button
            key={t.id}
            role="tab"
            id={`tab-${t.id}`}
            aria-selected={tab === t.id}
            aria-controls={`panel-${t.id}`}
            onClick={() => setTab(t.id)}
          >
            {t.text}
          </button>
        ))}
      </div>
      <section role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`}>
        {tab === 'teams' && <Teams game={game} reload={load} />}
        {tab === 'clues' && <Clues game={game} reload={load} />}
        {tab === 'board' && <Board game={game} />}
        {tab === 'log' && <MoveLog game={game} />}
        {tab === 'messages' && <Messages game={game} />}
        {tab === 'rules' && <Rules game={game} />}
        {tab === 'staff' && <Staff game={game} />}
        {tab === 'settings' && (
          <GameForm
            initial={{
              name: game.name,
              description: game.description,
              startAt: game.startAt,
              scenarioId: game.scenario?.id ?? 0,
            }}
            submitText="Сохранить"
            onSubmit={async (f) => {
              await authed('PUT', `/api/games/${id}`, f);
              await load();
            }}
          />
        )}
      </section>
    </>
  );
}

function Teams({ game, reload }: { game: Game; reload: () => Promise<void> }) {
  const [name, setName] = useState('');
  const [error, fail, clear] = useFailure();
  const add = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return;
    clear();
    try {
      await authed('POST', '/api/teams', { gameId: game.id, name: name.trim() });
      setName('');
      await reload();
    } catch (err) {
      fail(err);
    }
  };
  return (
    <>
      <form class="inline" onSubmit={add}>
        <label>
          Новая команда
          <input value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder="Название" />
        </label>
        <button class="primary">Добавить</button>
      </form>
      <Failure text={error} />
      {game.teams.length === 0 ? (
        <p class="muted">Команд пока нет.</p>
      ) : (
        <>
          <p>
            <Link href={`/app/games/${game.id}/cards`} class="button">
              Карточки для печати
            </Link>
          </p>
          <div class="scroll">
          <table class="grid">
            <thead>
              <tr>
                <th scope="col">Команда</th>
                <th scope="col">Ключ</th>
                <th scope="col">Пароль</th>
                <th scope="col">Ходов</th>
                <th scope="col">
                  <span class="sr-only">Действия</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {game.teams.map((t) => (
                <TeamRow key={t.id} team={t} reload={reload} onError={fail} />
              ))}
            </tbody>
          </table>
          </div>
        </>
      )}
    </>
  );
}

function TeamRow({ team, reload, onError }: { team: Team; reload: () => Promise<void>; onError: (e: unknown) => void }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(team.name);
  const rename = async (e: Event) => {
    e.preventDefault();
    try {
      await authed('PUT', `/api/teams/${team.id}`, { name: name.trim() });
      setEditing(false);
      await reload();
    } catch (err) {
      onError(err);
    }
  };
  const remove = async () => {
    if (!confirm(`Удалить команду «${team.name}» со всеми её ходами?`)) return;
    try {
      await authed('DELETE', `/api/teams/${q(String(team.id))}`);
      await reload();
    } catch (err) {
      onError(err);
    }
  };
  return (
    <tr>
      <td>
        {editing ? (
          <form class="inline" onSubmit={rename}>
            <input aria-label="Название команды" value={name} onInput={(e) => setName(e.currentTarget.value)} />
            <button class="primary">Сохранить</button>
            <button type="button" onClick={() => setEditing(false)}>
              Отмена
            </button>
          </form>
        ) : (
          team.name
        )}
      </td>
      <td class="mono">{team.id}</td>
      <td class="mono">{team.password}</td>
      <td>{team.actionsCount}</td>
      <td class="row-actions">
        {!editing && (
          <button
            onClick={() => {
              setName(team.name);
              setEditing(true);
            }}
          >
            Переименовать
          </button>
        )}
        <button class="danger" onClick={remove}>
          Удалить
        </button>
      </td>
    </tr>
  );
}

// Clues that teams reached and that wait to be handed out.
function Clues({ game, reload }: { game: Game; reload: () => Promise<void> }) {
  const [error, fail, clear] = useFailure();
  const waiting = game.teams.filter((t) => t.applications.length > 0);
  const give = async (team: Team, name: string) => {
    clear();
    try {
      await authed('POST', `/api/teams/${team.id}/applications`, { name });
      await reload();
    } catch (e) {
      fail(e);
    }
  };
  return (
    <>
      <div class="title-row">
        <h2>Улики ждут выдачи</h2>
        <button onClick={() => reload()}>Обновить</button>
      </div>
      <Failure text={error} />
      {waiting.length === 0 && <p class="muted">Все улики выданы.</p>}
      {waiting.map((t) => (
        <div key={t.id} class="clue-team">
          <h3>{t.name}</h3>
          <ul>
            {t.applications.map((a, i) => (
              <li key={i}>
                <span>{a.name}</span>
                <button class="primary" onClick={() => give(t, a.name)}>
                  Выдать
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </>
  );
}

// Who runs the game: its owner and the organisers let in by e-mail. Only the
// owner or an admin may change the list; the server says so to anyone else.
function Staff({ game }: { game: Game }) {
  const [staff, setStaff] = useState<GameStaffMember[] | null>(null);
  const [email, setEmail] = useState('');
  const [error, fail, clear] = useFailure();
  const load = async () => {
    const r = await authed<{ staff: GameStaffMember[] }>('GET', `/api/games/${game.id}/staff`);
    setStaff(r.staff ?? []);
  };
  useEffect(() => {
    load().catch(fail);
  }, [game.id]);
  const add = async (e: Event) => {
    e.preventDefault();
    if (!email.trim()) return;
    clear();
    try {
      await authed('POST', `/api/games/${game.id}/staff`, { email: email.trim() });
      setEmail('');
      await load();
    } catch (err) {
      fail(err);
    }
  };
  const remove = async (m: GameStaffMember) => {
    if (!confirm(`Убрать ${m.username} (${m.email}) из организаторов игры?`)) return;
    clear();
    try {
      await authed('DELETE', `/api/games/${game.id}/staff/${m.userId}`);
      await load();
    } catch (err) {
      fail(err);
    }
  };
  return (
    <>
      <h2>Организаторы игры</h2>
      <form class="inline" onSubmit={add}>
        <label>
          Почта организатора
          <input type="email" value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        </label>
        <button class="primary">Добавить</button>
      </form>
      <Failure text={error} />
      {staff && staff.length === 0 && <p class="muted">Организаторов пока нет.</p>}
      {staff && staff.length > 0 && (
        <div class="scroll">
          <table class="grid">
            <thead>
              <tr>
                <th scope="col">Имя</th>
                <th scope="col">Почта</th>
                <th scope="col">
                  <span class="sr-only">Действия</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {staff.map((m) => (
                <tr key={m.userId}>
                  <td>
                    {m.username}
                    {m.owner && <span class="muted"> · владелец</span>}
                  </td>
                  <td>{m.email}</td>
                  <td class="row-actions">
                    {!m.owner && (
                      <button class="danger" onClick={() => remove(m)}>
                        Убрать
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}
