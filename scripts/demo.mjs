// A game ready to play on the dev stack that `./dev run` serves: an author and
// an organiser signed up through the API, a published scenario with places,
// doors, keys, hidden places and clues with pictures, a running game and two
// teams. Prints the team pages' links and what else a team needs to play.
// Run by `./dev demo`.
import { newCast } from './demo_game.mjs';

const api = process.env.HM_DEMO_API ?? 'http://localhost:8090';
const mailApi = process.env.HM_MAIL_API;
const admin = process.env.HM_ADMIN;
if (!mailApi || !admin) throw new Error('run me through ./dev demo');
const { call, account, publishScenario } = newCast({ api, mailApi, admin });

const stamp = Date.now().toString(36);
const author = await account('author', 'author', stamp);
const organiser = await account('organiser', 'organizer', stamp);
const scenarioId = await publishScenario(author);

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
const playLink = (x) => `${api}/app/play#${new URLSearchParams({ team: String(x.id), password: x.password })}`;
console.log(`
The game "Ночь в Холлоумарке" (id ${gameId}) is running, on the scenario "Тайна Холлоумарка" (id ${scenarioId}).

Teams (key, password) and their pages (open one on a phone, or in a private window):
${teams.map((x) => `  ${x.name}\t${x.id}\t${x.password}\t${playLink(x)}`).join('\n')}

The organiser's page: ${api}/app/games/${gameId} (cards to print: ${api}/app/games/${gameId}/cards)
  organiser ${organiser.email} ${organiser.password}
  author    ${author.email} ${author.password}

Codes: 10 Площадь (hands out the lantern), 20 Кафе, 30 Подвал (hidden; the lantern opens it, gives the ladder),
40 Чердак (hidden; the ladder opens it), 50 Парк. Try 10, then 30, 40, 50; a wrong code is a move too.

A move and the story over REST:
  curl -X POST ${api}/api/teams/${t.id}/actions -d ${q(JSON.stringify({ password: t.password, code: '10' }))}
  curl ${q(`${api}/api/teams/${t.id}/story?password=${encodeURIComponent(t.password)}`)}
The same over gRPC:
  build/dev/tools/grpc_call/hm_grpc_call AddTeamAction ${q(JSON.stringify({ id: String(t.id), password: t.password, code: '10' }))}
  build/dev/tools/grpc_call/hm_grpc_call GetTeamStory ${q(JSON.stringify({ id: String(t.id), password: t.password }))}

The organiser's view over REST (clues reached, to hand out; log in at ${api}/api/auth/login):
  curl -H ${q(`Authorization: Bearer ${organiser.token}`)} ${api}/api/games/${gameId}
`);
