// Accounts: sign-up, a new password by mail, the own profile with log-out and
// deletion, and the administrators' users list with roles.
import { useEffect, useState } from 'preact/hooks';
import { authed, call, loadTokens, logout, myUserId, renewTokens, tokenClaims } from './api';
import { when } from './format';
import { Failure, useFailure } from './org';
import { Link, navigate } from './router';
import type { User } from './types';

const roleText: Record<string, string> = {
  admin: 'администратор',
  author: 'автор',
  organizer: 'организатор',
  user: 'пользователь',
};
const allRoles = ['admin', 'author', 'organizer', 'user'];

// A legal document as the server serves it: Markdown, shown as headings, lists and paragraphs.
function Document({ path }: { path: string }) {
  const [text, setText] = useState<string | null>(null);
  const [error, fail] = useFailure();
  useEffect(() => {
    call<{ text: string }>('GET', path)
      .then((r) => setText(r.text ?? ''))
      .catch(fail);
  }, [path]);
  if (text === null) return error ? <Failure text={error} /> : <p class="muted">Загрузка…</p>;
  return <div class="document">{markdown(text)}</div>;
}

function inline(text: string) {
  return text.split(/\*\*(.+?)\*\*/g).map((part, i) => (i % 2 ? <strong key={i}>{part}</strong> : part));
}

