// The API's messages as their JSON arrives (int64 keys are texts).

export interface Application {
  name: string;
  image: string;
}
export interface Door {
  code: string;
  name: string;
}
export interface Place {
  code: string;
  name: string;
  text: string;
  image: string;
  applications?: Application[];
  doors?: Door[];
}
// The name the server gives the place of a code that leads nowhere.
export const notFoundName = 'Не найдено';

export interface Story {
  places: Place[];
}
export interface User {
  id: number;
  username: string;
  email: string;
  roles: string[];
  isActive?: boolean;
  createdAt?: string;
}
export interface Scenario {
  id: number;
  name: string;
  description?: string;
  image?: string;
  status: string;
  author: User | null;
}
export interface Team {
  id: number;
  name: string;
  status: string;
  password: string;
  actionsCount: number;
  applications: Application[];
}
export type GameStatus = 'draft' | 'run' | 'pause' | 'finish';
export interface Game {
  id: number;
  name: string;
  description: string;
  startAt: string;
  status: GameStatus;
  scenario: Scenario | null;
  teams: Team[];
  startedAt?: string;
  endedAt?: string;
}
// One who runs a game: its owner, or an organiser the owner let in.
export interface GameStaffMember {
  userId: number;
  username: string;
  email: string;
  owner: boolean;
}
export interface TeamStanding {
  id: number;
  name: string;
  moves: number;
  misses: number;
  places: number;
  lastCode: string;
  lastPlaceName: string;
  lastMoveAt: string | null;
  lastNewPlaceAt: string | null;
  pendingApplications: number;
  lockedUntil: string | null;
  rank: number;
}
export interface GameAction {
  id: string;
  teamId: number;
  teamName: string;
  code: string;
  placeCode: string;
  placeName: string;
  missed: boolean;
  createdAt: string;
  voidedAt: string | null;
  voidReason: string;
}
export interface GameMessage {
  id: string;
  teamId: number;
  text: string;
  createdAt: string;
}
export interface GameRules {
  movesOnlyWhileRunning: boolean;
  endsAt: string | null;
  maxMisses: number;
  missWindowSeconds: number;
  lockoutSeconds: number;
}
