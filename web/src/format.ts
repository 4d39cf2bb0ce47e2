// Texts of states, times and numbers, in Russian.
import type { GameStatus } from './types';

export const statusText: Record<GameStatus, string> = {
  draft: 'Не начата',
  run: 'Идёт',
  pause: 'Пауза',
  finish: 'Окончена',
};

const dateTime = new Intl.DateTimeFormat('ru-RU', {
  day: 'numeric',
  month: 'long',
  hour: '2-digit',
  minute: '2-digit',
});
const clock = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit', second: '2-digit' });

export function when(iso: string | null | undefined): string {
  return iso ? dateTime.format(new Date(iso)) : '—';
}

export function time(iso: string): string {
  return clock.format(new Date(iso));
}

export function ago(iso: string | null | undefined, now: number): string {
  if (!iso) return '—';
  const s = Math.max(0, Math.round((now - Date.parse(iso)) / 1000));
  if (s < 60) return `${s} с назад`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} мин назад`;
  const h = Math.floor(m / 60);
  return `${h} ч ${m % 60} мин назад`;
}

// A stored picture's address: place pictures come whole, clue pictures as stored names.
export function picture(image: string): string {
  if (!image) return '';
  return /^(https?:)?\/\//.test(image) || image.startsWith('/') ? image : `/api/files/${encodeURIComponent(image)}`;
}

// The local time of an RFC 3339 text for <input type="datetime-local">, and back.
export function toLocalInput(iso: string | null | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function fromLocalInput(v: string): string | null {
  if (!v) return null;
  const d = new Date(v);
  return isNaN(d.getTime()) ? null : d.toISOString().replace(/\.\d+Z$/, 'Z');
}