function markdown(text: string) {
  const blocks = text.replace(/\r\n/g, '\n').split(/\n{2,}/);
  return blocks.map((block, i) => {
    const heading = /^(#{1,4})\s+(.*)$/.exec(block);
    if (heading && !block.includes('\n')) {
      const level = Math.min(heading[1].length + 1, 4);
      const H = `h${level}` as 'h2' | 'h3' | 'h4';
      return <H key={i}>{inline(heading[2])}</H>;
    }
    const lines = block.split('\n');
    if (lines.every((l) => /^\s*[-*]\s+/.test(l))) {
      return (
        <ul key={i}>
          {lines.map((l, j) => (
            <li key={j}>{inline(l.replace(/^\s*[-*]\s+/, ''))}</li>
          ))}
        </ul>
      );
    }
    return <p key={i}>{inline(lines.join(' '))}</p>;
  });
}

// An agreement's box with its document opened in the page.
function Agreement({
  checked,
  onChange,
  path,
  lead,
  title,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  path: string;
  lead: string;
  title: string;
}) {
  const [open, setOpen] = useState(false);
  return (
    <div class="agreement">
      <label class="check">
        <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
        <span>
          {lead}{' '}
          <a
            href={path}
            aria-expanded={open}
            onClick={(e) => {
              e.preventDefault();
              setOpen(!open);
            }}
          >
            {title}
          </a>
        </span>
      </label>
      {open && (
        <section class="document-box" aria-label={title}>
          <Document path={path} />
          <button type="button" onClick={() => setOpen(false)}>
            Свернуть
          </button>
        </section>
      )}
    </div>
  );
}

export function SignupPage() {
  const [username, setUsername] = useState('');
  const [email, setEmail] = useState('');
  const [terms, setTerms] = useState(false);
  const [privacy, setPrivacy] = useState(false);
  const [busy, setBusy] = useState(false);
  const [sentTo, setSentTo] = useState('');
  const [error, fail, clear] = useFailure();
  useEffect(() => {
    document.title = 'Регистрация — Hollowmark';
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    clear();
    setBusy(true);
    try {
      await call('POST', '/api/auth/signup', { username, email, acceptTerms: terms, acceptPrivacy: privacy });
      setSentTo(email.trim());
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  if (sentTo) {
    return (
      <main class="narrow">
        <h1>Пароль отправлен</h1>
        <p role="status">
          Мы отправили пароль для входа на адрес <strong>{sentTo}</strong>. Если письма нет, загляните в папку «Спам».
        </p>
        <Link href="/app/" class="button primary">
          Войти
        </Link>
      </main>
    );
  }
  return (
    <main class="narrow">
      <h1>Регистрация</h1>
      <form class="stack" onSubmit={submit}>
        <label>
          Имя пользователя
          <input autoComplete="username" required value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Электронная почта
          <input type="email" autoComplete="email" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        </label>
        <p class="muted">Пароль придумывать не нужно: мы пришлём его на эту почту.</p>
        <Agreement
          checked={terms}
          onChange={setTerms}
          path="/api/terms"
          lead="Я принимаю"
          title="Пользовательское соглашение"
        />
        <Agreement
          checked={privacy}
          onChange={setPrivacy}
          path="/api/privacy"
          lead="Я принимаю"
          title="Политику конфиденциальности"
        />
        <Failure text={error} />
        <button class="primary big" disabled={busy}>
          {busy ? 'Отправляем…' : 'Зарегистрироваться'}
        </button>
      </form>
      <p>
        <Link href="/app/">Уже есть пароль? Войти</Link>
      </p>
    </main>
  );
}

export function ResetPage() {
  const [email, setEmail] = useState('');
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, fail, clear] = useFailure();
  useEffect(() => {
    document.title = 'Новый пароль — Hollowmark';
  }, []);
  const submit = async (e: Event) => {
    e.preventDefault();
    clear();
    setBusy(true);
    try {
      await call('POST', '/api/auth/refresh-password', { email });
      setSent(true);
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="narrow">
      <h1>Новый пароль</h1>
      {sent ? (
        <p role="status">Если этот адрес зарегистрирован, новый пароль уже в пути. Старый пароль больше не подойдёт.</p>
      ) : (
        <form class="stack" onSubmit={submit}>
          <label>
            Электронная почта
            <input type="email" autoComplete="email" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
          </label>
          <p class="muted">Мы пришлём на неё новый пароль.</p>
          <Failure text={error} />
          <button class="primary big" disabled={busy}>
            Прислать пароль
          </button>
        </form>
      )}
      <p>
        <Link href="/app/">Войти</Link>
      </p>
    </main>
  );
}

function sameRoles(a: string[], b: string[]) {
  return a.length === b.length && a.every((r) => b.includes(r));
}

function Roles({ roles }: { roles: string[] }) {
  return <>{roles.length ? roles.map((r) => roleText[r] ?? r).join(', ') : '—'}</>;
}

export function ProfilePage() {
  const [me, setMe] = useState<User | null>(null);
  const [error, fail] = useFailure();
  const [renewed, setRenewed] = useState(false);
  useEffect(() => {
    authed<{ user: User }>('GET', '/api/users/me')
      .then(async (r) => {
        setMe(r.user);
        // A token carries the roles of its time: renew it once they changed, so the pages follow.
        const t = loadTokens();
        const carried = t ? tokenClaims(t.accessToken)?.roles ?? [] : [];
        if (!sameRoles(carried, r.user.roles ?? [])) {
          await renewTokens();
          setRenewed(true);
        }
      })
      .catch(fail);
  }, []);
  return (
    <>
      <h1>Профиль</h1>
      <Failure text={error} />
      {me && (
        <dl class="facts">
          <dt>Имя</dt>
          <dd>{me.username}</dd>
          <dt>Почта</dt>
          <dd>{me.email}</dd>
          <dt>Роли</dt>
          <dd>
            <Roles roles={me.roles ?? []} />
          </dd>
          <dt>С нами с</dt>
          <dd>{when(me.createdAt)}</dd>
        </dl>
      )}
      {renewed && <p role="status">Роли изменились: доступ обновлён.</p>}
      <div class="actions">
        <Link href="/app/reset" class="button">
          Прислать новый пароль
        </Link>
        <button
          onClick={() => {
            logout();
            navigate('/app/', true);
          }}
        >
          Выйти
        </button>
      </div>
      <DeleteAccount />
    </>
  );
}

function DeleteAccount() {
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, fail, clear] = useFailure();
  const submit = async (e: Event) => {
    e.preventDefault();
    clear();
    // Passwords are Latin letters and digits; a header could not carry other characters anyway.
    if (/[^\x20-\x7e]/.test(password)) return fail(new Error('Неверный пароль'));
    if (!confirm('Удалить учётную запись? Это нельзя отменить.')) return;
    setBusy(true);
    try {
      await authed('DELETE', '/api/auth/delete-account', undefined, { 'X-Password': password });
      logout();
      navigate('/app/', true);
    } catch (err) {
      fail(err);
      setBusy(false);
    }
  };
  return (
    <section class="danger-zone" aria-labelledby="delete-title">
      <h2 id="delete-title">Удаление учётной записи</h2>
      <p class="muted">Учётная запись исчезнет; согласия с документами останутся обезличенными.</p>
      <form class="inline" onSubmit={submit}>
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
        <button class="danger" disabled={busy}>
          Удалить учётную запись
        </button>
      </form>
      <Failure text={error} />
    </section>
  );
}

// The server answers every user at once, newest first: the page shows them a page at a time.
const pageSize = 25;

export function UsersPage() {
  const [users, setUsers] = useState<User[] | null>(null);
  const [filter, setFilter] = useState('');
  const [page, setPage] = useState(0);
  const [error, fail] = useFailure();
  useEffect(() => {
    authed<{ users: User[] }>('GET', '/api/users')
      .then((r) => setUsers(r.users ?? []))
      .catch(fail);
  }, []);
  const needle = filter.trim().toLowerCase();
  const shown = (users ?? []).filter(
    (u) => !needle || u.username.toLowerCase().includes(needle) || u.email.toLowerCase().includes(needle),
  );
  const pages = Math.max(1, Math.ceil(shown.length / pageSize));
  const at = Math.min(page, pages - 1);
  return (
    <>
      <h1>Пользователи</h1>
      <Failure text={error} />
      <label class="search">
        Поиск по имени или почте
        <input
          type="search"
          value={filter}
          onInput={(e) => {
            setFilter(e.currentTarget.value);
            setPage(0);
          }}
        />
      </label>
      {users && shown.length === 0 && <p class="muted">Никого не нашлось.</p>}
      {shown.length > 0 && (
        <div class="scroll">
          <table class="grid">
            <thead>
              <tr>
                <th scope="col">Имя</th>
                <th scope="col">Почта</th>
                <th scope="col">Роли</th>
                <th scope="col">С нами с</th>
              </tr>
            </thead>
            <tbody>
              {shown.slice(at * pageSize, (at + 1) * pageSize).map((u) => (
                <tr key={u.id}>
                  <td>
                    <Link href={`/app/users/${u.id}`}>{u.username || `№ ${u.id}`}</Link>
                  </td>
                  <td>{u.email}</td>
                  <td>
                    <Roles roles={u.roles ?? []} />
                  </td>
                  <td>{when(u.createdAt)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {pages > 1 && (
        <nav class="pager" aria-label="Страницы списка">
          <button disabled={at === 0} onClick={() => setPage(at - 1)}>
            Назад
          </button>
          <span>
            {at + 1} из {pages}
          </span>
          <button disabled={at >= pages - 1} onClick={() => setPage(at + 1)}>
            Дальше
          </button>
        </nav>
      )}
    </>
  );
}

export function UserPage({ id }: { id: number }) {
  const [user, setUser] = useState<User | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, fail, clear] = useFailure();
  const myId = myUserId();
  const load = async () => {
    try {
      const r = await authed<{ user: User }>('GET', `/api/users/${id}`);
      setUser(r.user);
    } catch (e) {
      fail(e);
    }
  };
  useEffect(() => {
    load();
  }, [id]);
  const change = async (role: string, add: boolean) => {
    if (!add && role === 'admin' && id === myId) {
      const ok = confirm('Снять роль администратора с себя? Вернуть её сможет только другой администратор.');
      if (!ok) return;
    }
    clear();
    setBusy(true);
    try {
      await authed('POST', `/api/users/${id}/role/${add ? 'add' : 'delete'}`, { role });
      await load();
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };
  if (!user) return <Failure text={error} />;
  const roles = user.roles ?? [];
  return (
    <>
      <p>
        <Link href="/app/users">← Все пользователи</Link>
      </p>
      <h1>{user.username || `Пользователь № ${user.id}`}</h1>
      <dl class="facts">
        <dt>Почта</dt>
        <dd>{user.email}</dd>
        <dt>С нами с</dt>
        <dd>{when(user.createdAt)}</dd>
        <dt>Активен</dt>
        <dd>{user.isActive ? 'да' : 'нет'}</dd>
      </dl>
      <h2>Роли</h2>
      <ul class="roles">
        {allRoles.map((r) => {
          const has = roles.includes(r);
          return (
            <li key={r}>
              <span class={has ? 'role-on' : 'muted'}>{roleText[r]}</span>
              <button disabled={busy} onClick={() => change(r, !has)}>
                {has ? `Снять «${roleText[r]}»` : `Выдать «${roleText[r]}»`}
              </button>
            </li>
          );
        })}
      </ul>
      <p class="muted">Новые роли начнут действовать, когда пользователь снова войдёт или обновит профиль.</p>
      <Failure text={error} />
    </>
  );
}
