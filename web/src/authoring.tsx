// Authors' pages: their own scenarios, the public catalogue, and one
// scenario with its fields, places, publication and the "try it" panel.
import { useEffect, useState } from 'preact/hooks';
import { authed, call, myUserId } from './api';
import { ImageField, Places, storedName } from './editor';
import { picture, when } from './format';
import { Failure, useFailure } from './org';
import { PlaceCard } from './play';
import { Link, navigate } from './router';
import type { Scenario as Listed } from './types';
import { type Place, type Step, walk, warnings } from './walk';

interface Scenario extends Listed {
  status: 'draft' | 'public';
  story: { places: Place[] } | null;
  updatedAt: string;
  publishedAt?: string;
}

const editorPage = 'scenario_editor_page';

const statusText = { draft: 'Черновик', public: 'Опубликован' };

// The default cover: a scenario without a picture of its own shows it.
const defaultCover = 'question.png';

// `open`: the account may open a scenario's page.
function ScenarioList({ scenarios, showAuthor, open = true }: { scenarios: Scenario[]; showAuthor?: boolean; open?: boolean }) {
  return (
    <ul class="scenario-list">
      {scenarios.map((s) => (
        <li key={s.id}>
          {s.image && <img src={picture(s.image)} alt="" />}
          <div>
            {open ? (
              <Link href={`/app/scenarios/${s.id}`}>{s.name || `Сценарий № ${s.id}`}</Link>
            ) : (
              <strong>{s.name || `Сценарий № ${s.id}`}</strong>
            )}{' '}
            <span class={`status status-${s.status}`}>{statusText[s.status] ?? s.status}</span>
            {s.description && <p>{s.description}</p>}
            <p class="muted">
              {showAuthor && s.author ? `${s.author.username} · ` : ''}изменён {when(s.updatedAt)}
            </p>
          </div>
        </li>
      ))}
    </ul>
  );
}

export function MyScenariosPage() {
  const [scenarios, setScenarios] = useState<Scenario[] | null>(null);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, fail, clear] = useFailure();
  useEffect(() => {
    authed<{ scenarios: Scenario[] }>('GET', '/api/my-scenarios')
      .then((r) => setScenarios(r.scenarios ?? []))
      .catch(fail);
  }, []);
  const create = async (e: Event) => {
    e.preventDefault();
    clear();
    if (!name.trim()) return fail(new Error('Введите название сценария'));
    setBusy(true);
    try {
      const r = await authed<{ id: number }>('POST', '/api/scenario', { name: name.trim() });
      navigate(`/app/scenarios/${r.id}`);
    } catch (err) {
      fail(err);
      setBusy(false);
    }
  };
  return (
    <>
      <h1>Мои сценарии</h1>
      <form class="inline" onSubmit={create}>
        <label>
          Название нового сценария
          <input value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <button class="primary" disabled={busy}>
          Создать сценарий
        </button>
      </form>
      <Failure text={error} />
      {scenarios && scenarios.length === 0 && <p class="muted">Сценариев пока нет.</p>}
      {scenarios && scenarios.length > 0 && <ScenarioList scenarios={scenarios} />}
    </>
  );
}

export function CatalogPage({ permissions }: { permissions: string[] }) {
  const [scenarios, setScenarios] = useState<Scenario[] | null>(null);
  const [error, fail] = useFailure();
  useEffect(() => {
    call<{ scenarios: Scenario[] }>('GET', '/api/catalog')
      .then((r) => setScenarios(r.scenarios ?? []))
      .catch(fail);
  }, []);
  return (
    <>
      <h1>Каталог сценариев</h1>
      <Failure text={error} />
      {scenarios && scenarios.length === 0 && <p class="muted">Опубликованных сценариев пока нет.</p>}
      {scenarios && scenarios.length > 0 && <ScenarioList scenarios={scenarios} showAuthor open={permissions.includes(editorPage)} />}
    </>
  );
}

