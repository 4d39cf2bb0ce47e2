// The organiser's frame: logging in, what the account may see, the games list
// and a new game.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { LoggedOut, NoConnection, authed, call, loadTokens, login, logout, onTokens } from './api';
import { fromLocalInput, statusText, toLocalInput, when } from './format';
import { Link, navigate } from './router';
import type { Game, Scenario } from './types';

// The page the organiser's pages need (organisers and administrators have it).
const panelPage = 'game_panel_page';

// The sections of the frame, each shown to accounts whose permissions hold one of its pages.
const sections: { href: string; text: string; pages: string[] }[] = [
  { href: '/app/games', text: 'Игры', pages: [panelPage] },
  { href: '/app/scenarios', text: 'Мои сценарии', pages: ['scenario_editor_page'] },
  { href: '/app/catalog', text: 'Каталог', pages: ['catalog_page', 'scenarios_page'] },
  { href: '/app/users', text: 'Пользователи', pages: ['users_page'] },
];

// The first section the permissions unlock: where "/app/" leads after logging in.
export function homeOf(permissions: string[]): string {
  return sections.find((s) => s.pages.some((p) => permissions.includes(p)))?.href ?? '/app/profile';
}

// The frame of the pages behind a login. `need`: the page name the account's
// permissions must hold (null: any account); the children get the permissions.
export function Organizer({
  children,
  title,
  need = panelPage,
}: {
  children: ComponentChildren | ((permissions: string[]) => ComponentChildren);
  title: string;
  need?: string | null;
}) {
  const [signedIn, setSignedIn] = useState(loadTokens() !== null);
  const [permissions, setPermissions] = useState<string[] | null>(null);
  const [offline, setOffline] = useState(false);
  // Renewed tokens may carry other roles: the permissions are asked again, the page kept.
  const [renewals, setRenewals] = useState(0);
  useEffect(
    () =>
      onTokens((t) => {
        setSignedIn(t !== null);
        setRenewals((n) => n + 1);
      }),
    [],
  );
  useEffect(() => {
    document.title = `${title} — Hollowmark`;
  }, [title]);
  useEffect(() => {
    if (!signedIn) return setPermissions(null);
    authed<{ permissions: string[] }>('GET', '/api/ui/permissions')
      .then((r) => {
        setPermissions(r.permissions ?? []);
        setOffline(false);
      })
      .catch((e) => {
        if (e instanceof NoConnection) setOffline(true);
        else setPermissions((p) => p ?? []);
      });
  }, [signedIn, renewals]);
  const allowed = permissions !== null && (need === null || permissions.includes(need));

  if (!signedIn) return <Login title={need === panelPage ? 'Вход для организаторов' : 'Вход'} />;
  return (
    <div class="org">
      <header class="org-head">
        <Link href="/app/" class="brand">
          Hollowmark
        </Link>
        <nav aria-label="Разделы">
          {sections
            .filter((s) => s.pages.some((p) => permissions?.includes(p)))
            .map((s) => (
              <Link key={s.href} href={s.href}>
                {s.text}
              </Link>
            ))}
          <Link href="/app/profile">Профиль</Link>
          <Link href="/app/play">Страница команды</Link>
        </nav>
        <button class="quiet" onClick={() => logout()}>
          Выйти
        </button>
      </header>
      <main>
        {permissions === null && !offline && <p class="muted">Загрузка…</p>}
        {offline && <p class="offline">Нет связи</p>}
        {permissions !== null && !allowed && (
          <p class="error" role="alert">
            {need === panelPage
              ? 'Эти страницы открыты организаторам и администраторам.'
              : 'Эта страница открыта другим ролям. Роли выдают администраторы.'}
          </p>
        )}
        {allowed && (typeof children === 'function' ? children(permissions!) : children)}
      </main>
    </div>
  );
}

export function Login({ title }: { title: string }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    document.title = 'Вход — Hollowmark';
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await login(email.trim(), password);
    } catch (err) {
      setError((err as Error).message);
      setBusy(false);
    }
  };
  return (
    <main class="narrow">
      <h1>{title}</h1>
      <form onSubmit={submit} class="stack">
        <label>
          Электронная почта
          <input type="email" autoComplete="email" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        </label>
        <label>
          Пароль
          <input
            type="password"
            autoComplete="current-password"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <Failure text={error} />
        <button class="primary big" disabled={busy}>
          Войти
        </button>
      </form>
      <p>
        <Link href="/app/signup">Регистрация</Link> · <Link href="/app/reset">Забыли пароль?</Link> ·{' '}
        <Link href="/app/play">Я играю в команде</Link>
      </p>
    </main>
  );
}

