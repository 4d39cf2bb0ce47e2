// The team's page: a code field, the story so far and the organisers' messages.
// The team's key and password stay on this device until the team leaves.
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, NoConnection, call, q } from './api';
import { picture, time } from './format';
import { useNow, usePoll } from './hooks';
import { notFoundName, type Game, type GameMessage, type Place, type Story } from './types';

interface Credentials {
  key: string;
  password: string;
}

const credentialsKey = 'hm.team';

function loadCredentials(): Credentials | null {
  // A card's link carries them in the fragment, which never reaches a server.
  const hash = new URLSearchParams(location.hash.slice(1));
  const key = hash.get('team');
  const password = hash.get('password');
  if (key && password) {
    const c = { key: key.trim(), password };
    localStorage.setItem(credentialsKey, JSON.stringify(c));
    history.replaceState(null, '', location.pathname);
    return c;
  }
  try {
    const c = JSON.parse(localStorage.getItem(credentialsKey) ?? 'null');
    return c && typeof c.key === 'string' && typeof c.password === 'string' ? c : null;
  } catch {
    return null;
  }
}

export function PlayPage() {
  const [creds, setCreds] = useState<Credentials | null>(loadCredentials);
  useEffect(() => {
    document.title = 'Игра — Hollowmark';
  }, []);
  if (!creds) {
    return (
      <TeamLogin
        onEnter={(c) => {
          localStorage.setItem(credentialsKey, JSON.stringify(c));
          setCreds(c);
        }}
      />
    );
  }
  return (
    <Play
      creds={creds}
      onLeave={() => {
        localStorage.removeItem(credentialsKey);
        setCreds(null);
      }}
    />
  );
}

function TeamLogin({ onEnter }: { onEnter: (c: Credentials) => void }) {
  const [key, setKey] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const c = { key: key.trim(), password: password.trim() };
    if (!c.key || !c.password) return setError('Введите ключ и пароль команды');
    setBusy(true);
    setError('');
    try {
      await call('GET', `/api/teams/${q(c.key)}/story?password=${q(c.password)}`);
      onEnter(c);
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="narrow">
      <h1>Вход для команды</h1>
      <form onSubmit={submit} class="stack">
        <label>
          Ключ команды
          <input inputMode="numeric" autoComplete="username" value={key} onInput={(e) => setKey(e.currentTarget.value)} />
        </label>
        <label>
          Пароль
          <input autoComplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <button class="primary big" disabled={busy}>
          Войти
        </button>
      </form>
      <p class="muted">Ключ и пароль — на карточке команды, которую выдают организаторы.</p>
    </main>
  );
}

// An answer's error; a lockout's text counts its seconds down.
interface Failure {
  text: string;
  at: number;
  until?: number;
}

const lockoutSeconds = /через (\d+) с\./;

function failure(text: string): Failure {
  const m = lockoutSeconds.exec(text);
  const at = Date.now();
  return m ? { text, at, until: at + Number(m[1]) * 1000 } : { text, at };
}

const gameNotice: Record<string, string> = {
  draft: 'Игра ещё не началась',
  pause: 'Игра на паузе',
  finish: 'Игра окончена',
};

