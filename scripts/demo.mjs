// A game ready to play on the dev stack that `./dev run` serves: an author and
// an organiser signed up through the API (passwords read from the dev mail
// inbox, roles granted with hm_admin), a published scenario with places,
// doors, keys, hidden places and clues with pictures, a running game and two
// teams. Prints what a team needs to play. Run by `./dev demo`.
import { execFileSync } from 'node:child_process';
import { deflateSync } from 'node:zlib';

const api = process.env.HM_DEMO_API ?? 'http://localhost:8090';
const mailApi = process.env.HM_MAIL_API;
const admin = process.env.HM_ADMIN;
if (!mailApi || !admin) throw new Error('run me through ./dev demo');

async function call(method, path, body, token) {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(api + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${method} ${path}: HTTP ${res.status}: ${text}`);
  const json = JSON.parse(text);
  if (json.error) throw new Error(`${method} ${path}: ${json.error}`);
  return json;
}

// The password that sign-up mailed to `email`.
async function mailedPassword(email) {
  const lead = 'Вот твой пароль для входа в систему: ';
  for (let i = 0; i < 50; i++) {
    const mails = await (await fetch(`${mailApi}/api/email`)).json();
    const mail = mails.reverse().find((m) => m.to?.some((t) => t.address === email) && m.text?.includes(lead));
    if (mail) return mail.text.slice(mail.text.indexOf(lead) + lead.length).trim().split(/\s/)[0];
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`no password mail for ${email} at ${mailApi}`);
}

// Signs up, grants the role, logs in (after the grant: a token carries the roles of its time).
async function account(name, role, stamp) {
  const email = `${name}-${stamp}@example.org`;
  await call('POST', '/api/auth/signup', { username: `${name}-${stamp}`, email, acceptTerms: true, acceptPrivacy: true });
  const password = await mailedPassword(email);
  execFileSync(admin, ['grant', email, role], { stdio: ['ignore', 'ignore', 'inherit'] });
  const { accessToken } = await call('POST', '/api/auth/login', { email, password });
  return { email, password, token: accessToken };
}

// A w×h PNG in one colour with a lighter frame: enough to tell the pictures apart.
function png([r, g, b], w = 96, h = 64) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'ascii');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  const rows = Buffer.alloc(h * (1 + 3 * w));
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const frame = x < 4 || y < 4 || x >= w - 4 || y >= h - 4;
      const at = y * (1 + 3 * w) + 1 + 3 * x;
      rows[at] = frame ? 255 : r;
      rows[at + 1] = frame ? 255 : g;
      rows[at + 2] = frame ? 255 : b;
    }
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

async function upload(token, filename, colour) {
  const { filename: stored } = await call('POST', '/api/files/upload', { filename, data: png(colour).toString('base64') }, token);
  return stored;
}

const stamp = Date.now().toString(36);
const author = await account('author', 'author', stamp);
const organiser = await account('organiser', 'organizer', stamp);

const pictures = {};
for (const [name, colour] of Object.entries({
  square: [70, 110, 160], map: [200, 170, 90], cafe: [150, 90, 60], receipt: [230, 230, 210],
  cellar: [60, 60, 70], diary: [120, 40, 40], attic: [140, 120, 100], park: [60, 140, 70],
})) {
  pictures[name] = await upload(author.token, `${name}.png`, colour);
}

const key = (name) => ({ name });
const door = (code, name, keys = []) => ({ code, name, keys: keys.map(key) });
const clue = (name, image) => ({ name, image });
// The ten opens the cellar with its lantern; the cellar's ladder opens the attic.
const places = [
  { code: '10', name: 'Площадь', text: 'Фонарь у памятника. Спуститесь в подвал ([30]) или поищите кафе.', image: pictures.square,
    hidden: false, applications: [clue('Карта города', pictures.map)], keys: [key('Фонарь')],
    doors: [door('30', 'Подвал', ['Фонарь']), door('40', 'Чердак', ['Лестница'])] },
  { code: '20', name: 'Кафе', text: 'Бариста помнит чек на столике у окна.', image: pictures.cafe, hidden: false,
    applications: [clue('Карта города', pictures.map), clue('Чек', pictures.receipt)], keys: [], doors: [] },
  { code: '30', name: 'Подвал', text: 'В темноте — дневник и лестница наверх ([40]).', image: pictures.cellar, hidden: true,
    applications: [clue('Дневник', pictures.diary)], keys: [key('Лестница')], doors: [] },
  { code: '40', name: 'Чердак', text: 'Отсюда виден парк. Финал близко.', image: pictures.attic, hidden: true,
    applications: [], keys: [], doors: [door('50', 'Парк')] },
  { code: '50', name: 'Парк', text: 'Вы нашли всё. Конец истории.', image: pictures.park, hidden: false,
    applications: [], keys: [], doors: [] },
];

const { id: scenarioId } = await call('POST', '/api/scenario', { name: 'Тайна Холлоумарка', description: 'Пять мест, два ключа, два тайника' }, author.token);
// A new place goes first: add them from the last.
for (const place of [...places].reverse()) {
  await call('POST', `/api/scenarios/${scenarioId}/places`, { place }, author.token);
}
await call('PUT', `/api/scenarios/${scenarioId}/public`, {}, author.token);

const startAt = new Date(Date.now() + 60_000).toISOString().replace(/\.\d+Z$/, 'Z');
const { id: gameId } = await call('POST', '/api/games', { name: 'Ночь в Холлоумарке', description: 'Демо', startAt, scenarioId }, organiser.token);
const teams = [];
for (const name of ['Совы', 'Лисы']) {
  const { id, password } = await call('POST', '/api/teams', { gameId, name }, organiser.token);
  teams.push({ name, id, password });
}
await call('PUT', `/api/games/${gameId}/start`, {}, organiser.token);

const [t] = teams;
const q = (s) => `'${s}'`;
console.log(`
The game "Ночь в Холлоумарке" (id ${gameId}) is running, on the scenario "Тайна Холлоумарка" (id ${scenarioId}).

Teams (key, password):
${teams.map((x) => `  ${x.name}\t${x.id}\t${x.password}`).join('\n')}

Codes: 10 Площадь (hands out the lantern), 20 Кафе, 30 Подвал (hidden; the lantern opens it, gives the ladder),
40 Чердак (hidden; the ladder opens it), 50 Парк. Try 10, then 30, 40, 50; a wrong code is a move too.

A move and the story over REST:
  curl -X POST ${api}/api/teams/${t.id}/actions -d ${q(JSON.stringify({ password: t.password, code: '10' }))}
  curl ${q(`${api}/api/teams/${t.id}/story?password=${encodeURIComponent(t.password)}`)}
The same over gRPC:
  build/dev/tools/grpc_call/hm_grpc_call AddTeamAction ${q(JSON.stringify({ id: String(t.id), password: t.password, code: '10' }))}
  build/dev/tools/grpc_call/hm_grpc_call GetTeamStory ${q(JSON.stringify({ id: String(t.id), password: t.password }))}

The organiser's view (clues reached, to hand out) and the accounts (log in at ${api}/api/auth/login):
  curl -H ${q(`Authorization: Bearer ${organiser.token}`)} ${api}/api/games/${gameId}
  organiser ${organiser.email} ${organiser.password}
  author    ${author.email} ${author.password}
`);