// Shows a failure of a call: a lost session sends the organiser to the login.
export function useFailure(): [string, (e: unknown) => void, () => void] {
  const [text, setText] = useState('');
  const show = (e: unknown) => {
    if (e instanceof LoggedOut) return;
    setText((e as Error).message);
  };
  return [text, show, () => setText('')];
}

export function Failure({ text }: { text: string }) {
  return text ? (
    <p class="error" role="alert">
      {text}
    </p>
  ) : null;
}

export function GamesPage() {
  const [games, setGames] = useState<Game[] | null>(null);
  const [error, fail] = useFailure();
  useEffect(() => {
    authed<{ games: Game[] }>('GET', '/api/games')
      .then((r) => setGames(r.games ?? []))
      .catch(fail);
  }, []);
  return (
    <>
      <div class="title-row">
        <h1>Игры</h1>
        <Link href="/app/games/new" class="button primary">
          Новая игра
        </Link>
      </div>
      <Failure text={error} />
      {games && games.length === 0 && <p class="muted">Игр пока нет.</p>}
      {games && games.length > 0 && (
        <ul class="cards-list">
          {games.map((g) => (
            <li key={g.id}>
              <Link href={`/app/games/${g.id}`}>{g.name}</Link>
              <span class={`status status-${g.status}`}>{statusText[g.status] ?? g.status}</span>
              <span class="muted">начало: {when(g.startAt)}</span>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

export interface GameFields {
  name: string;
  description: string;
  startAt: string;
  scenarioId: number;
}

// The fields of a game, for a new one and for editing.
export function GameForm({
  initial,
  submitText,
  onSubmit,
}: {
  initial: GameFields;
  submitText: string;
  onSubmit: (f: GameFields) => Promise<void>;
}) {
  const [name, setName] = useState(initial.name);
  const [description, setDescription] = useState(initial.description);
  const [startAt, setStartAt] = useState(toLocalInput(initial.startAt));
  const [scenarioId, setScenarioId] = useState(initial.scenarioId);
  const [catalog, setCatalog] = useState<Scenario[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, fail, clear] = useFailure();
  useEffect(() => {
    call<{ scenarios: Scenario[] }>('GET', '/api/catalog')
      .then((r) => setCatalog(r.scenarios ?? []))
      .catch(fail);
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    clear();
    const at = fromLocalInput(startAt);
    if (!name.trim()) return fail(new Error('Введите название игры'));
    if (!at) return fail(new Error('Укажите время начала'));
    if (!scenarioId) return fail(new Error('Выберите сценарий'));
    setBusy(true);
    try {
      await onSubmit({ name: name.trim(), description: description.trim(), startAt: at, scenarioId });
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack" onSubmit={submit}>
      <label>
        Название
        <input value={name} required onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        Описание
        <textarea value={description} rows={3} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      <label>
        Начало
        <input type="datetime-local" required value={startAt} onInput={(e) => setStartAt(e.currentTarget.value)} />
      </label>
      <label>
        Сценарий
        <select value={String(scenarioId || '')} required onChange={(e) => setScenarioId(Number(e.currentTarget.value))}>
          <option value="">— выберите опубликованный сценарий —</option>
          {catalog?.map((s) => (
            <option key={s.id} value={String(s.id)}>
              {s.name}
            </option>
          ))}
        </select>
      </label>
      <Failure text={error} />
      <button class="primary" disabled={busy}>
        {submitText}
      </button>
    </form>
  );
}

export function NewGamePage() {
  const inAnHour = new Date(Date.now() + 3600_000);
  inAnHour.setMinutes(0, 0, 0);
  return (
    <>
      <h1>Новая игра</h1>
      <GameForm
        initial={{ name: '', description: '', startAt: inAnHour.toISOString(), scenarioId: 0 }}
        submitText="Создать игру"
        onSubmit={async (f) => {
          const r = await authed<{ id: number }>('POST', '/api/games', f);
          navigate(`/app/games/${r.id}`, true);
        }}
      />
    </>
  );
}