function Play({ creds, onLeave }: { creds: Credentials; onLeave: () => void }) {
  const base = `/api/teams/${q(creds.key)}`;
  const [story, setStory] = useState<Place[] | null>(null);
  const [game, setGame] = useState<Game | null>(null);
  const [code, setCode] = useState('');
  const [sending, setSending] = useState(false);
  const sendingNow = useRef(false);
  const [error, setError] = useState<Failure | null>(null);
  // What "Повторить" does after a lost connection: the move again, or only the reading.
  const [offline, setOffline] = useState<null | 'move' | 'read'>(null);
  const [messages, setMessages] = useState<GameMessage[]>([]);
  const lastMessage = useRef('0');
  const input = useRef<HTMLInputElement>(null);
  const now = useNow(1000);

  // A stored move's round trip, from the button to its place in the page, as
  // User Timing measures (hm-move-calls: the calls alone).
  const measuring = useRef(false);
  useLayoutEffect(() => {
    if (!measuring.current) return;
    measuring.current = false;
    performance.measure('hm-move', 'hm-move-start');
  }, [story]);

  // Only the latest reading is shown: a poll's answer may arrive after a move's.
  const readings = useRef(0);
  const loadStory = async () => {
    const n = ++readings.current;
    const r = await call<{ story: Story | null; game: Game | null }>(
      'GET',
      `${base}/story?password=${q(creds.password)}`,
    );
    if (n !== readings.current) return;
    if (measuring.current) performance.measure('hm-move-calls', 'hm-move-start');
    setStory((old) => keepSame(old, r.story?.places ?? []));
    setGame(r.game);
  };

  const loadMessages = async () => {
    const r = await call<{ messages: GameMessage[] }>(
      'GET',
      `${base}/messages?password=${q(creds.password)}&afterId=${lastMessage.current}`,
    );
    const fresh = r.messages ?? [];
    if (fresh.length > 0) {
      lastMessage.current = fresh[fresh.length - 1].id;
      setMessages((old) => [...fresh.slice().reverse(), ...old]);
    }
  };

  const storyFailed = (e: unknown) => {
    if (e instanceof NoConnection) setOffline((o) => o ?? 'read');
    else setError(failure((e as Error).message));
  };
  const read = async () => {
    try {
      await loadStory();
      setOffline((o) => (o === 'read' ? null : o));
    } catch (e) {
      storyFailed(e);
    }
  };

  // The story at once and then with the messages every 15 seconds while the
  // page is seen: organisers may strike moves or change the game's state.
  usePoll(
    async () => {
      await Promise.all([loadMessages().catch(() => {}), read()]);
    },
    15000,
    [creds.key],
  );

  const move = async () => {
    const typed = code;
    if (!typed.trim() || sendingNow.current) return;
    performance.mark('hm-move-start');
    sendingNow.current = true;
    // "Отправляем…" only for a slow move: a quick one changes the page once, with its story.
    const slow = setTimeout(() => setSending(true), 300);
    const done = () => {
      clearTimeout(slow);
      sendingNow.current = false;
      setSending(false);
    };
    setError(null);
    setOffline(null);
    try {
      await call('POST', `${base}/actions`, { password: creds.password, code: typed });
    } catch (e) {
      done();
      if (e instanceof NoConnection) setOffline('move');
      else if (e instanceof ApiError) setError(failure(e.message));
      return;
    }
    measuring.current = true;
    try {
      await loadStory();
    } catch (e) {
      storyFailed(e);
    } finally {
      // The move is stored: the field is cleared even if the story cannot be
      // read now, unless something new was typed meanwhile.
      setCode((c) => (c === typed ? '' : c));
      done();
      input.current?.focus();
    }
  };

  // The clock ticks once a second: an answer newer than its last tick counts from its own time.
  const left = error?.until !== undefined ? Math.ceil((error.until - Math.max(now, error.at)) / 1000) : null;
  useEffect(() => {
    if (left !== null && left <= 0) setError(null);
  }, [left]);
  const errorText = error && (left !== null ? error.text.replace(lockoutSeconds, `через ${Math.max(left, 1)} с.`) : error.text);

  const takeDoor = (c: string) => {
    setCode(c);
    input.current?.focus();
  };
  // The story changes only with a reading, not with the typing, the sending or
  // the clock's tick: the same element lets those renders pass it by.
  const storyView = useMemo(() => {
    const places = story ? story.slice().reverse() : [];
    return (
      <section class="story" aria-label="История">
        {story && places.length === 0 && <p class="muted">Введите первый код.</p>}
        {places.map((p, i) => (
          <KeptPlaceCard key={places.length - i} place={p} open={i === 0 || (p.doors?.length ?? 0) > 0} onDoor={takeDoor} />
        ))}
      </section>
    );
  }, [story]);

  return (
    <main class="play">
      <header class="play-head">
        <div>
          <h1>{game?.name || 'Игра'}</h1>
          <p class="muted">Команда {creds.key}</p>
        </div>
        <button
          class="quiet"
          onClick={() => {
            if (confirm('Выйти? Чтобы вернуться, понадобятся ключ и пароль команды.')) onLeave();
          }}
        >
          Выйти
        </button>
      </header>
      {game && gameNotice[game.status] && <p class="notice">{gameNotice[game.status]}</p>}
      <form
        class="code-form"
        onSubmit={(e) => {
          e.preventDefault();
          move();
        }}
      >
        <label for="code">Код</label>
        <input
          id="code"
          ref={input}
          class="code"
          value={code}
          autoComplete="off"
          autoCapitalize="characters"
          spellcheck={false}
          enterKeyHint="send"
          onInput={(e) => setCode(e.currentTarget.value)}
        />
        <button class="primary big" disabled={sending || !code.trim()}>
          {sending ? 'Отправляем…' : 'Отправить'}
        </button>
        {errorText && (
          <p class="error" role="alert">
            {errorText}
          </p>
        )}
        {offline && (
          <p class="offline" role="alert">
            Нет связи{' '}
            <button type="button" onClick={() => (offline === 'move' ? move() : read())}>
              Повторить
            </button>
          </p>
        )}
      </form>
      {messages.length > 0 && (
        <section class="messages" aria-labelledby="messages-title">
          <h2 id="messages-title">Сообщения организаторов</h2>
          <ul>
            {messages.map((m) => (
              <li key={m.id}>
                <time dateTime={m.createdAt}>{time(m.createdAt)}</time> {m.text}
              </li>
            ))}
          </ul>
        </section>
      )}
      {storyView}
    </main>
  );
}

