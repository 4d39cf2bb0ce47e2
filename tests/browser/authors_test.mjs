// Accounts and authoring in a real browser (see harness.mjs): a newcomer signs
// up on a phone with the password from the test mail inbox, an administrator
// grants "author", the author writes the story engine's five-place scenario
// with doors, keys, hidden places and clues with uploaded pictures, sees the
// editing warnings, plays codes in the "try it" panel and publishes. Then the
// same codes go through a real game, and each team's story must equal the
// panel's. Last, the account is deleted.
import assert from 'node:assert/strict';
import { png } from '../../scripts/demo_game.mjs';
import { answerDialogs, desktop, origin, phone, runBrowserTest } from './harness.mjs';

const picture = (name, colour) => ({ name, mimeType: 'image/png', buffer: png(colour) });

// The worked examples' story, added from the last place (a new place goes first).
const places = [
  { code: '50', name: 'Парк', text: 'Скамейки и тишина.' },
  { code: '40', name: 'Чердак', text: 'Пыль и старые сундуки.', hidden: true },
  {
    code: '30',
    name: 'Подвал',
    text: 'Сыро. Лестница ведёт наверх ([40]).',
    hidden: true,
    image: picture('cellar.png', [60, 60, 70]),
    clues: [{ name: 'Дневник', image: picture('diary.png', [120, 40, 40]) }],
    keys: ['Лестница'],
  },
  {
    code: '20',
    name: 'Кафе',
    text: 'Пахнет кофе.\n--Вам чек?',
    clues: [
      { name: 'Карта', image: picture('map.png', [200, 170, 90]) },
      { name: 'Чек', image: picture('receipt.png', [230, 230, 210]) },
    ],
  },
  {
    code: '10',
    name: 'Площадь',
    text: 'У памятника фонарь. Вниз ведёт люк ([30]).',
    image: picture('square.png', [70, 110, 160]),
    clues: [{ name: 'Карта', image: picture('map.png', [200, 170, 90]) }],
    keys: ['Фонарь'],
    doors: [
      { code: '30', name: 'Подвал', keys: 'Фонарь' },
      { code: '40', name: 'Чердак', keys: 'Лестница' },
    ],
  },
];

// Moves, and the names of the places the story shows for them (a check of
// its own, so that the panel and the server cannot agree on a wrong story).
const notFound = 'Не найдено';
const table = [
  // the story engine's worked examples
  { codes: ['10'], names: ['Площадь'] },
  { codes: ['10', '30'], names: ['Площадь', 'Подвал'] },
  { codes: ['10', '30', '10', '40'], names: ['Площадь', 'Подвал', 'Площадь', notFound] },
  { codes: ['10', '50', '30'], names: ['Площадь', 'Парк', notFound] },
  { codes: ['20', '10'], names: ['Кафе', 'Площадь'] },
  { codes: ['30', '10'], names: [notFound, 'Площадь'] },
  { codes: ['10', '99'], names: ['Площадь', notFound] },
  // codes typed otherwise
  { codes: ['(1-0)', ' 10 ', '1-0'], names: ['Площадь', 'Площадь', 'Площадь'] },
  { codes: [' (1-0)'], names: [notFound] },
  { codes: ['10', '3-0'], names: ['Площадь', notFound] },
  // typed otherwise, the door still counts as taken and closes the other one
  { codes: ['10', '3-0', '40'], names: ['Площадь', notFound, notFound] },
  // a door taken closes the place's other doors for good; a clue shows once
  { codes: ['10', '30', '40'], names: ['Площадь', 'Подвал', notFound] },
  { codes: ['30', '40'], names: [notFound, notFound] },
  { codes: ['20', '20'], names: ['Кафе', 'Кафе'] },
  // a door opens to whoever enters its code, keys or not; the way to the end
  { codes: ['10', '40'], names: ['Площадь', 'Чердак'] },
  { codes: ['10', '30', '10', '30', '20'], names: ['Площадь', 'Подвал', 'Площадь', 'Подвал', 'Кафе'] },
];

