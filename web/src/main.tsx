// The web client: the team's page and the organiser's pages, by path under /app/.
import { render } from 'preact';
import { CardsPage } from './cards';
import { GamePage } from './game';
import { GamesPage, NewGamePage, Organizer } from './org';
import { PlayPage } from './play';
import { Link, usePath } from './router';
import './style.css';

function App() {
  const path = usePath().replace(/\/+$/, '');
  if (path === '/app/play') return <PlayPage />;
  if (path === '/app' || path === '/app/games') {
    return (
      <Organizer title="Игры">
        <GamesPage />
      </Organizer>
    );
  }
  if (path === '/app/games/new') {
    return (
      <Organizer title="Новая игра">
        <NewGamePage />
      </Organizer>
    );
  }
  const game = /^\/app\/games\/(\d+)(\/cards)?$/.exec(path);
  if (game) {
    const id = Number(game[1]);
    return (
      <Organizer title={game[2] ? 'Карточки команд' : 'Игра'}>
        {game[2] ? <CardsPage id={id} /> : <GamePage id={id} />}
      </Organizer>
    );
  }
  return (
    <main class="narrow">
      <h1>Страница не найдена</h1>
      <p>
        <Link href="/app/play">Страница команды</Link> · <Link href="/app/games">Игры</Link>
      </p>
    </main>
  );
}

render(<App />, document.getElementById('app')!);
