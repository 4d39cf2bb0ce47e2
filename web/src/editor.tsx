// The place editor: a scenario's places in story order, each with its code,
// name, text, picture, hidden flag, clues, keys and doors, and the warnings an
// author should see beside it. The server decides; warnings refuse nothing.
import { useState } from 'preact/hooks';
import { authed, q } from './api';
import { picture } from './format';
import { Failure, useFailure } from './org';
import { type Place, warnings } from './walk';

// A stored picture's name from the address the server hands out (the
// prefix of FILE_PREFIX_DOMAIN in front of it); stored names hold no "/".
export function storedName(image: string | undefined): string {
  if (!image) return '';
  return image.slice(image.lastIndexOf('/') + 1);
}

// Bodies over 4 MiB are refused; base64 makes a file a third larger.
const maxUpload = 3 * 1024 * 1024;

async function upload(file: File): Promise<string> {
  if (file.size > maxUpload) throw new Error('Картинка больше 3 МБ: выберите файл поменьше.');
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  const r = await authed<{ filename: string }>('POST', '/api/files/upload', { filename: file.name, data: btoa(binary) });
  return r.filename;
}

// A picture: its preview, a file to upload in its place, and a way to remove it.
export function ImageField({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, fail, clear] = useFailure();
  return (
    <div class="image-field">
      <span class="field-label">{label}</span>
      {value ? <img src={picture(value)} alt={label} /> : <span class="muted">нет картинки</span>}
      <label class="button file-button">
        {busy ? 'Загружаем…' : value ? 'Заменить' : 'Загрузить'}
        <input
          type="file"
          accept="image/*"
          class="sr-only"
          aria-label={`${label}: файл`}
          disabled={busy}
          onChange={async (e) => {
            const input = e.currentTarget;
            const file = input.files?.[0];
            if (!file) return;
            clear();
            setBusy(true);
            try {
              onChange(await upload(file));
            } catch (err) {
              fail(err);
            } finally {
              setBusy(false);
              input.value = '';
            }
          }}
        />
      </label>
      {value && (
        <button type="button" class="quiet" onClick={() => onChange('')}>
          Убрать
        </button>
      )}
      <Failure text={error} />
    </div>
  );
}

// What the form holds while the author types: door keys as one line.
interface DoorDraft {
  code: string;
  name: string;
  keys: string;
}
interface Draft {
  code: string;
  name: string;
  text: string;
  image: string;
  hidden: boolean;
  clues: { name: string; image: string }[];
  keys: string[];
  doors: DoorDraft[];
}

const emptyDraft: Draft = { code: '', name: '', text: '', image: '', hidden: false, clues: [], keys: [], doors: [] };

function draftOf(p: Place): Draft {
  return {
    code: p.code,
    name: p.name,
    text: p.text,
    image: p.image,
    hidden: !!p.hidden,
    clues: (p.applications ?? []).map((a) => ({ ...a })),
    keys: (p.keys ?? []).map((k) => k.name),
    doors: (p.doors ?? []).map((d) => ({ code: d.code, name: d.name, keys: (d.keys ?? []).map((k) => k.name).join(', ') })),
  };
}

// The place as the API takes it; rows left empty are dropped.
function placeOf(d: Draft): Place {
  return {
    code: d.code,
    name: d.name,
    text: d.text,
    image: d.image,
    hidden: d.hidden,
    applications: d.clues.filter((c) => c.name.trim() || c.image),
    keys: d.keys.filter((k) => k.trim()).map((name) => ({ name })),
    doors: d.doors
      .filter((x) => x.code.trim() || x.name.trim())
      .map((x) => ({
        code: x.code,
        name: x.name,
        keys: x.keys
          .split(',')
          .map((k) => k.trim())
          .filter(Boolean)
          .map((name) => ({ name })),
      })),
  };
}

function Warnings({ list }: { list: string[] }) {
  if (list.length === 0) return null;
  return (
    <ul class="warnings" aria-label="Предупреждения">
      {list.map((w, i) => (
        <li key={i}>{w}</li>
      ))}
    </ul>
  );
}