// What a team sees of each place, from the panel's steps (shown as the team's page shows them).
async function panelStory(page) {
  return page.locator('.try-step details.place').evaluateAll((places) =>
    places.map((p) => ({
      code: p.querySelector('summary .place-code').textContent,
      name: p.querySelector('summary .place-name').textContent,
      text: p.querySelector('.place-text')?.textContent ?? '',
      image: p.querySelector('.place-image')?.src ?? '',
      clues: [...p.querySelectorAll('.clues li')].map((c) => ({
        name: c.querySelector('span').textContent,
        image: c.querySelector('img')?.src ?? '',
      })),
      doors: [...p.querySelectorAll('.doors button')].map((d) => ({
        name: d.firstChild.textContent,
        code: d.querySelector('.place-code').textContent,
      })),
    })),
  );
}

// The same from a team's story as the API gives it (clue pictures come as stored names).
function apiStory(story) {
  const file = (name) => (name ? `${origin}/api/files/${encodeURIComponent(name)}` : '');
  return (story?.places ?? []).map((p) => ({
    code: p.code,
    name: p.name,
    text: p.text,
    image: p.image ? new URL(p.image, origin).href : '',
    clues: (p.applications ?? []).map((a) => ({ name: a.name, image: file(a.image) })),
    doors: (p.doors ?? []).map((d) => ({ name: d.name, code: d.code })),
  }));
}

async function addPlace(page, p) {
  await page.getByRole('button', { name: 'Добавить место' }).click();
  const form = page.getByRole('form', { name: 'Новое место' });
  await form.getByLabel('Код', { exact: true }).fill(p.code);
  await form.getByLabel('Название', { exact: true }).fill(p.name);
  await form.getByLabel('Текст', { exact: true }).fill(p.text);
  if (p.image) {
    await form.getByLabel('Картинка места: файл').setInputFiles(p.image);
    await form.getByRole('img', { name: 'Картинка места' }).waitFor();
  }
  if (p.hidden) await form.getByLabel(/^Скрытое место/).check();
  for (const [i, c] of (p.clues ?? []).entries()) {
    await form.getByRole('button', { name: 'Добавить улику' }).click();
    await form.getByLabel('Название улики').nth(i).fill(c.name);
    await form.getByLabel(`Картинка улики ${i + 1}: файл`).setInputFiles(c.image);
    await form.getByRole('img', { name: `Картинка улики ${i + 1}` }).waitFor();
  }
  for (const [i, k] of (p.keys ?? []).entries()) {
    await form.getByRole('button', { name: 'Добавить ключ' }).click();
    await form.getByLabel('Ключ', { exact: true }).nth(i).fill(k);
  }
  for (const [i, d] of (p.doors ?? []).entries()) {
    await form.getByRole('button', { name: 'Добавить дверь' }).click();
    await form.getByLabel('Код места за дверью').nth(i).fill(d.code);
    await form.getByLabel('Название двери').nth(i).fill(d.name);
    await form.getByLabel('Нужные ключи, через запятую').nth(i).fill(d.keys ?? '');
  }
  await form.getByRole('button', { name: 'Сохранить место' }).click();
  await form.waitFor({ state: 'detached' });
  return page.getByRole('listitem', { name: `Место ${p.code}: ${p.name}` });
}

