// The REST API as the pages use it: JSON in and out, the access token in
// Authorization, a refresh when it has run out. Domain failures come back as
// the answer's `error` text (HTTP 200) and are thrown as ApiError.

export class ApiError extends Error {}
// The server could not be reached (or a proxy in front of it could not).
export class NoConnection extends Error {
  constructor() {
    super('Нет связи');
  }
}
// The session has ended: the organiser must log in again.
export class LoggedOut extends Error {
  constructor() {
    super('Войдите снова');
  }
}

export interface Tokens {
  accessToken: string;
  refreshToken: string;
}

const tokensKey = 'hm.tokens';

export function loadTokens(): Tokens | null {
  try {
    const t = JSON.parse(localStorage.getItem(tokensKey) ?? 'null');
    return t && typeof t.accessToken === 'string' && typeof t.refreshToken === 'string' ? t : null;
  } catch {
    return null;
  }
}

function saveTokens(t: Tokens | null) {
  if (t) localStorage.setItem(tokensKey, JSON.stringify({ accessToken: t.accessToken, refreshToken: t.refreshToken }));
  else localStorage.removeItem(tokensKey);
  for (const f of tokenListeners) f(t);
}

const tokenListeners = new Set<(t: Tokens | null) => void>();
export function onTokens(f: (t: Tokens | null) => void): () => void {
  tokenListeners.add(f);
  return () => tokenListeners.delete(f);
}

type Method = 'GET' | 'POST' | 'PUT' | 'DELETE';

async function send(
  method: Method,
  path: string,
  body: unknown,
  token: string | null,
  extra: Record<string, string> = {},
): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json', ...extra };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = `Bearer ${token}`;
  try {
    return await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    throw new NoConnection();
  }
}

async function read(res: Response): Promise<any> {
  if (res.status >= 502 && res.status <= 504) throw new NoConnection();
  let json: any;
  try {
    json = await res.json();
  } catch {
    throw res.ok ? new NoConnection() : new ApiError(`Ошибка сервера (HTTP ${res.status})`);
  }
  // A gateway error record: {code, message, details}.
  if (!res.ok) throw new ApiError(json?.message || `Ошибка сервера (HTTP ${res.status})`);
  if (json?.error) throw new ApiError(json.error);
  return json;
}

// A call without a token: the team's calls, login.
export async function call<T = any>(method: Method, path: string, body?: unknown): Promise<T> {
  return read(await send(method, path, body, null));
}

// One refresh at a time: calls that find the token expired together wait for it.
let refreshing: Promise<Tokens> | null = null;

function refresh(old: Tokens): Promise<Tokens> {
  refreshing ??= (async () => {
    try {
      const res = await send('POST', '/api/auth/refresh', { refreshToken: old.refreshToken }, null);
      if (res.status >= 502 && res.status <= 504) throw new NoConnection();
      const json = await res.json().catch(() => null);
      if (!res.ok || !json || json.error || !json.accessToken) {
        saveTokens(null);
        throw new LoggedOut();
      }
      const t = { accessToken: json.accessToken, refreshToken: json.refreshToken };
      saveTokens(t);
      return t;
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

// What an access token says of itself (its payload is not secret): its expiry
// in seconds since 1970, the account's key and the roles it carries.
export function tokenClaims(token: string): { exp: number; userId: number; roles: string[] } | null {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const claims = JSON.parse(atob(part));
    return {
      exp: Number(claims.exp) || 0,
      userId: Number(claims.user_id) || 0,
      roles: Array.isArray(claims.roles) ? claims.roles : [],
    };
  } catch {
    return null;
  }
}

// The key of the account logged in, or 0.
export function myUserId(): number {
  const t = loadTokens();
  return (t && tokenClaims(t.accessToken)?.userId) || 0;
}

// Renewed this long before it runs out, so that a call never meets an expired token.
const renewAhead = 120;

// Renews the tokens now (after a role change, say); LoggedOut when the session has ended.
export async function renewTokens(): Promise<void> {
  const t = loadTokens();
  if (!t) throw new LoggedOut();
  await refresh(t);
}

// A call with the account's token: renewed shortly before it runs out, and
// refreshed once when the server says it has run out anyway.
export async function authed<T = any>(
  method: Method,
  path: string,
  body?: unknown,
  headers?: Record<string, string>,
): Promise<T> {
  let t = loadTokens();
  if (!t) throw new LoggedOut();
  if (refreshing) t = await refreshing;
  const exp = tokenClaims(t.accessToken)?.exp;
  if (exp && exp - Date.now() / 1000 < renewAhead) t = await refresh(t).catch(() => t!);
  let res = await send(method, path, body, t.accessToken, headers);
  if (res.status === 401) {
    // Another call may have refreshed already: use its token before spending the refresh token.
    const now = loadTokens();
    t = now && now.accessToken !== t.accessToken ? now : await refresh(t);
    res = await send(method, path, body, t.accessToken, headers);
    if (res.status === 401) {
      saveTokens(null);
      throw new LoggedOut();
    }
  }
  return read(res);
}

export async function login(email: string, password: string): Promise<void> {
  const r = await call<Tokens>('POST', '/api/auth/login', { email, password });
  saveTokens({ accessToken: r.accessToken, refreshToken: r.refreshToken });
}

export function logout() {
  saveTokens(null);
}

export const q = encodeURIComponent;
