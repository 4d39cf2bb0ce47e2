// Calls of game day that the server may not answer yet: the board, the move
// log with strikes, messages to teams (`board`); rules and lockouts (`rules`).
export const board = false;
export const rules = true;