async function main({ browser, cast, stamp, newPage, review }) {
  const admin = await cast.account('admin', 'admin', stamp);
  const organiser = await cast.account('organiser', 'organizer', stamp);

  // ---- a newcomer signs up on a phone ----
  const writerContext = await browser.newContext({ ...phone, locale: 'ru-RU' });
  const writer = await newPage(writerContext, 'writer');
  await writer.goto(`${origin}/app/`);
  await writer.getByRole('heading', { name: 'Вход' }).waitFor();
  await writer.getByRole('link', { name: 'Регистрация' }).click();
  const email = `writer-${stamp}@example.org`;
  await writer.getByLabel('Имя пользователя').fill(`writer-${stamp}`);
  await writer.getByLabel('Электронная почта').fill(email);
  await writer.getByText('Пароль придумывать не нужно: мы пришлём его на эту почту.').waitFor();
  await writer.getByRole('button', { name: 'Зарегистрироваться' }).click();
  await writer.getByText('Необходимо принять Пользовательское соглашение и Политику конфиденциальности').waitFor();
  // The documents open in the page.
  await writer.getByRole('link', { name: 'Пользовательское соглашение' }).click();
  const terms = writer.getByRole('region', { name: 'Пользовательское соглашение' });
  await terms.getByRole('heading', { name: /Пользовательское соглашение сервиса/ }).waitFor();
  await writer.getByRole('link', { name: 'Политику конфиденциальности' }).click();
  await writer.getByRole('region', { name: 'Политику конфиденциальности' }).getByRole('heading').first().waitFor();
  await writer.getByLabel('Я принимаю Пользовательское соглашение').check();
  await writer.getByLabel('Я принимаю Политику конфиденциальности').check();
  await review(writer, 'signup');
  await writer.getByRole('button', { name: 'Зарегистрироваться' }).click();
  await writer.getByRole('heading', { name: 'Пароль отправлен' }).waitFor();
  await writer.getByText(email).waitFor();
  const password = await cast.mailedPassword(email);

  await writer.getByRole('link', { name: 'Войти' }).click();
  await writer.getByLabel('Электронная почта').fill(email);
  await writer.getByLabel('Пароль').fill(password);
  await writer.getByRole('button', { name: 'Войти' }).click();
  // A plain account lands on the catalogue.
  await writer.getByRole('heading', { name: 'Каталог сценариев' }).waitFor();
  assert.equal(await writer.getByRole('link', { name: 'Мои сценарии' }).count(), 0);
  await writer.getByRole('link', { name: 'Профиль' }).click();
  await writer.getByText(email).waitFor();
  await writer.getByText('пользователь', { exact: true }).waitFor();
  await review(writer, 'profile');

  // The way back in when the password is lost.
  const resetContext = await browser.newContext({ ...phone, locale: 'ru-RU' });
  const reset = await newPage(resetContext, 'reset');
  await reset.goto(`${origin}/app/reset`);
  await reset.getByLabel('Электронная почта').fill('nobody@example.org');
  await reset.getByRole('button', { name: 'Прислать пароль' }).click();
  await reset.getByText(/новый пароль уже в пути/).waitFor();
  await review(reset, 'reset');
  await resetContext.close();

  // ---- an administrator grants "author" ----
  const adminContext = await browser.newContext({ ...desktop, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const boss = await newPage(adminContext, 'admin');
  await boss.goto(`${origin}/app/users`);
  await boss.getByLabel('Электронная почта').fill(admin.email);
  await boss.getByLabel('Пароль').fill(admin.password);
  await boss.getByRole('button', { name: 'Войти' }).click();
  await boss.getByRole('heading', { name: 'Пользователи' }).waitFor();
  // Newest first.
  const rows = boss.getByRole('row');
  assert.match(await rows.nth(1).textContent(), new RegExp(`writer-${stamp}`));
  await review(boss, 'users');
  await boss.getByLabel('Поиск по имени или почте').fill('writer');
  assert.equal(await rows.count(), 2);
  await boss.getByRole('link', { name: `writer-${stamp}` }).click();
  await boss.getByRole('button', { name: 'Выдать «автор»' }).click();
  await boss.getByRole('button', { name: 'Снять «автор»' }).waitFor();
  await review(boss, 'user');

  // The administrator's own admin role does not go by a slip.
  await boss.getByRole('link', { name: '← Все пользователи' }).click();
  await boss.getByRole('link', { name: `admin-${stamp}` }).click();
  let asked = '';
  answerDialogs((d) => {
    asked = d.message();
    d.dismiss();
  });
  await boss.getByRole('button', { name: 'Снять «администратор»' }).click();
  answerDialogs(null);
  assert.match(asked, /Снять роль администратора с себя/);
  await boss.reload();
  await boss.getByRole('button', { name: 'Снять «администратор»' }).waitFor();

  // ---- the author writes a scenario ----
  // The profile renews the token once the roles have changed, and the pages follow.
  await writer.reload();
  await writer.getByText('Роли изменились: доступ обновлён.').waitFor();
  await writer.getByRole('link', { name: 'Мои сценарии' }).click();
  await writer.getByText('Сценариев пока нет.').waitFor();
  await writer.getByLabel('Название нового сценария').fill('Площадь и подвалы');
  await writer.getByRole('button', { name: 'Создать сценарий' }).click();
  await writer.getByRole('heading', { name: 'Площадь и подвалы' }).waitFor();
  const scenarioId = Number(new URL(writer.url()).pathname.split('/').pop());
  await writer.getByLabel('Описание', { exact: true }).fill('Пять мест, два ключа, два тайника');
  await writer.getByLabel('Обложка: файл').setInputFiles(picture('cover.png', [90, 60, 120]));
  await writer.getByRole('img', { name: 'Обложка' }).waitFor();
  await writer.getByRole('button', { name: 'Сохранить описание' }).click();
  await writer.getByText('Сохранено.').waitFor();

  for (const p of places) {
    const card = await addPlace(writer, p);
    await card.waitFor();
  }
  assert.deepEqual(
    await writer.locator('.place-card h3 > .place-code').allTextContents(),
    ['10', '20', '30', '40', '50'],
    'the places in story order',
  );
  // The server tidies the dialogue line; the editor shows it as stored.
  await writer.getByRole('listitem', { name: 'Место 20: Кафе' }).getByText('Пахнет кофе.').waitFor();
  assert.equal(await writer.locator('.warnings').count(), 0, 'the five places need no warning');

  // A code the story has already: refused by the server, and the form keeps what was typed.
  await writer.getByRole('button', { name: 'Добавить место' }).click();
  const clash = writer.getByRole('form', { name: 'Новое место' });
  await clash.getByLabel('Код', { exact: true }).fill('20');
  await clash.getByLabel('Название', { exact: true }).fill('Второе кафе');
  await clash.getByRole('button', { name: 'Сохранить место' }).click();
  await clash.getByText('Такой код точки уже существует').waitFor();
  assert.equal(await clash.getByLabel('Название', { exact: true }).inputValue(), 'Второе кафе');
  await clash.getByText('Код «20» совпадает с кодом места «Кафе» после нормализации (20): команды будут попадать сюда').waitFor();
  await clash.getByRole('button', { name: 'Добавить дверь' }).click();
  await review(writer, 'editor-form');
  await clash.getByRole('button', { name: 'Отмена' }).click();

  // Warnings beside the place: a code equal after normalisation, a door to
  // nowhere, a key no place hands out, a hidden place no door leads to.
  const odd = await addPlace(writer, {
    code: '1-0',
    name: 'Двойник',
    text: 'Лишнее место.',
    hidden: true,
    doors: [{ code: '77', name: 'Тупик', keys: 'Отмычка' }],
  });
  await odd.getByText('Дверь «Тупик» ведёт в никуда: места с кодом «77» нет.').waitFor();
  await odd.getByText('Дверь «Тупик» ждёт ключ «Отмычка», но его не выдаёт ни одно место.').waitFor();
  await odd.getByText('Скрытое место, но ни одна дверь сюда не ведёт: команды его не откроют.').waitFor();
  await writer
    .getByRole('listitem', { name: 'Место 10: Площадь' })
    .getByText('Код «10» совпадает с кодом места «Двойник» после нормализации (10): команды всегда попадут в то место, что выше.')
    .waitFor();
  await odd.getByText('Код «1-0» совпадает с кодом места «Площадь» после нормализации (10): команды будут попадать сюда').waitFor();
  await review(writer, 'editor-warnings');
  await odd.getByRole('button', { name: 'Удалить' }).click();
  await odd.waitFor({ state: 'detached' });
  assert.equal(await writer.locator('.warnings').count(), 0);

  // ---- the "try it" panel ----
  const tryCode = writer.getByLabel('Код для пробы');
  const panel = [];
  for (const row of table) {
    const again = writer.getByRole('button', { name: 'Сначала' });
    if (await again.count()) await again.click();
    for (const c of row.codes) {
      await tryCode.fill(c);
      await tryCode.press('Enter');
    }
    await writer.locator('.try-step').nth(row.codes.length - 1).waitFor();
    const story = await panelStory(writer);
    assert.deepEqual(
      story.map((p) => p.name),
      row.names,
      `the panel for ${JSON.stringify(row.codes)}`,
    );
    panel.push(story);
  }
  // Example 1 in full: the clue, and only the door the lantern opens.
  assert.deepEqual(panel[0][0].doors, [{ name: 'Подвал', code: '30' }]);
  assert.equal(panel[0][0].text, 'У памятника фонарь. Вниз ведёт люк .');
  assert.deepEqual(
    panel[0][0].clues.map((c) => c.name),
    ['Карта'],
  );
  await review(writer, 'editor-try-it');

  // ---- publishing ----
  await writer.getByRole('button', { name: 'Опубликовать' }).click();
  await writer.locator('.status', { hasText: 'Опубликован' }).waitFor();
  assert.equal(await writer.getByRole('button', { name: 'Удалить сценарий' }).count(), 0);
  await writer.getByText(/снять его с публикации или удалить уже нельзя/).waitFor();
  await review(writer, 'scenario-public');
  await writer.getByRole('link', { name: 'Каталог' }).click();
  await writer.getByRole('link', { name: 'Площадь и подвалы' }).waitFor();
  await review(writer, 'catalog');

  // ---- the same codes through a real game ----
  const { id: gameId } = await cast.call(
    'POST',
    '/api/games',
    { name: 'Проверка панели', description: '', startAt: new Date().toISOString(), scenarioId },
    organiser.token,
  );
  await cast.call('PUT', `/api/games/${gameId}/start`, {}, organiser.token);
  for (const [i, row] of table.entries()) {
    const team = await cast.call('POST', '/api/teams', { gameId, name: `Команда ${i + 1}` }, organiser.token);
    for (const code of row.codes) {
      await cast.call('POST', `/api/teams/${team.id}/actions`, { password: team.password, code });
    }
    const { story } = await cast.call('GET', `/api/teams/${team.id}/story?password=${encodeURIComponent(team.password)}`);
    assert.deepEqual(panel[i], apiStory(story), `the game's story for ${JSON.stringify(row.codes)}`);
  }

  // Only an administrator withdraws a publication.
  await boss.goto(`${origin}/app/scenarios/${scenarioId}`);
  await boss.getByRole('button', { name: 'Снять с публикации' }).click();
  await boss.locator('.status', { hasText: 'Черновик' }).waitFor();

  // ---- the account goes ----
  // A token about to run out is renewed before the call goes, not after a
  // refusal (which would be a console error): the page's clock is moved on.
  const token = () => writer.evaluate(() => JSON.parse(localStorage.getItem('hm.tokens')).accessToken);
  const old = await token();
  const { exp } = JSON.parse(Buffer.from(old.split('.')[1], 'base64url'));
  await writer.clock.setSystemTime(new Date((exp - 60) * 1000));
  await writer.getByRole('link', { name: 'Профиль' }).click();
  await writer.getByText(email).waitFor();
  assert.notEqual(await token(), old, 'the token is renewed');
  await writer.getByLabel('Пароль').fill('not the password');
  await writer.getByRole('button', { name: 'Удалить учётную запись' }).click();
  await writer.getByText('Неверный пароль').waitFor();
  await writer.getByLabel('Пароль').fill(password);
  await writer.getByRole('button', { name: 'Удалить учётную запись' }).click();
  await writer.getByRole('heading', { name: 'Вход' }).waitFor();
  const gone = await cast.call('POST', '/api/auth/login', { email, password }).catch((e) => e.message);
  assert.match(String(gone), /Пользователь не найден/);
}

await runBrowserTest(main);