// The places of a scenario; `editable` when the account may change them.
export function Places({
  scenarioId,
  places,
  editable,
  onSaved,
}: {
  scenarioId: number;
  places: Place[];
  editable: boolean;
  onSaved: () => Promise<void>;
}) {
  // The place being edited (its index), a new one, or none.
  const [editing, setEditing] = useState<number | 'new' | null>(null);
  const [error, fail, clear] = useFailure();
  const shown = warnings(places);
  const remove = async (p: Place) => {
    if (!confirm(`Удалить место «${p.name || p.code}»?`)) return;
    clear();
    try {
      await authed('DELETE', `/api/scenarios/${scenarioId}/places/${q(p.code)}`);
      await onSaved();
    } catch (e) {
      fail(e);
    }
  };
  return (
    <section aria-labelledby="places-title">
      <div class="title-row">
        <h2 id="places-title">Места ({places.length})</h2>
        {editable && editing === null && (
          <button class="primary" onClick={() => setEditing('new')}>
            Добавить место
          </button>
        )}
      </div>
      <Failure text={error} />
      {editing === 'new' && (
        <PlaceForm
          title="Новое место"
          initial={emptyDraft}
          others={places}
          at={0}
          replaces={false}
          onCancel={() => setEditing(null)}
          onSave={async (place) => {
            await authed('POST', `/api/scenarios/${scenarioId}/places`, { place });
            await onSaved();
            setEditing(null);
          }}
        />
      )}
      {places.length === 0 && editing !== 'new' && <p class="muted">Мест пока нет.</p>}
      <ol class="place-list">
        {places.map((p, i) =>
          editing === i ? (
            <li key={`edit-${i}`}>
              <PlaceForm
                title={`Место ${p.code}`}
                initial={draftOf(p)}
                others={places}
                at={i}
                replaces
                onCancel={() => setEditing(null)}
                onSave={async (place) => {
                  await authed('PUT', `/api/scenarios/${scenarioId}/places/${q(p.code)}`, { place });
                  await onSaved();
                  setEditing(null);
                }}
              />
            </li>
          ) : (
            <li key={`${i}-${p.code}`} class="place-card" aria-label={`Место ${p.code}: ${p.name}`}>
              <PlaceSummary place={p} />
              <Warnings list={shown[i]} />
              {editable && editing === null && (
                <div class="actions">
                  <button onClick={() => setEditing(i)}>Изменить</button>
                  <button class="danger" onClick={() => remove(p)}>
                    Удалить
                  </button>
                </div>
              )}
            </li>
          ),
        )}
      </ol>
    </section>
  );
}

function PlaceSummary({ place: p }: { place: Place }) {
  return (
    <div class="place-summary">
      <h3>
        <span class="place-code">{p.code}</span> {p.name}
        {p.hidden && <span class="badge">скрытое</span>}
      </h3>
      <div class="place-body">
        {p.image && <img src={picture(p.image)} alt={p.name} />}
        <div>
          {p.text && <p class="place-text">{p.text}</p>}
          {(p.applications?.length ?? 0) > 0 && (
            <p>
              <strong>Улики:</strong> {p.applications!.map((a) => a.name).join(', ')}
            </p>
          )}
          {(p.keys?.length ?? 0) > 0 && (
            <p>
              <strong>Выдаёт ключи:</strong> {p.keys!.map((k) => k.name).join(', ')}
            </p>
          )}
          {(p.doors?.length ?? 0) > 0 && (
            <p>
              <strong>Двери:</strong>{' '}
              {p.doors!.map((d, i) => (
                <span key={i} class="door">
                  {d.name} <span class="place-code">{d.code}</span>
                  {(d.keys?.length ?? 0) > 0 && ` (нужны: ${d.keys!.map((k) => k.name).join(', ')})`}
                </span>
              ))}
            </p>
          )}
        </div>
      </div>
    </div>
  );
}

