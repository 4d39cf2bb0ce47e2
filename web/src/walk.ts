// The story a team would see, walked in the page by the server's rules: codes
// compared after normalisation, doors taken once per place, hidden places open
// only through a door of the place the previous move named, keys that decide
// which doors show, each clue shown once. The server's story engine is the
// reference; the browser test compares the two over a table of moves.
import { notFoundName } from './types';

export interface Key {
  name: string;
}
export interface Door {
  code: string;
  name: string;
  keys?: Key[] | null;
}
export interface Clue {
  name: string;
  image: string;
}
// A place as the author wrote it (GetFullScenario's story).
export interface Place {
  code: string;
  name: string;
  text: string;
  image: string;
  hidden?: boolean;
  applications?: Clue[] | null;
  doors?: Door[] | null;
  keys?: Key[] | null;
}
// A place as a team sees it.
export interface Seen {
  code: string;
  name: string;
  text: string;
  image: string;
  applications: Clue[];
  doors: { code: string; name: string }[];
}

const notFoundText = 'Такой точки не существует.';

const space = /^\p{White_Space}+|\p{White_Space}+$/gu;

function trimSpace(s: string): string {
  return s.replace(space, '');
}

// Latin letters that look like Cyrillic ones: codes are compared in Cyrillic.
const lookAlike: Record<string, string> = {
  a: 'а', e: 'е', o: 'о', c: 'с', p: 'р', x: 'х', y: 'у', k: 'к', m: 'м', t: 'т', h: 'н', b: 'в', u: 'и',
};

// One character lower-cased on its own, as the server does (simple case mapping).
function lower(ch: string): string {
  const l = ch.toLowerCase();
  if (l.length === ch.length || [...l].length === 1) return l;
  return ch === '\u0130' ? 'i' : ch;
}

// A code normalised for comparison.
function clearCode(code: string): string {
  let c = code;
  if (c.startsWith('(')) c = c.slice(1);
  if (c.startsWith('[')) c = c.slice(1);
  if (c.endsWith(')')) c = c.slice(0, -1);
  if (c.endsWith(']')) c = c.slice(0, -1);
  let out = '';
  for (const ch of trimSpace(c)) {
    if (ch === '-') continue;
    const l = lower(ch);
    out += lookAlike[l] ?? l;
  }
  return out;
}

const marker = /\(\[[a-zA-Zа-яА-Я0-9-]+\]\)/g;

// A text without its code markers, trimmed.
function clearText(text: string): string {
  return trimSpace(text.replace(marker, ''));
}

// A name as the server tidies it when it stores it.
function formatString(s: string): string {
  const t = trimSpace(s);
  return t.startsWith('--') ? '—' + t.slice(2) : t;
}

export interface Step {
  seen: Seen;
  keys: string[]; // the keys held after this move
}

// One seen place per move, in the order of the moves.
export function walk(places: Place[], codes: string[]): Step[] {
  const cleared = places.map((p) => clearCode(p.code));
  const findPlace = (code: string): Place | undefined => {
    const c = clearCode(code);
    const i = cleared.indexOf(c);
    return i < 0 ? undefined : places[i];
  };
  const hasDoor = (p: Place | undefined, code: string) => !!p?.doors?.some((d) => d.code === code);

  const keys = new Set<string>();
  const usedDoors = new Set<string>(); // codes of places left through a door
  const closed = new Set<string>(); // door codes closed for good
  const given = new Set<string>(); // clue names shown
  const steps: Step[] = [];
  codes.forEach((code, i) => {
    const prev = i > 0 ? findPlace(codes[i - 1]) : undefined;
    const current = findPlace(code);
    const next = i + 1 < codes.length ? findPlace(codes[i + 1]) : undefined;
    if (current && next && hasDoor(current, next.code)) {
      usedDoors.add(current.code);
      for (const d of current.doors!) if (d.code !== next.code) closed.add(d.code);
    }
    if (current) for (const k of current.keys ?? []) keys.add(k.name);

    let reached: Place | undefined;
    if (!closed.has(code) && current && (!current.hidden || hasDoor(prev, code))) reached = current;
    let seen: Seen;
    if (!reached) {
      seen = { code, name: notFoundName, text: notFoundText, image: '', applications: [], doors: [] };
    } else {
      const clues = (reached.applications ?? [])
        .filter((a) => !given.has(a.name))
        .map((a) => ({ name: clearText(a.name), image: a.image }));
      const showDoors = !usedDoors.has(reached.code) && !next;
      const doors = showDoors
        ? (reached.doors ?? []).filter((d) => (d.keys ?? []).every((k) => keys.has(k.name))).map((d) => ({ code: d.code, name: d.name }))
        : [];
      seen = {
        code: reached.code,
        name: reached.name,
        text: clearText(reached.text),
        image: reached.image,
        applications: clues,
        doors,
      };
      for (const c of clues) given.add(c.name);
    }
    steps.push({ seen, keys: [...keys] });
  });
  return steps;
}

// What an author should look at before publishing, per place (by index).
export function warnings(places: Place[]): string[][] {
  const out = places.map(() => [] as string[]);
  const codes = new Set(places.map((p) => p.code));
  const cleared = places.map((p) => clearCode(p.code));
  const handedOut = new Set(places.flatMap((p) => (p.keys ?? []).map((k) => formatString(k.name))));
  const doorCodes = new Set(places.flatMap((p) => (p.doors ?? []).map((d) => d.code)));
  places.forEach((p, i) => {
    const w = out[i];
    // Codes equal after normalisation: moves always reach the first of them.
    const first = cleared.indexOf(cleared[i]);
    const later = cleared.indexOf(cleared[i], i + 1);
    const other = first !== i ? first : later;
    if (other >= 0) {
      const lead = `Код «${p.code}» совпадает с кодом места «${places[other].name || places[other].code}» после нормализации (${cleared[i]}): `;
      w.push(lead + (first !== i ? 'команды всегда попадут в то место, что выше.' : 'команды будут попадать сюда, а не туда.'));
    }
    for (const d of p.doors ?? []) {
      if (!codes.has(d.code)) {
        const near = cleared.indexOf(clearCode(d.code));
        w.push(
          near >= 0
            ? `Дверь «${d.name || d.code}»: код «${d.code}» записан не так, как код места «${places[near].code}»; нужен точно такой же.`
            : `Дверь «${d.name || d.code}» ведёт в никуда: места с кодом «${d.code}» нет.`,
        );
      }
      for (const k of d.keys ?? []) {
        if (!handedOut.has(formatString(k.name))) {
          w.push(`Дверь «${d.name || d.code}» ждёт ключ «${k.name}», но его не выдаёт ни одно место.`);
        }
      }
    }
    if (p.hidden && !doorCodes.has(p.code)) {
      w.push('Скрытое место, но ни одна дверь сюда не ведёт: команды его не откроют.');
    }
  });
  return out;
}
