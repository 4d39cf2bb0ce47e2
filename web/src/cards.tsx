// Printable team cards: name, key, password and a QR code of the team's link.
import { useEffect, useState } from 'preact/hooks';
import { authed } from './api';
import { Failure, useFailure } from './org';
import { Qr } from './qr';
import { Link } from './router';
import type { Game, Team } from './types';

function teamLink(team: Team): string {
  const hash = new URLSearchParams({ team: String(team.id), password: team.password });
  return `${location.origin}/app/play#${hash}`;
}

export function CardsPage({ id }: { id: number }) {
  const [game, setGame] = useState<Game | null>(null);
  const [error, fail] = useFailure();
  useEffect(() => {
    authed<{ game: Game }>('GET', `/api/games/${id}`)
      .then((r) => setGame(r.game))
      .catch(fail);
  }, [id]);
  useEffect(() => {
    if (game) document.title = `Карточки — ${game.name}`;
  }, [game?.name]);
  if (!game) return <Failure text={error} />;
  return (
    <>
      <div class="title-row no-print">
        <h1>Карточки команд</h1>
        <div class="actions">
          <Link href={`/app/games/${id}`} class="button">
            К игре
          </Link>
          <button class="primary" onClick={() => print()}>
            Печать
          </button>
        </div>
      </div>
      {game.teams.length === 0 && <p class="muted">Команд пока нет.</p>}
      <div class="team-cards">
        {game.teams
          .slice()
          .reverse()
          .map((t) => {
            const link = teamLink(t);
            return (
              <article class="team-card" key={t.id} aria-label={`Карточка команды ${t.name}`}>
                <p class="card-game">{game.name}</p>
                <h2>{t.name}</h2>
                <Qr text={link} label={`QR-код ссылки команды ${t.name}`} />
                <dl>
                  <dt>Ключ</dt>
                  <dd class="mono">{t.id}</dd>
                  <dt>Пароль</dt>
                  <dd class="mono">{t.password}</dd>
                </dl>
                <p class="card-link">
                  <a href={link}>{link}</a>
                </p>
              </article>
            );
          })}
      </div>
    </>
  );
}
