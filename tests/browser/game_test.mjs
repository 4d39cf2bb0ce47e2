// One whole game in a real browser: Debian's Chromium driven by
// playwright-core against the real server on the test stack. An organiser
// logs in, makes a game from a published scenario, adds two teams, prints
// their cards and starts the game; a team opens its card's link on a phone
// and plays into a lockout; the organiser sees the board and the log change,
// strikes a move, hands out a clue, lets a second organiser in and out again
// and sends messages that the team reads. Every page is also
// checked at a desktop's size, with axe-core and for console errors, and
// photographed into HM_SCREENSHOTS. Prints the first load's size and a move's
// round trip beside the bare REST call's.
//
// Environment: the test stack's (.dev-test/env), HM_SERVER_BIN, HM_ADMIN_BIN,
// HM_SCREENSHOTS, HM_SOURCE_DIR.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { answerDialogs, desktop, expectConsole, origin, phone, runBrowserTest } from './harness.mjs';

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// ---- the game ----

async function main({ browser, cast, stamp, shots, newPage, review }) {
  const author = await cast.account('author', 'author', stamp);
  const organiser = await cast.account('organiser', 'organizer', stamp);
  const colleague = await cast.account('colleague', 'organizer', stamp);
  await cast.publishScenario(author);

  // An author is no organiser: the pages say so.
  const authorContext = await browser.newContext({ ...desktop, locale: 'ru-RU' });
  const authorPage = await newPage(authorContext, 'author');
  await authorPage.goto(`${origin}/app/games`);
  await authorPage.getByLabel('Электронная почта').fill(author.email);
  await authorPage.getByLabel('Пароль').fill(author.password);
  await authorPage.getByRole('button', { name: 'Войти' }).click();
  await authorPage.getByText('Эти страницы открыты организаторам и администраторам.').waitFor();
  await authorContext.close();

  // The organiser, on a desktop.
  const orgContext = await browser.newContext({ ...desktop, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const org = await newPage(orgContext, 'organiser');
  const front = await org.goto(`${origin}/`);
  assert.equal(new URL(org.url()).pathname, '/app/');
  assert.match(front.headers()['content-security-policy'], /^default-src 'self'/);
  await org.getByRole('heading', { name: 'Вход' }).waitFor();
  await review(org, 'organiser-login');

  await org.getByLabel('Электронная почта').fill(organiser.email);
  await org.getByLabel('Пароль').fill('wrong password');
  await org.getByRole('button', { name: 'Войти' }).click();
  await org.getByRole('alert').waitFor();
  await org.getByLabel('Пароль').fill(organiser.password);
  await org.getByRole('button', { name: 'Войти' }).click();
  await org.getByRole('heading', { name: 'Игры' }).waitFor();
  await org.getByText('Игр пока нет.').waitFor();
  await review(org, 'games-empty');

  await org.getByRole('link', { name: 'Новая игра' }).click();
  await org.getByLabel('Название').fill('Ночь в браузере');
  await org.getByLabel('Описание').fill('Проверка в Chromium');
  await org.getByLabel('Сценарий').selectOption({ label: 'Тайна Холлоумарка' });
  await review(org, 'game-new');
  await org.getByRole('button', { name: 'Создать игру' }).click();
  await org.getByRole('heading', { name: 'Ночь в браузере' }).waitFor();
  const gameId = Number(new URL(org.url()).pathname.split('/').pop());
  assert.ok(gameId > 0, org.url());

  for (const name of ['Совы', 'Лисы']) {
    await org.getByLabel('Новая команда').fill(name);
    await org.getByRole('button', { name: 'Добавить' }).click();
    await org.getByRole('cell', { name, exact: true }).waitFor();
  }
  // A third team, renamed and deleted again.
  await org.getByLabel('Новая команда').fill('Ошибка');
  await org.getByRole('button', { name: 'Добавить' }).click();
  const extra = org.getByRole('row').filter({ hasText: 'Ошибка' });
  await extra.getByRole('button', { name: 'Переименовать' }).click();
  await org.getByLabel('Название команды').fill('Лишние');
  await org.getByRole('button', { name: 'Сохранить' }).click();
  const renamed = org.getByRole('row').filter({ hasText: 'Лишние' });
  await renamed.waitFor();
  await renamed.getByRole('button', { name: 'Удалить' }).click();
  await renamed.waitFor({ state: 'detached' });
  await review(org, 'game-teams');

  // The cards: one a team, each with a QR code of its page's link.
  await org.getByRole('link', { name: 'Карточки для печати' }).click();
  await org.getByRole('heading', { name: 'Карточки команд' }).waitFor();
  const cards = org.locator('article.team-card');
  assert.equal(await cards.count(), 2);
  const links = {};
  for (const name of ['Совы', 'Лисы']) {
    const card = org.getByRole('article', { name: `Карточка команды ${name}` });
    await card.getByRole('img', { name: `QR-код ссылки команды ${name}` }).waitFor();
    links[name] = await card.getByRole('link').getAttribute('href');
    assert.match(links[name], new RegExp(`^${origin}/app/play#team=\\d+&password=[A-Za-z0-9]{12}$`));
  }
  await review(org, 'cards');
  await org.emulateMedia({ media: 'print' });
  await org.screenshot({ path: join(shots, 'cards-print.png'), fullPage: true });
  await org.emulateMedia({ media: 'screen' });

  await org.getByRole('link', { name: 'К игре' }).click();
  await org.getByRole('button', { name: 'Начать' }).click();
  await org.locator('.status', { hasText: 'Идёт' }).waitFor();

  // The team, on a phone, from its card's link.
  const teamContext = await browser.newContext({ ...phone, locale: 'ru-RU' });
  const team = await newPage(teamContext, 'team');
  const sizes = [];
  team.on('requestfinished', async (r) => sizes.push((await r.sizes()).responseBodySize + (await r.sizes()).responseHeadersSize));
  await team.goto(links['Совы']);
  await team.getByText('Введите первый код.').waitFor();
  await team.waitForLoadState('networkidle');
  const firstLoad = sizes.reduce((a, b) => a + b, 0);
  // The password leaves the address bar at once.
  assert.equal(new URL(team.url()).hash, '');
  await review(team, 'play-empty');

  const code = team.getByLabel('Код');
  const send = team.getByRole('button', { name: 'Отправить' });
  const places = team.locator('details.place');
  const move = async (c, expectPlaces) => {
    await code.fill(c);
    const t0 = Date.now();
    await send.click();
    await places.nth(expectPlaces - 1).waitFor();
    assert.equal(await places.count(), expectPlaces);
    return Date.now() - t0;
  };

  // A right code: its place with its picture, clue and the door the lantern opens.
  await move('10', 1);
  const top = places.first();
  await top.getByText('Площадь').waitFor();
  await top.getByText('Фонарь у памятника. Спуститесь в подвал или поищите кафе.').waitFor();
  const picture = top.getByRole('img', { name: 'Площадь' });
  await picture.waitFor();
  assert.ok(await picture.evaluate((img) => img.complete && img.naturalWidth > 0), 'the place picture loads');
  assert.ok(
    await top.getByRole('img', { name: 'Карта города' }).evaluate((img) => img.complete && img.naturalWidth > 0),
    'the clue picture loads',
  );
  await top.getByRole('button', { name: /Подвал/ }).waitFor();
  assert.equal(await top.getByRole('button', { name: /Чердак/ }).count(), 0, 'no ladder yet');
  assert.equal(await code.inputValue(), '', 'the field is cleared after a move');

  // Behind the door it has the key for: the door fills the code in.
  await top.getByRole('button', { name: /Подвал/ }).click();
  assert.equal(await code.inputValue(), '30');
  await send.click();
  await places.nth(1).waitFor();
  await places.first().getByText(/В темноте — дневник и лестница наверх/).waitFor();
  await places.first().getByRole('img', { name: 'Дневник' }).waitFor();
  assert.equal(await places.nth(1).getAttribute('open'), null, 'earlier places are folded');

  // A wrong code is no error: its place appears in the story.
  await move('99', 3);
  await places.first().getByText('Не найдено').waitFor();
  assert.equal(await team.getByRole('alert').count(), 0);
  await review(team, 'play-story');

  // Kept across a reload.
  await team.reload();
  await places.nth(2).waitFor();

  // No connection: the line, the code kept, a retry that makes the move.
  await teamContext.setOffline(true);
  expectConsole(/ERR_INTERNET_DISCONNECTED/);
  await code.fill('50');
  await send.click();
  await team.getByText('Нет связи').waitFor();
  assert.equal(await code.inputValue(), '50');
  await review(team, 'play-offline');
  await teamContext.setOffline(false);
  await team.getByRole('button', { name: 'Повторить' }).click();
  await places.nth(3).waitFor();
  expectConsole(null);
  await places.first().getByText('Парк').waitFor();
  assert.equal(await team.getByText('Нет связи').count(), 0);

  // A move's round trip as the page itself measures it (User Timing: from the
  // button to the new place in the page), against the same REST calls made
  // bare from the page and from here, alternating on one team so that all see
  // stories of one length. The
  // form is submitted from inside the page: Playwright's polling during a
  // click holds the page's thread and would be measured too.
  const [teamKey, teamPassword] = [...new URLSearchParams(new URL(links['Совы']).hash.slice(1)).values()];
  const inBrowser = { calls: [], shown: [], bare: [] };
  const bare = { move: [], moveAndStory: [] };
  let count = await places.count();
  for (let i = 0; i < 15; i++) {
    await code.fill('20');
    const [calls, shown] = await team.evaluate(
      () =>
        new Promise((resolve) => {
          new PerformanceObserver((list, observer) => {
            if (list.getEntriesByName('hm-move').length === 0) return;
            observer.disconnect();
            resolve(['hm-move-calls', 'hm-move'].map((n) => performance.getEntriesByName(n).pop().duration));
          }).observe({ entryTypes: ['measure'] });
          document.querySelector('form.code-form').requestSubmit();
        }),
    );
    inBrowser.calls.push(calls);
    inBrowser.shown.push(shown);
    // The same two calls from the same page without the page's code: what the
    // browser's own networking costs.
    inBrowser.bare.push(
      await team.evaluate(async ([key, password]) => {
        const t0 = performance.now();
        const moved = await fetch(`/api/teams/${key}/actions`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ password, code: '20' }),
        });
        await moved.json();
        const story = await fetch(`/api/teams/${key}/story?password=${encodeURIComponent(password)}`);
        await story.json();
        return performance.now() - t0;
      }, [teamKey, teamPassword]),
    );
    let t0 = performance.now();
    await cast.call('POST', `/api/teams/${teamKey}/actions`, { password: teamPassword, code: '20' });
    bare.move.push(performance.now() - t0);
    t0 = performance.now();
    await cast.call('POST', `/api/teams/${teamKey}/actions`, { password: teamPassword, code: '20' });
    await cast.call('GET', `/api/teams/${teamKey}/story?password=${encodeURIComponent(teamPassword)}`);
    bare.moveAndStory.push(performance.now() - t0);
    count += 4;
  }
  await places.nth(count - 4).waitFor();

  // The way out, and back in through the form.
  await team.getByRole('button', { name: 'Выйти' }).click();
  await team.getByRole('heading', { name: 'Вход для команды' }).waitFor();
  await team.getByLabel('Ключ команды').fill(teamKey);
  await team.getByLabel('Пароль').fill('wrong');
  await team.getByRole('button', { name: 'Войти' }).click();
  await team.getByText('Команда не найдена').waitFor();
  await review(team, 'play-login');
  await team.getByLabel('Пароль').fill(teamPassword);
  await team.getByRole('button', { name: 'Войти' }).click();
  await places.nth(count - 1).waitFor();

  // The organiser sees the moves and hands out a clue the team reached.
  await org.reload();
  const owls = org.getByRole('row').filter({ hasText: 'Совы' });
  await owls.getByRole('cell', { name: String(count), exact: true }).waitFor();
  await org.getByRole('tab', { name: 'Улики' }).click();
  const waiting = org.locator('.clue-team').filter({ hasText: 'Совы' });
  await waiting.getByText('Карта города').waitFor();
  await waiting.getByText('Дневник').waitFor();
  await review(org, 'game-clues');
  await waiting.locator('li', { hasText: 'Карта города' }).getByRole('button', { name: 'Выдать' }).click();
  await waiting.getByText('Карта города').waitFor({ state: 'detached' });
  await waiting.getByText('Дневник').waitFor();

  await org.getByRole('tab', { name: 'Настройки' }).click();
  await org.getByLabel('Название').fill('Ночь в браузере, часть вторая');
  await org.getByRole('button', { name: 'Сохранить' }).click();
  await org.getByRole('heading', { name: 'Ночь в браузере, часть вторая' }).waitFor();
  await review(org, 'game-settings');

  // The game's organisers: the owner, marked and kept; an account without the
  // role is refused and its e-mail kept; a colleague is let in and, once asked, out again.
  await org.getByRole('tab', { name: 'Организаторы' }).click();
  const crew = org.getByRole('row');
  const owner = crew.filter({ hasText: organiser.email });
  await owner.getByText('владелец').waitFor();
  assert.equal(await owner.getByRole('button', { name: 'Убрать' }).count(), 0, 'the owner stays');
  const staffEmail = org.getByLabel('Почта организатора');
  await staffEmail.fill(author.email);
  await org.getByRole('button', { name: 'Добавить' }).click();
  await org.getByRole('alert').getByText('У пользователя нет роли организатора').waitFor();
  assert.equal(await staffEmail.inputValue(), author.email);
  await staffEmail.fill(colleague.email);
  await org.getByRole('button', { name: 'Добавить' }).click();
  const added = crew.filter({ hasText: colleague.email });
  await added.waitFor();
  assert.equal(await org.getByRole('alert').count(), 0);
  assert.equal(await staffEmail.inputValue(), '');
  await review(org, 'game-staff');
  let asked = '';
  answerDialogs((d) => {
    asked = d.message();
    return d.accept();
  });
  await added.getByRole('button', { name: 'Убрать' }).click();
  await added.waitFor({ state: 'detached' });
  answerDialogs(null);
  assert.ok(asked.includes(colleague.email), asked);
  await owner.waitFor();

  // The rules: refused as the server says, then kept.
  await org.getByRole('tab', { name: 'Правила' }).click();
  await org.getByLabel('Неверных кодов').fill('3');
  await org.getByRole('button', { name: 'Сохранить правила' }).click();
  await org.getByText('Неверные правила игры').waitFor();
  await org.getByLabel('За сколько секунд').fill('60');
  await org.getByLabel('Блокировка, секунд').fill('30');
  await org.getByLabel('Принимать коды, только пока игра идёт').check();
  await org.getByRole('button', { name: 'Сохранить правила' }).click();
  await org.getByText('Правила сохранены.').waitFor();
  await review(org, 'game-rules');
  await org.reload();
  await org.getByRole('tab', { name: 'Правила' }).click();
  assert.equal(await org.getByLabel('Неверных кодов').inputValue(), '3');
  assert.equal(await org.getByLabel('Блокировка, секунд').inputValue(), '30');
  assert.ok(await org.getByLabel('Принимать коды, только пока игра идёт').isChecked());

  // Wrong codes until the lockout, whose text counts down and keeps the code.
  const alert = team.getByRole('alert');
  for (let i = 1; (await alert.count()) === 0; i++) {
    assert.ok(i <= 4, 'no lockout after 4 wrong codes');
    const n = await places.count();
    await code.fill(`x${i}`);
    await send.click();
    await team.waitForFunction(
      (n) => document.querySelectorAll('details.place').length > n || document.querySelector('[role=alert]'),
      n,
    );
  }
  const lockout = /^Слишком много неверных кодов\. Следующий код — через (\d+) с\.$/;
  const left = Number(lockout.exec(await alert.innerText())?.[1]);
  assert.ok(left > 0 && left <= 30, await alert.innerText());
  assert.match(await code.inputValue(), /^x\d$/);
  await team.waitForFunction(
    ([re, n]) => Number(new RegExp(re).exec(document.querySelector('[role=alert]')?.textContent ?? '')?.[1]) < n,
    [lockout.source, left],
  );
  await review(team, 'play-lockout');

  // The board shows the standing and the lockout, which the organiser ends there.
  await org.getByRole('tab', { name: 'Табло' }).click();
  const unlock = org.getByRole('button', { name: 'Снять блокировку с команды Совы' });
  await unlock.waitFor();
  // Rank, team, distinct places (10, 30, 50, 20), then the misses.
  assert.match(await org.getByRole('row').nth(1).innerText(), /^1\tСовы\t4\t[3-4]\t/);
  await review(org, 'game-board');
  await unlock.click();
  await unlock.waitFor({ state: 'detached' });
  await code.fill('50');
  await send.click();
  await places.first().getByText('Парк').waitFor();
  assert.equal(await alert.count(), 0);

  // The log: the wrong code 99 struck with a reason leaves the story, and comes back.
  await org.getByRole('tab', { name: 'Ходы' }).click();
  const wrong = org.getByRole('row').filter({ hasText: 'Совы' }).filter({ has: org.getByRole('cell', { name: '99', exact: true }) });
  await wrong.getByRole('button', { name: 'Отменить' }).click();
  await wrong.getByText('отменён: Ошибка ввода').waitFor();
  await review(org, 'game-log');
  const before = await places.count();
  await team.reload();
  await team.getByText('Введите первый код.').waitFor({ state: 'detached' });
  await places.nth(before - 2).waitFor();
  assert.equal(await places.count(), before - 1, 'a struck move leaves the story');
  assert.equal(await places.filter({ hasText: 'Не найдено 99' }).count(), 0);
  await wrong.getByRole('button', { name: 'Вернуть' }).click();
  await wrong.getByRole('button', { name: 'Отменить' }).waitFor();

  // A message to the team and one to all: the team's page shows both, newest on top.
  await org.getByRole('tab', { name: 'Сообщения' }).click();
  for (const [to, text] of [
    ['Совы', 'Улица Садовая перекрыта, идите дворами.'],
    ['Всем командам', 'Финал в парке в 22:00.'],
  ]) {
    await org.getByLabel('Кому').selectOption({ label: to });
    await org.getByLabel('Текст').fill(text);
    await org.getByRole('button', { name: 'Отправить' }).click();
    await org.getByRole('listitem').filter({ hasText: text }).waitFor();
  }
  await review(org, 'game-messages');
  // The page asks again as soon as it is seen again.
  await team.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  const shown = team.getByRole('region', { name: 'Сообщения организаторов' }).getByRole('listitem');
  await shown.nth(1).waitFor();
  assert.match(await shown.nth(0).innerText(), /Финал в парке в 22:00\./);
  assert.match(await shown.nth(1).innerText(), /Улица Садовая перекрыта/);
  await review(team, 'play-messages');

  // Finishing and resetting ask first; the reset ends the lockout, and the
  // rules take no moves in a game that does not run.
  await org.getByRole('button', { name: 'Завершить' }).click();
  await org.locator('.status', { hasText: 'Окончена' }).waitFor();
  await team.reload();
  await team.getByText('Игра окончена').waitFor();
  await org.getByRole('button', { name: 'Сбросить' }).click();
  await org.locator('.status', { hasText: 'Не начата' }).waitFor();
  await code.fill('50');
  await send.click();
  await alert.getByText('Игра не идёт').waitFor();
  assert.equal(await code.inputValue(), '50');

  await org.getByRole('link', { name: 'Игры' }).first().click();
  await org.getByRole('link', { name: 'Ночь в браузере, часть вторая' }).waitFor();
  await review(org, 'games');

  // An expired access token is refreshed once and the call goes through.
  await org.evaluate(() => {
    const t = JSON.parse(localStorage.getItem('hm.tokens'));
    localStorage.setItem('hm.tokens', JSON.stringify({ ...t, accessToken: 'expired.token.here' }));
  });
  expectConsole(/status of 401/); // the refused token
  await org.reload();
  await org.getByRole('link', { name: 'Ночь в браузере, часть вторая' }).waitFor();
  expectConsole(null);
  const renewed = await org.evaluate(() => JSON.parse(localStorage.getItem('hm.tokens')).accessToken);
  assert.notEqual(renewed, 'expired.token.here');

  // ---- what the run shows ----

  const files = await clientFilesSize();
  const report = [
    `team page, first load: ${(firstLoad / 1024).toFixed(1)} KiB transferred in all (client files ${(files / 1024).toFixed(1)} KiB gzip; goal 150 KB)`,
    `a move, median of ${inBrowser.shown.length} (the page's own User Timing; one run on a shared machine):` +
      ` in the browser the move and the story read ${median(inBrowser.calls).toFixed(1)} ms, the new place in the page ${median(inBrowser.shown).toFixed(1)} ms;` +
      ` the same two calls bare from the page ${median(inBrowser.bare).toFixed(1)} ms` +
      ` (ratio ${(median(inBrowser.shown) / median(inBrowser.bare)).toFixed(2)});` +
      ` bare REST from node: the move ${median(bare.move).toFixed(1)} ms, the move and the story read ${median(bare.moveAndStory).toFixed(1)} ms` +
      ` (ratio ${(median(inBrowser.shown) / median(bare.moveAndStory)).toFixed(2)})`,
  ];
  writeFileSync(join(shots, 'report.txt'), report.join('\n') + '\n');
  for (const line of report) console.log(line);
  assert.ok(firstLoad <= 150 * 1000, `first load of ${firstLoad} bytes over 150 KB`);
}

// The gzip bodies of index.html and what it names, as the server sends them.
async function clientFilesSize() {
  const get = async (path) => Buffer.from(await (await fetch(origin + path, { headers: { 'accept-encoding': 'gzip' } })).arrayBuffer());
  const html = (await get('/app/play')).toString();
  let total = 0;
  for (const path of ['/app/play', ...[...html.matchAll(/(?:src|href)="(\/app\/[^"]+)"/g)].map((m) => m[1])]) {
    const res = await fetch(origin + path, { headers: { 'accept-encoding': 'gzip' } });
    total += Number(res.headers.get('content-length') ?? (await res.arrayBuffer()).byteLength);
  }
  return total;
}

await runBrowserTest(main);