function PlaceForm({
  title,
  initial,
  others,
  at,
  replaces,
  onCancel,
  onSave,
}: {
  title: string;
  initial: Draft;
  others: Place[];
  at: number; // where the place stands in the story
  replaces: boolean; // it takes the place at `at`, else goes in before it
  onCancel: () => void;
  onSave: (p: Place) => Promise<void>;
}) {
  const [d, setD] = useState<Draft>(initial);
  const [busy, setBusy] = useState(false);
  const [error, fail, clear] = useFailure();
  const set = (patch: Partial<Draft>) => setD((old) => ({ ...old, ...patch }));
  const place = placeOf(d);
  // Warnings as the story would stand with this place saved.
  const story = [...others];
  story.splice(at, replaces ? 1 : 0, place);
  const shown = warnings(story)[at];
  const codes = others.map((p) => p.code);
  const listId = `codes-${at}-${replaces}`;
  const submit = async (e: Event) => {
    e.preventDefault();
    clear();
    // A place without a code would be dropped from the story without a word.
    if (!d.code.trim()) return fail(new Error('Введите код места'));
    setBusy(true);
    try {
      await onSave(place);
    } catch (err) {
      fail(err); // what the author typed stays in the form
    } finally {
      setBusy(false);
    }
  };
  const row = <T,>(list: T[], i: number, v: T) => list.map((x, j) => (j === i ? v : x));
  return (
    <form class="place-form" onSubmit={submit} aria-label={title}>
      <h3>{title}</h3>
      {!replaces && <p class="muted">Новое место встанет в начало истории.</p>}
      <div class="two">
        <label>
          Код
          <input class="mono" required value={d.code} onInput={(e) => set({ code: e.currentTarget.value })} />
        </label>
        <label>
          Название
          <input value={d.name} onInput={(e) => set({ name: e.currentTarget.value })} />
        </label>
      </div>
      <label>
        Текст
        <textarea rows={5} value={d.text} onInput={(e) => set({ text: e.currentTarget.value })} />
      </label>
      <p class="muted small">
        Строка с «--» в начале станет репликой с тире. Метка вида ([30]) в тексте видна только вам: команды её не увидят.
      </p>
      <ImageField label="Картинка места" value={d.image} onChange={(image) => set({ image })} />
      <label class="check">
        <input type="checkbox" checked={d.hidden} onChange={(e) => set({ hidden: e.currentTarget.checked })} />
        Скрытое место: открывается только через дверь предыдущего места
      </label>

      <fieldset>
        <legend>Улики</legend>
        {d.clues.map((c, i) => (
          <div class="row" key={i}>
            <label>
              Название улики
              <input value={c.name} onInput={(e) => set({ clues: row(d.clues, i, { ...c, name: e.currentTarget.value }) })} />
            </label>
            <ImageField
              label={`Картинка улики ${i + 1}`}
              value={c.image}
              onChange={(image) => set({ clues: row(d.clues, i, { ...c, image }) })}
            />
            <button type="button" class="quiet" onClick={() => set({ clues: d.clues.filter((_, j) => j !== i) })}>
              Убрать улику
            </button>
          </div>
        ))}
        <button type="button" onClick={() => set({ clues: [...d.clues, { name: '', image: '' }] })}>
          Добавить улику
        </button>
      </fieldset>

      <fieldset>
        <legend>Ключи, которые выдаёт место</legend>
        {d.keys.map((k, i) => (
          <div class="row" key={i}>
            <label>
              Ключ
              <input value={k} onInput={(e) => set({ keys: row(d.keys, i, e.currentTarget.value) })} />
            </label>
            <button type="button" class="quiet" onClick={() => set({ keys: d.keys.filter((_, j) => j !== i) })}>
              Убрать ключ
            </button>
          </div>
        ))}
        <button type="button" onClick={() => set({ keys: [...d.keys, ''] })}>
          Добавить ключ
        </button>
      </fieldset>

      <fieldset>
        <legend>Двери</legend>
        <datalist id={listId}>
          {codes.map((c) => (
            <option key={c} value={c} />
          ))}
        </datalist>
        {d.doors.map((x, i) => (
          <div class="row" key={i}>
            <label>
              Код места за дверью
              <input
                class="mono"
                list={listId}
                value={x.code}
                onInput={(e) => set({ doors: row(d.doors, i, { ...x, code: e.currentTarget.value }) })}
              />
            </label>
            <label>
              Название двери
              <input value={x.name} onInput={(e) => set({ doors: row(d.doors, i, { ...x, name: e.currentTarget.value }) })} />
            </label>
            <label>
              Нужные ключи, через запятую
              <input value={x.keys} onInput={(e) => set({ doors: row(d.doors, i, { ...x, keys: e.currentTarget.value }) })} />
            </label>
            <button type="button" class="quiet" onClick={() => set({ doors: d.doors.filter((_, j) => j !== i) })}>
              Убрать дверь
            </button>
          </div>
        ))}
        <button type="button" onClick={() => set({ doors: [...d.doors, { code: '', name: '', keys: '' }] })}>
          Добавить дверь
        </button>
      </fieldset>

      <Warnings list={shown} />
      <Failure text={error} />
      <div class="actions">
        <button class="primary" disabled={busy}>
          {busy ? 'Сохраняем…' : 'Сохранить место'}
        </button>
        <button type="button" onClick={onCancel}>
          Отмена
        </button>
      </div>
    </form>
  );
}
