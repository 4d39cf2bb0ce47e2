// The web client: the team's page and the pages behind a login, by path under
// /app/. The accounts' and authors' pages load as modules of their own.
import { render } from 'preact';
import { useEffect } from 'preact/hooks';
import { CardsPage } from './cards';
import { GamePage } from './game';
import { lazy } from './lazy';
import { GamesPage, NewGamePage, Organizer, homeOf } from './org';
import { PlayPage } from './play';
import { Link, navigate, usePath } from './router';
import './style.css';
import './authoring.css';

const accounts = () => import('./accounts');
const authoring = () => import('./authoring');
const SignupPage = lazy(accounts, 'SignupPage');
const ResetPage = lazy(accounts, 'ResetPage');
const ProfilePage = lazy(accounts, 'ProfilePage');
const UsersPage = lazy(accounts, 'UsersPage');
const UserPage = lazy<{ id: number }>(accounts, 'UserPage');
const MyScenariosPage = lazy(authoring, 'MyScenariosPage');
const CatalogPage = lazy<{ permissions: string[] }>(authoring, 'CatalogPage');
const ScenarioPage = lazy<{ id: number; permissions: string[] }>(authoring, 'ScenarioPage');

function Home({ permissions }: { permissions: string[] }) {
  useEffect(() => navigate(homeOf(permissions), true), []);
  return null;
}

function App() {
  const path = usePath().replace(/\/+$/, '');
  if (path === '/app/play') return <PlayPage />;
  if (path === '/app/signup') return <SignupPage />;
  if (path === '/app/reset') return <ResetPage />;
  if (path === '/app') {
    return (
      <Organizer title="Hollowmark" need={null}>
        {(p) => <Home permissions={p} />}
      </Organizer>
    );
  }
  if (path === '/app/games') {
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
  if (path === '/app/profile') {
    return (
      <Organizer title="Профиль" need={null}>
        <ProfilePage />
      </Organizer>
    );
  }
  if (path === '/app/users') {
    return (
      <Organizer title="Пользователи" need="users_page">
        <UsersPage />
      </Organizer>
    );
  }
  const user = /^\/app\/users\/(\d+)$/.exec(path);
  if (user) {
    return (
      <Organizer title="Пользователь" need="users_page">
        <UserPage id={Number(user[1])} />
      </Organizer>
    );
  }
  if (path === '/app/scenarios') {
    return (
      <Organizer title="Мои сценарии" need="scenario_editor_page">
        <MyScenariosPage />
      </Organizer>
    );
  }
  if (path === '/app/catalog') {
    return (
      <Organizer title="Каталог" need={null}>
        {(p) => <CatalogPage permissions={p} />}
      </Organizer>
    );
  }
  const scenario = /^\/app\/scenarios\/(\d+)$/.exec(path);
  if (scenario) {
    return (
      <Organizer title="Сценарий" need="scenario_editor_page">
        {(p) => <ScenarioPage id={Number(scenario[1])} permissions={p} />}
      </Organizer>
    );
  }
  return (
    <main class="narrow">
      <h1>Страница не найдена</h1>
      <p>
        <Link href="/app/play">Страница команды</Link> · <Link href="/app/">Войти</Link>
      </p>
    </main>
  );
}

render(<App />, document.getElementById('app')!);