export function ScenarioPage({ id, permissions }: { id: number; permissions: string[] }) {
  const [scenario, setScenario] = useState<Scenario | null>(null);
  const [error, fail, clear] = useFailure();
  const load = async () => {
    const r = await authed<{ scenario: Scenario }>('GET', `/api/scenarios/${id}/full`);
    setScenario(r.scenario);
  };
  useEffect(() => {
    load().catch(fail);
  }, [id]);
  useEffect(() => {
    if (scenario) document.title = `${scenario.name} — Hollowmark`;
  }, [scenario?.name]);
  if (!scenario) return <Failure text={error} />;

  const me = myUserId();
  const isAdmin = permissions.includes('users_page'); // administrators alone have it
  const editable = isAdmin || (!!me && scenario.author?.id === me);
  const places = scenario.story?.places ?? [];
  const act = async (ask: string, method: 'PUT' | 'DELETE', path: string, after: () => Promise<void> | void) => {
    if (!confirm(ask)) return;
    clear();
    try {
      await authed(method, path, method === 'PUT' ? {} : undefined);
      await after();
    } catch (e) {
      fail(e);
    }
  };
  const warningCount = warnings(places).flat().length;
  return (
    <>
      <p>
        <Link href={editable ? '/app/scenarios' : '/app/catalog'}>{editable ? '← Мои сценарии' : '← Каталог'}</Link>
      </p>
      <div class="title-row">
        <h1>{scenario.name || `Сценарий № ${scenario.id}`}</h1>
        <span class={`status status-${scenario.status}`}>{statusText[scenario.status] ?? scenario.status}</span>
      </div>
      <p class="muted">
        {scenario.author ? `Автор: ${scenario.author.username}. ` : ''}
        {scenario.publishedAt ? `Опубликован ${when(scenario.publishedAt)}.` : 'Не опубликован.'}
      </p>
      {editable && (
        <div class="actions">
          {scenario.status === 'draft' && (
            <button
              class="primary"
              onClick={() =>
                act(
                  (warningCount > 0 ? `Предупреждений у мест: ${warningCount}. ` : '') +
                    'Опубликовать? Опубликованный сценарий нельзя будет снять с публикации или удалить: исключительное право на него перейдёт Оператору.',
                  'PUT',
                  `/api/scenarios/${id}/public`,
                  load,
                )
              }
            >
              Опубликовать
            </button>
          )}
          {scenario.status === 'public' && isAdmin && (
            <button onClick={() => act('Снять сценарий с публикации?', 'PUT', `/api/scenarios/${id}/draft`, load)}>
              Снять с публикации
            </button>
          )}
          {(scenario.status === 'draft' || isAdmin) && (
            <button
              class="danger"
              onClick={() =>
                act('Удалить сценарий? Вернуть его будет нельзя.', 'DELETE', `/api/scenarios/${id}`, () =>
                  navigate('/app/scenarios', true),
                )
              }
            >
              Удалить сценарий
            </button>
          )}
        </div>
      )}
      {editable && scenario.status === 'public' && !isAdmin && (
        <p class="notice">Сценарий опубликован: снять его с публикации или удалить уже нельзя, а править места можно.</p>
      )}
      <Failure text={error} />
      {editable ? (
        <Fields scenario={scenario} onSaved={load} />
      ) : (
        <>
          {scenario.image && <img class="cover" src={picture(scenario.image)} alt="Обложка" />}
          {scenario.description && <p>{scenario.description}</p>}
        </>
      )}
      <div class="editor-grid">
        <Places scenarioId={id} places={places} editable={editable} onSaved={load} />
        <TryIt places={places} />
      </div>
    </>
  );
}

function Fields({ scenario, onSaved }: { scenario: Scenario; onSaved: () => Promise<void> }) {
  const cover = storedName(scenario.image);
  const [name, setName] = useState(scenario.name);
  const [description, setDescription] = useState(scenario.description ?? '');
  const [image, setImage] = useState(cover === defaultCover ? '' : cover);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, fail, clear] = useFailure();
  const submit = async (e: Event) => {
    e.preventDefault();
    clear();
    setSaved(false);
    setBusy(true);
    try {
      await authed('PUT', `/api/scenarios/${scenario.id}`, { name, description, image });
      await onSaved();
      setSaved(true);
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack scenario-fields" onSubmit={submit} aria-label="Описание сценария">
      <label>
        Название
        <input value={name} required onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        Описание
        <textarea rows={3} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      <ImageField label="Обложка" value={image} onChange={setImage} />
      <Failure text={error} />
      {saved && <p role="status">Сохранено.</p>}
      <div>
        <button class="primary" disabled={busy}>
          Сохранить описание
        </button>
      </div>
    </form>
  );
}

// Codes played against the saved story in the page, as a team would see them.
function TryIt({ places }: { places: Place[] }) {
  const [codes, setCodes] = useState<string[]>([]);
  const [code, setCode] = useState('');
  const steps: Step[] = walk(places, codes);
  return (
    <section class="try-it" aria-labelledby="try-title">
      <h2 id="try-title">Попробовать</h2>
      <p class="muted">Коды проходят по сохранённому сценарию так же, как у команды в игре. В игре ничего не меняется.</p>
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          if (!code.trim()) return;
          setCodes([...codes, code]);
          setCode('');
        }}
      >
        <label>
          Код для пробы
          <input class="mono" value={code} autoComplete="off" onInput={(e) => setCode(e.currentTarget.value)} />
        </label>
        <button class="primary">Ввести</button>
      </form>
      {codes.length > 0 && (
        <div class="actions">
          <button onClick={() => setCodes(codes.slice(0, -1))}>Отменить последний</button>
          <button onClick={() => setCodes([])}>Сначала</button>
        </div>
      )}
      {steps.length > 0 && (
        <ol class="try-steps">
          {steps.map((s, i) => (
            <li key={i} class="try-step">
              <p class="try-move">
                Ход {i + 1}: <span class="mono">«{codes[i]}»</span>
              </p>
              <PlaceCard place={s.seen} open onDoor={setCode} />
              <p class="muted small">Ключи у команды: {s.keys.length ? s.keys.join(', ') : 'нет'}</p>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
