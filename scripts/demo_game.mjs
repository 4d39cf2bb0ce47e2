// A game's cast made through the API, for `./dev demo` and the browser tests:
// accounts signed up (passwords read from the mail server's inbox, roles
// granted with hm_admin) and a published scenario of five places with doors,
// keys, two hidden places and clues with pictures.
import { execFileSync } from 'node:child_process';
import { deflateSync } from 'node:zlib';

// `api`: the server's REST address; `mailApi`: the mail server's web API;
// `admin`: the hm_admin program, run with `adminEnv` (its DATABASE_URL).
export function newCast({ api, mailApi, admin, adminEnv = process.env }) {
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
    execFileSync(admin, ['grant', email, role], { stdio: ['ignore', 'ignore', 'inherit'], env: adminEnv });
    const { accessToken, refreshToken } = await call('POST', '/api/auth/login', { email, password });
    return { email, password, token: accessToken, refreshToken };
  }

  async function upload(token, filename, colour) {
    const { filename: stored } = await call('POST', '/api/files/upload', { filename, data: png(colour).toString('base64') }, token);
    return stored;
  }

  // The scenario "Тайна Холлоумарка", published by `author`; answers its key.
  async function publishScenario(author) {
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
    const { id } = await call('POST', '/api/scenario', { name: 'Тайна Холлоумарка', description: 'Пять мест, два ключа, два тайника' }, author.token);
    // A new place goes first: add them from the last.
    for (const place of [...places].reverse()) {
      await call('POST', `/api/scenarios/${id}/places`, { place }, author.token);
    }
    await call('PUT', `/api/scenarios/${id}/public`, {}, author.token);
    return id;
  }

  return { call, account, mailedPassword, upload, publishScenario };
}

// A w×h PNG in one colour with a lighter frame: enough to tell the pictures apart.
export function png([r, g, b], w = 96, h = 64) {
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
