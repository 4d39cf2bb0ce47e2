#include "internal/repos/teams_repo/teams_repo.h"

#include <cassert>

#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"

namespace hollowmark::teams_repo {
namespace {

namespace pg = platform::pg;
using platform::Context;
using platform::Fail;
using platform::Result;

// Columns of the team reads; the list by game leaves out the last, RETURNING
// id has the first.
enum TeamColumn { kID, kName, kStatus, kPassword, kGameID };
// The list by game reads the lockout in force in place of the game key.
constexpr int kListLockedUntil = kGameID;

// Reads only the four columns that the team reads share. The game id is left for the caller to
// fill in, because the list by game does not select it.
repos::Team Scan(const pg::Rows& rows, int r) {
  repos::Team t;
  t.ID = rows.GetInt(r, kID);
  t.Name = rows.GetText(r, kName);
  t.Status = rows.GetText(r, kStatus);
  t.Password = rows.GetText(r, kPassword);
  return t;
}

// The team's columns as above, then the game's as the games store reads them,
// then the scenario's version: the columns a move reads before it locks.
// With the lock follow the game's rules, the team's lockout and the clock.
enum PlayColumn {
  kGame = kGameID + 1,
  kGameName,
  kGameDescription,
  kGameStartAt,
  kGameStatus,
  kGameScenarioID,
  kGameStartedAt,
  kGameEndedAt,
  kScenarioVersion,
  kMovesOnlyWhileRunning,
  kEndsAt,
  kMaxMisses,
  kMissWindowSeconds,
  kLockoutSeconds,
  kLockedUntil,
  kMissesCountedFrom,
  kNow
};

// Turns NULL into an empty optional and passes on a time that cannot be read as an error. It looks
// only at row 0, as the play read is for one team.
Result<std::optional<platform::Time>> OptTime(const pg::Rows& rows, int c) {
  if (rows.IsNull(0, c)) return std::optional<platform::Time>();
  HM_ASSIGN_OR_RETURN(platform::Time t, rows.GetTime(0, c));
  return std::optional<platform::Time>(t);
}

// PostgreSQL counts matched rows, not altered ones, so renaming a team to the name it already has
// still gives 1 and passes.
Result<void> Changed(int64_t n) {
  if (n == 0) return Fail(repos::ErrTeamNotFound);
  return {};
}

// Left joins: the store reports what is missing, the service words it.
const std::string kPlayColumns =
    "teams.id, teams.name, teams.status, teams.password, teams.game_id, games.id, games.name, "
    "games.description, games.start_at, games.status, games.scenario_id, games.started_at, games.ended_at, "
    "scenarios.xmin";
const std::string kPlayJoins =
    " FROM teams LEFT JOIN games ON games.id = teams.game_id "
    "LEFT JOIN scenarios ON scenarios.id = games.scenario_id";
const std::string kTeamPlay = "SELECT " + kPlayColumns + kPlayJoins + " WHERE teams.id = $1";
// Only the team's row is locked; the others are read as the statement found
// them. The clock is read outside the locking CTE: inside, it would be read
// before the wait for the lock.
const std::string kLockTeamPlay =
    "WITH locked AS MATERIALIZED (SELECT " + kPlayColumns +
    ", game_rules.moves_only_while_running, game_rules.ends_at, game_rules.max_misses, "
    "game_rules.miss_window_seconds, game_rules.lockout_seconds, teams.locked_until, teams.misses_counted_from" +
    kPlayJoins + " LEFT JOIN game_rules ON game_rules.game_id = games.id WHERE teams.id = $1 FOR UPDATE OF teams) "
    "SELECT *, clock_timestamp() FROM locked";
// Sets the lockout when the team's misses since the later of $3 and its
// misses_counted_from, the transaction's own included and struck ones not,
// reach $4.
constexpr std::string_view kLockOut =
    "UPDATE teams SET locked_until = $2 WHERE id = $1 AND (SELECT count(*) FROM actions "
    "WHERE team_id = $1 AND missed AND voided_at IS NULL "
    "AND created_at > GREATEST($3, teams.misses_counted_from)) >= $4";

// A missing team is an error, but a missing game or scenario is not: Game or ScenarioVersion is
// then left empty, and the caller has to check.
Result<repos::TeamPlay> ScanPlay(const pg::Rows& rows) {
  if (rows.Count() == 0) return Fail(repos::ErrTeamNotFound);
  repos::TeamPlay play;
  play.Team = Scan(rows, 0);
  play.Team.GameId = rows.GetInt(0, kGameID);
  if (rows.IsNull(0, kGame)) return play;
  repos::Game& g = play.Game.emplace();
  g.ID = rows.GetInt(0, kGame);
  g.Name = rows.GetText(0, kGameName);
  g.Description = rows.GetText(0, kGameDescription);
  HM_ASSIGN_OR_RETURN(g.StartAt, rows.GetTime(0, kGameStartAt));
  g.Status = rows.GetText(0, kGameStatus);
  g.ScenarioId = rows.GetInt(0, kGameScenarioID);
  HM_ASSIGN_OR_RETURN(g.StartedAt, OptTime(rows, kGameStartedAt));
  HM_ASSIGN_OR_RETURN(g.EndedAt, OptTime(rows, kGameEndedAt));
  // xmin is the id of the transaction that wrote this version of the row, so it differs after
  // another transaction updates the scenario. It is NULL when the join found no scenario.
  if (!rows.IsNull(0, kScenarioVersion)) play.ScenarioVersion = std::string(rows.GetText(0, kScenarioVersion));
  return play;
}

Result<repos::TeamPlay> ScanLockedPlay(const pg::Rows& rows) {
  HM_ASSIGN_OR_RETURN(repos::TeamPlay play, ScanPlay(rows));
  HM_ASSIGN_OR_RETURN(play.LockedUntil, OptTime(rows, kLockedUntil));
  HM_ASSIGN_OR_RETURN(play.MissesCountedFrom, OptTime(rows, kMissesCountedFrom));
  HM_ASSIGN_OR_RETURN(play.Now, rows.GetTime(0, kNow));
  if (rows.IsNull(0, kMovesOnlyWhileRunning)) return play;  // no rules stored
  repos::GameRules& r = play.Rules;
  r.MovesOnlyWhileRunning = rows.GetBool(0, kMovesOnlyWhileRunning);
  HM_ASSIGN_OR_RETURN(r.EndsAt, OptTime(rows, kEndsAt));
  r.MaxMisses = static_cast<int32_t>(rows.GetInt(0, kMaxMisses));
  r.MissWindowSeconds = static_cast<int32_t>(rows.GetInt(0, kMissWindowSeconds));
  r.LockoutSeconds = static_cast<int32_t>(rows.GetInt(0, kLockoutSeconds));
  return play;
}

// The statements of one change, queued on its transaction behind the lock.
class lockedRow final : public game_service::lockedTeam {
 public:
  lockedRow(pg::Tx& tx, int64_t id)
      : tx_(&tx), id_(id), play_(tx.Queue(kLockTeamPlay, {pg::Int(id)}).Then(ScanLockedPlay)) {}

