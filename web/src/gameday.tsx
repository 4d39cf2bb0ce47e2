// Game day for the organiser: the live board, the log of moves with strikes,
// messages to teams and the game's rules.
import { useEffect, useRef, useState } from 'preact/hooks';
import { authed } from './api';
import { ago, fromLocalInput, time, toLocalInput } from './format';
import { useNow, usePoll } from './hooks';
import { Failure, useFailure } from './org';
import type { Game, GameAction, GameMessage, GameRules, TeamStanding } from './types';

export function Board({ game }: { game: Game }) {
  const [teams, setTeams] = useState<TeamStanding[] | null>(null);
  const [error, fail, clear] = useFailure();
  const now = useNow(1000);
  const load = async () => {
    try {
      const r = await authed<{ teams: TeamStanding[] }>('GET', `/api/games/${game.id}/board`);
      setTeams(r.teams ?? []);
      clear();
    } catch (e) {
      fail(e);
    }
  };
  usePoll(load, 5000, [game.id]);
  const unlock = async (t: TeamStanding) => {
    try {
      await authed('POST', `/api/teams/${t.id}/lockout/clear`, {});
      await load();
    } catch (e) {
      fail(e);
    }
  };
  return (
    <>
      <h2>Табло</h2>
      <Failure text={error} />
      {teams && teams.length === 0 && <p class="muted">Команд пока нет.</p>}
      {teams && teams.length > 0 && (
        <div class="scroll">
          <table class="grid board">
            <thead>
              <tr>
                <th scope="col">Место</th>
                <th scope="col">Команда</th>
                <th scope="col">Точек</th>
                <th scope="col">Промахов</th>
                <th scope="col">Последняя точка</th>
                <th scope="col">Когда</th>
                <th scope="col">Улик ждут</th>
                <th scope="col">Блокировка</th>
              </tr>
            </thead>
            <tbody>
              {teams.map((t) => {
                const locked = t.lockedUntil ? Math.ceil((Date.parse(t.lockedUntil) - now) / 1000) : 0;
                return (
                  <tr key={t.id}>
                    <td>{t.rank}</td>
                    <td>{t.name}</td>
                    <td>{t.places}</td>
                    <td>{t.misses}</td>
                    <td>{t.lastPlaceName ? `${t.lastPlaceName} (${t.lastCode})` : '—'}</td>
                    <td>{ago(t.lastMoveAt, now)}</td>
                    <td>{t.pendingApplications}</td>
                    <td>
                      {locked > 0 ? (
                        <>
                          {locked} с{' '}
                          <button onClick={() => unlock(t)} aria-label={`Снять блокировку с команды ${t.name}`}>
                            Снять
                          </button>
                        </>
                      ) : (
                        '—'
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

// New moves are appended as they come; a strike or its undo reads the log again.
export function MoveLog({ game }: { game: Game }) {
  const [actions, setActions] = useState<GameAction[]>([]);
  const last = useRef('0');
  // Reading the log again starts a new generation; answers of an older one are dropped.
  const generation = useRef(0);
  const [error, fail, clear] = useFailure();
  const fetchAfter = async () => {
    const g = generation.current;
    for (;;) {
      // A read beside this one (a tick during a re-read) that got there
      // first has moved the mark: this answer would double its rows.
      const after = last.current;
      const r = await authed<{ actions: GameAction[] }>(
        'GET',
        `/api/games/${game.id}/actions?afterId=${after}&limit=1000`,
      );
      const fresh = r.actions ?? [];
      if (g !== generation.current || last.current !== after || fresh.length === 0) return;
      last.current = fresh[fresh.length - 1].id;
      setActions((old) => [...old, ...fresh]);
      if (fresh.length < 1000) return;
    }
  };
  const poll = async () => {
    try {
      await fetchAfter();
      clear();
    } catch (e) {
      fail(e);
    }
  };
  usePoll(poll, 5000, [game.id]);
  const reread = async () => {
    generation.current++;
    last.current = '0';
    setActions([]);
    await poll();
  };
  const strike = async (a: GameAction) => {
    const reason = prompt(`Причина отмены хода «${a.code}» команды «${a.teamName}»`);
    if (reason === null) return;
    if (!reason.trim()) return fail(new Error('Укажите причину отмены хода'));
    try {
      await authed('POST', `/api/teams/${a.teamId}/actions/${a.id}/void`, { reason: reason.trim() });
      await reread();
    } catch (e) {
      fail(e);
    }
  };
  const restore = async (a: GameAction) => {
    try {
      await authed('POST', `/api/teams/${a.teamId}/actions/${a.id}/restore`, {});
      await reread();
    } catch (e) {
      fail(e);
    }
  };
  const newest = actions.slice().reverse();
  return (
    <>
      <h2>Ходы</h2>
      <Failure text={error} />
      {actions.length === 0 && <p class="muted">Ходов пока нет.</p>}
      {actions.length > 0 && (
        <div class="scroll">
          <table class="grid log">
            <thead>
              <tr>
                <th scope="col">Время</th>
                <th scope="col">Команда</th>
                <th scope="col">Код</th>
                <th scope="col">Точка</th>
                <th scope="col">
                  <span class="sr-only">Действия</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {newest.map((a) => (
                <tr key={a.id} class={a.voidedAt ? 'voided' : a.missed ? 'missed' : ''}>
                  <td>{time(a.createdAt)}</td>
                  <td>{a.teamName}</td>
                  <td class="mono">{a.code}</td>
                  <td>
                    {a.placeName}
                    {a.voidedAt && <span class="void-reason"> — отменён{a.voidReason ? `: ${a.voidReason}` : ''}</span>}
                  </td>
                  <td class="row-actions">
                    {a.voidedAt ? (
                      <button onClick={() => restore(a)}>Вернуть</button>
                    ) : (
                      <button class="danger" onClick={() => strike(a)}>
                        Отменить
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

export function Messages({ game }: { game: Game }) {
  const [messages, setMessages] = useState<GameMessage[] | null>(null);
  const [teamId, setTeamId] = useState(0);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, fail, clear] = useFailure();
  const load = async () => {
    const r = await authed<{ messages: GameMessage[] }>('GET', `/api/games/${game.id}/messages`);
    setMessages(r.messages ?? []);
  };
  useEffect(() => {
    load().catch(fail);
  }, [game.id]);
  const send = async (e: Event) => {
    e.preventDefault();
    clear();
    setBusy(true);
    try {
      await authed('POST', `/api/games/${game.id}/messages`, { teamId, text });
      setText('');
      await load();
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  const teamName = (id: number) => (id === 0 ? 'Всем командам' : (game.teams.find((t) => t.id === id)?.name ?? `Команде ${id}`));
  return (
    <>
      <h2>Сообщения командам</h2>
      <form class="stack" onSubmit={send}>
        <label>
          Кому
          <select value={String(teamId)} onChange={(e) => setTeamId(Number(e.currentTarget.value))}>
            <option value="0">Всем командам</option>
            {game.teams.map((t) => (
              <option key={t.id} value={String(t.id)}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          Текст
          <textarea rows={3} maxLength={2000} value={text} onInput={(e) => setText(e.currentTarget.value)} />
        </label>
        <Failure text={error} />
        <button class="primary" disabled={busy || !text.trim()}>
          Отправить
        </button>
      </form>
      {messages && messages.length > 0 && (
        <ul class="message-list">
          {messages
            .slice()
            .reverse()
            .map((m) => (
              <li key={m.id}>
                <time dateTime={m.createdAt}>{time(m.createdAt)}</time> <strong>{teamName(m.teamId)}:</strong> {m.text}
              </li>
            ))}
        </ul>
      )}
    </>
  );
}

export function Rules({ game }: { game: Game }) {
  const [rules, setRules] = useState<GameRules | null>(null);
  const [saved, setSaved] = useState(false);
  const [error, fail, clear] = useFailure();
  useEffect(() => {
    authed<{ rules: GameRules | null }>('GET', `/api/games/${game.id}/rules`)
      .then((r) =>
        setRules({
          movesOnlyWhileRunning: r.rules?.movesOnlyWhileRunning ?? false,
          endsAt: r.rules?.endsAt ?? null,
          maxMisses: r.rules?.maxMisses ?? 0,
          missWindowSeconds: r.rules?.missWindowSeconds ?? 0,
          lockoutSeconds: r.rules?.lockoutSeconds ?? 0,
        }),
      )
      .catch(fail);
  }, [game.id]);
  if (!rules) return <Failure text={error} />;
  const set = (patch: Partial<GameRules>) => {
    setSaved(false);
    setRules({ ...rules, ...patch });
  };
  const number = (v: string) => (v === '' ? 0 : Math.trunc(Number(v)));
  const save = async (e: Event) => {
    e.preventDefault();
    clear();
    try {
      await authed('PUT', `/api/games/${game.id}/rules`, { rules });
      setSaved(true);
    } catch (err) {
      fail(err);
    }
  };
  return (
    <>
      <h2>Правила</h2>
      <form class="stack" onSubmit={save}>
        <label class="check">
          <input
            type="checkbox"
            checked={rules.movesOnlyWhileRunning}
            onChange={(e) => set({ movesOnlyWhileRunning: e.currentTarget.checked })}
          />
          Принимать коды, только пока игра идёт
        </label>
        <label>
          Конец игры (пусто — без конца)
          <input
            type="datetime-local"
            value={toLocalInput(rules.endsAt)}
            onInput={(e) => set({ endsAt: fromLocalInput(e.currentTarget.value) })}
          />
        </label>
        <fieldset>
          <legend>Предел неверных кодов (0 — без предела)</legend>
          <label>
            Неверных кодов
            <input
              type="number"
              min={0}
              value={rules.maxMisses}
              onInput={(e) => set({ maxMisses: number(e.currentTarget.value) })}
            />
          </label>
          <label>
            За сколько секунд
            <input
              type="number"
              min={0}
              max={604800}
              value={rules.missWindowSeconds}
              onInput={(e) => set({ missWindowSeconds: number(e.currentTarget.value) })}
            />
          </label>
          <label>
            Блокировка, секунд
            <input
              type="number"
              min={0}
              max={604800}
              value={rules.lockoutSeconds}
              onInput={(e) => set({ lockoutSeconds: number(e.currentTarget.value) })}
            />
          </label>
        </fieldset>
        <Failure text={error} />
        {saved && <p role="status">Правила сохранены.</p>}
        <button class="primary">Сохранить правила</button>
      </form>
    </>
  );
}