// A story read again keeps the objects of the places that did not change, so
// that only the new place is drawn.
function keepSame(old: Place[] | null, fresh: Place[]): Place[] {
  if (!old) return fresh;
  const same = <T,>(a: T[] | undefined, b: T[] | undefined, eq: (x: T, y: T) => boolean) =>
    (a?.length ?? 0) === (b?.length ?? 0) && (a ?? []).every((x, i) => eq(x, b![i]));
  const samePlace = (a: Place, b: Place) =>
    a.code === b.code &&
    a.name === b.name &&
    a.text === b.text &&
    a.image === b.image &&
    same(a.applications, b.applications, (x, y) => x.name === y.name && x.image === y.image) &&
    same(a.doors, b.doors, (x, y) => x.code === y.code && x.name === y.name);
  return fresh.map((p, i) => (i < old.length && samePlace(old[i], p) ? old[i] : p));
}

type PlaceCardProps = { place: Place; open: boolean; onDoor: (code: string) => void };

// The card is drawn again only for a changed place or fold.
class KeptPlaceCard extends Component<PlaceCardProps> {
  shouldComponentUpdate(next: PlaceCardProps) {
    return next.place !== this.props.place || next.open !== this.props.open;
  }
  render() {
    return <PlaceCard {...this.props} />;
  }
}

// A place as the team sees it; the authors' "try it" panel shows its places so too.
export function PlaceCard({ place, open, onDoor }: PlaceCardProps) {
  const missed = !place.image && place.name === notFoundName;
  return (
    <details class={missed ? 'place missed' : 'place'} open={open}>
      <summary>
        <span class="place-name">{place.name}</span> <span class="place-code">{place.code}</span>
      </summary>
      {place.image && <img class="place-image" src={picture(place.image)} alt={place.name} />}
      {place.text && <p class="place-text">{place.text}</p>}
      {(place.applications?.length ?? 0) > 0 && (
        <div class="clues">
          <h3>Улики</h3>
          <ul>
            {place.applications!.map((a, i) => (
              <li key={i}>
                {a.image && <img src={picture(a.image)} alt={a.name} />}
                <span>{a.name}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {(place.doors?.length ?? 0) > 0 && (
        <div class="doors">
          <h3>Куда дальше</h3>
          <ul>
            {place.doors!.map((d) => (
              <li key={d.code}>
                <button type="button" onClick={() => onDoor(d.code)}>
                  {d.name} <span class="place-code">{d.code}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </details>
  );
}