  platform::Pending<repos::TeamPlay> Play() override { return play_; }
  platform::Pending<std::vector<std::string>> Moves() override {
    return actions_repo::QueueActionsByTeamID(*tx_, id_);
  }
  void AddAction(std::string_view code, bool missed) override {
    actions_repo::QueueAddAction(*tx_, id_, code, missed);
  }
  void AddApplication(std::string_view name, std::string_view image) override {
    applications_repo::QueueAddApplication(*tx_, id_, name, image);
  }
  platform::Pending<void> DeleteLastAction() override { return actions_repo::QueueDeleteLastAction(*tx_, id_); }
  platform::Pending<void> DeleteApplication(std::string_view name) override {
    return applications_repo::QueueDeleteApplication(*tx_, id_, name);
  }
  void LockOutAfterMisses(platform::Time until, platform::Time countFrom, int32_t maxMisses) override {
    (void)tx_->Queue(kLockOut, {pg::Int(id_), pg::TimeParam(until), pg::TimeParam(countFrom), pg::Int(maxMisses)});
  }
  platform::Pending<std::vector<repos::Action>> AllMoves() override {
    return actions_repo::QueueAllActionsByTeamID(*tx_, id_);
  }
  platform::Pending<void> VoidAction(int64_t actionId, std::string_view reason) override {
    return actions_repo::QueueVoidAction(*tx_, id_, actionId, reason);
  }
  platform::Pending<void> RestoreAction(int64_t actionId) override {
    return actions_repo::QueueRestoreAction(*tx_, id_, actionId);
  }
  void SetMisses(const std::vector<int64_t>& missed) override { actions_repo::QueueSetMissed(*tx_, id_, missed); }
  platform::Pending<std::vector<repos::ApplicationRow>> Applications() override {
    return applications_repo::QueueApplicationsByTeamID(*tx_, id_);
  }
  void DeleteApplications(const std::vector<int64_t>& ids) override {
    applications_repo::QueueDeleteApplications(*tx_, id_, ids);
  }

