// Calls of game day that the server answers: the board, the move log with
// strikes, rules and lockouts, messages to teams.
export const gameDay = false;