 private:
  pg::Tx* tx_;
  int64_t id_;
  platform::Pending<repos::TeamPlay> play_;
};

}  // namespace

TeamsRepo NewTeamsRepo(pg::Pool& pool) { return TeamsRepo(pool); }

Result<int64_t> TeamsRepo::AddTeam(Context& ctx, int64_t creatorId, int64_t gameId, std::string_view name,
                                   std::string_view password) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "INSERT INTO teams (name, creator_id, game_id, password) "
                                              "VALUES ($1, $2, $3, $4) RETURNING id",
                                              {pg::Text(name), pg::Int(creatorId), pg::Int(gameId),
                                               pg::Text(password)}));
  return rows.GetInt(0, kID);
}

Result<repos::Team> TeamsRepo::GetTeamByID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, "SELECT id, name, status, password, game_id FROM teams WHERE id = $1",
                                              {pg::Int(id)}));
  if (rows.Count() == 0) return Fail(repos::ErrTeamNotFound);
  repos::Team t = Scan(rows, 0);
  t.GameId = rows.GetInt(0, kGameID);
  return t;
}

Result<repos::TeamPlay> TeamsRepo::GetTeamPlayByID(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, kTeamPlay, {pg::Int(id)}));
  return ScanPlay(rows);
}

Result<std::vector<repos::Team>> TeamsRepo::GetTeamsByGameID(Context& ctx, int64_t gameId) {
  // A lockout is in force until its end, by the clock that set it.
  HM_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                              "SELECT id, name, status, password, "
                                              "CASE WHEN locked_until > clock_timestamp() THEN locked_until END "
                                              "FROM teams WHERE game_id = $1 ORDER BY created_at DESC",
                                              {pg::Int(gameId)}));
  std::vector<repos::Team> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  for (int r = 0; r < rows.Count(); ++r) {
    repos::Team& t = out.emplace_back(Scan(rows, r));
    if (!rows.IsNull(r, kListLockedUntil)) {
      HM_ASSIGN_OR_RETURN(t.LockedUntil, rows.GetTime(r, kListLockedUntil));
    }
  }
  return out;
}

Result<void> TeamsRepo::UpdateTeam(Context& ctx, int64_t teamId, std::string_view name) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx, "UPDATE teams SET name = $1 WHERE id = $2",
                                             {pg::Text(name), pg::Int(teamId)}));
  return Changed(n);
}

// The team's actions and applications go with it through the foreign keys, so one statement is
// enough.
Result<void> TeamsRepo::DeleteTeam(Context& ctx, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx, "DELETE FROM teams WHERE id = $1", {pg::Int(teamId)}));
  return Changed(n);
}

Result<void> TeamsRepo::ClearTeamLockout(Context& ctx, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(int64_t n, pool_->Exec(ctx,
                                             "UPDATE teams SET locked_until = NULL, "
                                             "misses_counted_from = clock_timestamp() WHERE id = $1",
                                             {pg::Int(teamId)}));
  return Changed(n);
}

Result<void> TeamsRepo::ChangeTeamByID(Context& ctx, int64_t teamId, const game_service::teamChange& change) {
  assert(change);
  // A team's writes through one connection keep its moves on few pages.
  HM_ASSIGN_OR_RETURN(pg::Tx tx, pool_->Begin(ctx, static_cast<uint64_t>(teamId)));
  lockedRow team(tx, teamId);
  HM_RETURN_IF_ERROR(change(team));
  // Asked already by any change that read something: then nothing is sent.
  HM_RETURN_IF_ERROR(team.Play().Get(ctx));
  return tx.Commit(ctx);
}

}  // namespace hollowmark::teams_repo
