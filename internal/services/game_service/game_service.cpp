#include "internal/services/game_service/game_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

namespace hollowmark::game_service {
namespace {

using platform::Context;
using platform::Fail;
using platform::Result;
using platform::Pending;

// The scenario service as the game service reads it.
class scenarioServiceOf final : public scenarioService {
 public:
  explicit scenarioServiceOf(scenarios_service::ScenarioService& service) : service_(&service) {}
  Result<scenarios_service::Scenario> GetFullScenarioByID(Context& ctx, int64_t id) override {
    return service_->GetFullScenarioByID(ctx, id);
  }

 private:
  scenarios_service::ScenarioService* service_;
};

std::vector<Team> mapTeams(const std::vector<repos::Team>& teams) {
  std::vector<Team> out;
  out.reserve(teams.size());
  for (const auto& t : teams) out.push_back(Team{t.ID, t.Name, t.Status, t.Password, 0, {}});
  return out;
}

std::vector<Game> mapGames(const std::vector<repos::Game>& games, std::string_view domain) {
  std::vector<Game> out;
  out.reserve(games.size());
  for (const auto& g : games) out.push_back(mapGame(g, domain));
  return out;
}

std::vector<storytelling::Application> mapApplications(const std::vector<repos::Application>& rows) {
  std::vector<storytelling::Application> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.Name, r.Image});
  return out;
}

}  // namespace

bool passwordsEqual(std::string_view given, std::string_view stored) {
  if (given.size() != stored.size()) return false;
  return CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

bool validRules(const repos::GameRules& r) {
  if (r.MaxMisses < 0 || r.MissWindowSeconds < 0 || r.LockoutSeconds < 0) return false;
  if (r.MaxMisses > 0 && (r.MissWindowSeconds == 0 || r.LockoutSeconds == 0)) return false;
  return r.MissWindowSeconds <= kMaxRuleSeconds && r.LockoutSeconds <= kMaxRuleSeconds;
}

std::optional<platform::Error> moveRefusal(const repos::GameRules& rules, std::string_view status,
                                           std::optional<platform::Time> lockedUntil, platform::Time now) {
  if (rules.MovesOnlyWhileRunning && status != "run") return ErrGameNotRunning;
  if (rules.EndsAt && now >= *rules.EndsAt) return ErrGameTimeOver;
  if (rules.MaxMisses > 0 && lockedUntil && *lockedUntil > now) {
    constexpr int64_t kSecond = 1'000'000;
    int64_t left = std::max<int64_t>(1, ((*lockedUntil - now).count() + kSecond - 1) / kSecond);
    return platform::Error::Wrap(
        "Слишком много неверных кодов. Следующий код — через " + std::to_string(left) + " с.", ErrTeamLockedOut);
  }
  return std::nullopt;
}

Game mapGame(const repos::Game& g, std::string_view domain) {
  Game out;
  if (g.Scenario) out.Scenario = scenarios_service::MapScenarioLight(*g.Scenario, domain);
  out.Teams = mapTeams(g.Teams);
  out.ID = g.ID;
  out.Name = g.Name;
  out.Description = g.Description;
  out.StartAt = g.StartAt;
  out.Status = g.Status;
  out.StartedAt = g.StartedAt;
  out.EndedAt = g.EndedAt;
  return out;
}

GameService NewGameService(gamesRepository& gamesRepo, teamsRepository& teamsRepo, scenariosRepository& scenariosRepo,
                           scenarios_service::ScenarioService& scenarioService, std::string domain,
                           const password_generator::IPasswordGenerator& passwordGenerator,
                           const storytelling::IStory& storyteller, actionsRepository& actionsRepo,
                           applicationsRepository& applicationsRepo, const cleaner::ICleaner& cleaner,
                           messagesRepository& messagesRepo, staffRepository& staffRepo, GameAccess access) {
  return GameService(gamesRepo, teamsRepo, scenariosRepo, std::make_unique<scenarioServiceOf>(scenarioService),
                     std::move(domain), passwordGenerator, storyteller, actionsRepo, applicationsRepo, cleaner,
                     messagesRepo, staffRepo, access);
}

Result<int64_t> GameService::AddGame(Context& ctx, int64_t ownerId, std::string_view name,
                                     std::string_view description, platform::Time startAt, int32_t scenarioId) {
  return gamesRepo_->AddGame(ctx, ownerId, name, description, startAt, scenarioId);
}

Result<Game> GameService::GetGame(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(repos::Game game, gamesRepo_->GetGameByID(ctx, id));
  return mapGame(game, domain_);
}

Result<std::vector<Game>> GameService::GetGames(Context& ctx, const Actor& who) {
  const bool all = access_ == GameAccess::kRole || who.Admin;
  HM_ASSIGN_OR_RETURN(auto games, all ? gamesRepo_->GetGames(ctx) : gamesRepo_->GetGamesRunBy(ctx, who.UserID));
  return mapGames(games, domain_);
}

Result<Game> GameService::GetFullGame(Context& ctx, int64_t id) {
  HM_ASSIGN_OR_RETURN(repos::Game game, gamesRepo_->GetGameByID(ctx, id));
  // The store itself: a softly deleted scenario still shows, and its story is
  // not decoded.
  HM_ASSIGN_OR_RETURN(game.Scenario, scenariosRepo_->GetScenarioByID(ctx, game.ScenarioId));
  HM_ASSIGN_OR_RETURN(game.Teams, teamsRepo_->GetTeamsByGameID(ctx, id));
  Game out = mapGame(game, domain_);

  std::vector<int64_t> teamIds;
  teamIds.reserve(game.Teams.size());
  for (const auto& t : game.Teams) teamIds.push_back(t.ID);
  HM_ASSIGN_OR_RETURN(auto counts, actionsRepo_->GetActionsCountByTeamIDs(ctx, teamIds));
  HM_ASSIGN_OR_RETURN(auto need, applicationsRepo_->GetApplicationsByTeamIDsAndState(ctx, teamIds, "need"));
  for (auto& team : out.Teams) {
    if (auto c = counts.find(team.ID); c != counts.end()) team.ActionsCount = c->second;
    if (auto a = need.find(team.ID); a != need.end()) team.Applications = mapApplications(a->second);
  }
  return out;
}

Result<void> GameService::UpdateGame(Context& ctx, int64_t id, std::string_view name, std::string_view description,
                                     platform::Time startAt, int32_t scenarioId) {
  return gamesRepo_->UpdateGame(ctx, id, name, description, startAt, scenarioId);
}

Result<void> GameService::DeleteGame(Context& ctx, int64_t id) { return gamesRepo_->DeleteGameByID(ctx, id); }
Result<void> GameService::StartGame(Context& ctx, int64_t id) { return gamesRepo_->StartGame(ctx, id); }
Result<void> GameService::PauseGame(Context& ctx, int64_t id) { return gamesRepo_->PauseGame(ctx, id); }
Result<void> GameService::PlayGame(Context& ctx, int64_t id) { return gamesRepo_->PlayGame(ctx, id); }
Result<void> GameService::FinishGame(Context& ctx, int64_t id) { return gamesRepo_->FinishGame(ctx, id); }
Result<void> GameService::ResetGame(Context& ctx, int64_t id) { return gamesRepo_->ResetGame(ctx, id); }

Result<repos::GameRules> GameService::GetGameRules(Context& ctx, int64_t id) {
  return gamesRepo_->GetGameRules(ctx, id);
}

Result<void> GameService::UpdateGameRules(Context& ctx, int64_t id, const repos::GameRules& rules) {
  if (!validRules(rules)) return Fail(ErrInvalidGameRules);
  return gamesRepo_->UpdateGameRules(ctx, id, rules);
}

Result<Team> GameService::AddTeam(Context& ctx, int64_t creatorId, int64_t gameId, std::string_view name) {
  HM_ASSIGN_OR_RETURN(std::string password, passwordGenerator_->Generate());
  HM_ASSIGN_OR_RETURN(int64_t id, teamsRepo_->AddTeam(ctx, creatorId, gameId, name, password));
  Team team;
  team.ID = id;
  team.Password = std::move(password);
  return team;
}

Result<void> GameService::UpdateTeam(Context& ctx, int64_t teamId, std::string_view name) {
  return teamsRepo_->UpdateTeam(ctx, teamId, name);
}

Result<void> GameService::DeleteTeam(Context& ctx, int64_t teamId) { return teamsRepo_->DeleteTeam(ctx, teamId); }

Result<void> GameService::ClearTeamLockout(Context& ctx, int64_t teamId) {
  return teamsRepo_->ClearTeamLockout(ctx, teamId);
}

Result<void> GameService::GiveTeamApplications(Context& ctx, int64_t teamId, std::string_view name) {
  return applicationsRepo_->UpdateApplicationStatus(ctx, teamId, name, "done");
}

Result<GameService::teamPlay> GameService::getTeamPlay(Context& ctx, int64_t teamId,
                                                       std::optional<std::string_view> password) {
  HM_ASSIGN_OR_RETURN(repos::TeamPlay found, teamsRepo_->GetTeamPlayByID(ctx, teamId));
  // A wrong password answers as a missing team does.
  if (password && !passwordsEqual(*password, found.Team.Password)) return Fail(repos::ErrTeamNotFound);
  if (!found.Game) return Fail(repos::ErrGameNotFound);
  teamPlay play{std::move(found.Team), std::move(*found.Game), nullptr};
  // Read and decoded before the team is locked: a transaction that waited for
  // a second connection of the pool could starve it.
  HM_ASSIGN_OR_RETURN(play.story, storyOf(ctx, play.game.ScenarioId, found.ScenarioVersion));
  return play;
}

Result<std::shared_ptr<const storytelling::IndexedStory>> GameService::storyOf(
    Context& ctx, int64_t scenarioId, const std::optional<std::string>& version) {
  if (!version) return Fail(repos::ErrScenarioNotFound);
  if (auto story = stories_->Get(scenarioId, *version)) return story;
  return readStory(ctx, scenarioId);
}

Result<std::shared_ptr<const storytelling::IndexedStory>> GameService::readStory(Context& ctx,
                                                                                 int64_t scenarioId) {
  HM_ASSIGN_OR_RETURN(scenarios_service::Scenario scenario, scenarioService_->GetFullScenarioByID(ctx, scenarioId));
  auto story = std::make_shared<storytelling::IndexedStory>(
      storyteller_->Index(scenario.Story ? std::move(*scenario.Story) : storytelling::Story{}));
  // Kept under the version it was read with, which is newer than the one the
  // caller came with if the scenario changed in between.
  if (!scenario.Version.empty()) stories_->Put(scenarioId, std::move(scenario.Version), story);
  return std::shared_ptr<const storytelling::IndexedStory>(std::move(story));
}

std::optional<std::string> GameService::knownPasswords::Get(int64_t teamId) {
  std::lock_guard lock(mu_);
  auto it = byTeam_.find(teamId);
  if (it == byTeam_.end()) return std::nullopt;
  return it->second;
}

void GameService::knownPasswords::Put(int64_t teamId, std::string password) {
  std::lock_guard lock(mu_);
  if (byTeam_.size() >= kMax) byTeam_.clear();
  byTeam_.insert_or_assign(teamId, std::move(password));
}

void GameService::knownPasswords::Drop(int64_t teamId) {
  std::lock_guard lock(mu_);
  byTeam_.erase(teamId);
}

std::unique_ptr<storytelling::StoryWalk> GameService::keptWalks::Take(
    int64_t teamId, const std::shared_ptr<const storytelling::IndexedStory>& story) {
  kept found;
  {
    std::lock_guard lock(mu_);
    auto it = byTeam_.find(teamId);
    if (it == byTeam_.end()) return nullptr;
    found = std::move(it->second);
    byTeam_.erase(it);
    moves_ -= found.walk->Moves();
  }
  if (found.story.lock() != story) return nullptr;  // of another story: let go outside the lock
  return std::move(found.walk);
}

void GameService::keptWalks::Put(int64_t teamId, const std::shared_ptr<const storytelling::IndexedStory>& story,
                                 std::unique_ptr<storytelling::StoryWalk> walk) {
  const size_t moves = walk->Moves();
  if (moves > kMaxMoves) return;
  std::unordered_map<int64_t, kept> dropped;  // let go outside the lock
  std::lock_guard lock(mu_);
  if (auto it = byTeam_.find(teamId); it != byTeam_.end()) {  // put back by a move that ran beside this one
    moves_ -= it->second.walk->Moves();
    byTeam_.erase(it);
  }
  if (byTeam_.size() >= kMaxWalks || moves_ + moves > kMaxMoves) {
    dropped.swap(byTeam_);
    moves_ = 0;
  }
  byTeam_.emplace(teamId, kept{story, std::move(walk)});
  moves_ += moves;
}

Result<std::pair<storytelling::Story, Game>> GameService::GetTeamActions(Context& ctx, int64_t teamId,
                                                                         std::string_view password) {
  HM_ASSIGN_OR_RETURN(teamPlay play, getTeamPlay(ctx, teamId, password));
  HM_ASSIGN_OR_RETURN(std::vector<std::string> codes, actionsRepo_->GetActionsByTeamID(ctx, teamId));
  return std::pair{storyteller_->GetStory(*play.story, codes), mapGame(play.game, domain_)};
}

Result<void> GameService::AddTeamAction(Context& ctx, int64_t teamId, std::string_view password,
                                        std::string_view actionCode) {
  HM_ASSIGN_OR_RETURN(auto turn, teamTurns_->Take(ctx, teamId));
  // The password and the game of a team never change; what the lock guards
  // is the list of its moves. A team seen before with this password is read
  // with its lock; otherwise the team is read first, as a story read does, so
  // that a wrong password costs the same whether the team is known or not.
  std::shared_ptr<const storytelling::IndexedStory> read;  // read before the lock
  if (auto known = passwords_->Get(teamId); !known || !passwordsEqual(password, *known)) {
    HM_ASSIGN_OR_RETURN(teamPlay play, getTeamPlay(ctx, teamId, password));
    passwords_->Put(teamId, std::move(play.team.Password));
    read = std::move(play.story);
  }
  while (true) {
    std::optional<int64_t> staleScenario;  // whose story changed since it was kept
    std::shared_ptr<const storytelling::IndexedStory> story;
    std::unique_ptr<storytelling::StoryWalk> walk;  // of `story`, kept after the commit
    Result<void> done = teamsRepo_->ChangeTeamByID(ctx, teamId, [&](lockedTeam& team) -> Result<void> {
      // Both reads go out with the lock, in one round trip; asking for the
      // team before the moves are queued would cost a second one.
      Pending<repos::TeamPlay> play = team.Play();
      // The moves made before this one; this one is the last of the story
      // whatever the rows' stamps say.
      Pending<std::vector<std::string>> moves = team.Moves();
      HM_ASSIGN_OR_RETURN(repos::TeamPlay locked, play.Get(ctx));
      HM_ASSIGN_OR_RETURN(const std::vector<std::string> codes, moves.Get(ctx));
      if (!locked.Game) return Fail(repos::ErrGameNotFound);
      if (!locked.ScenarioVersion) return Fail(repos::ErrScenarioNotFound);
      if (auto refused = moveRefusal(locked.Rules, locked.Game->Status, locked.LockedUntil, locked.Now)) {
        return Fail(*refused);
      }
      story = stories_->Get(locked.Game->ScenarioId, *locked.ScenarioVersion);
      if (!story && !read) {
        // Not decoded under the lock: it is read outside, and the move again.
        staleScenario = locked.Game->ScenarioId;
        return Fail(repos::ErrScenarioNotFound);
      }
      if (!story) story = read;  // changed since it was read before the lock, or too large to keep
      // The team's walk from its last move here serves only if it walked
      // exactly the moves just read.
      walk = walks_->Take(teamId, story);
      if (!walk || !walk->Walked(codes)) walk = storyteller_->Walk(*story, codes);
      storytelling::LastPlace last = walk->Add(actionCode);
      // The writes go with the commit.
      team.AddAction(actionCode, last.Missed);
      // The last place holds exactly the clues this move shows for the first time.
      for (const auto& clue : last.Shown.Applications) {
        team.AddApplication(cleaner_->ClearText(clue.Name), clue.Image);
      }
      // The window ends with this move, which the count sees.
      if (const repos::GameRules& rules = locked.Rules; last.Missed && rules.MaxMisses > 0) {
        team.LockOutAfterMisses(locked.Now + std::chrono::seconds(rules.LockoutSeconds),
                                locked.Now - std::chrono::seconds(rules.MissWindowSeconds), rules.MaxMisses);
      }
      return {};
    });
    if (done && walk) walks_->Put(teamId, story, std::move(walk));
    if (!done && done.error().Is(repos::ErrTeamNotFound)) passwords_->Drop(teamId);
    if (done || !staleScenario) return done;
    HM_ASSIGN_OR_RETURN(read, readStory(ctx, *staleScenario));
  }
}

Result<void> GameService::DeleteLastTeamAction(Context& ctx, int64_t teamId) {
  HM_ASSIGN_OR_RETURN(auto turn, teamTurns_->Take(ctx, teamId));
  HM_ASSIGN_OR_RETURN(teamPlay play, getTeamPlay(ctx, teamId, std::nullopt));
  return teamsRepo_->ChangeTeamByID(ctx, teamId, [&](lockedTeam& team) -> Result<void> {
    HM_ASSIGN_OR_RETURN(std::vector<std::string> codes, team.Moves().Get(ctx));  // with the lock
    // The names the move registered them under (see AddTeamAction): cleaning
    // a shown name again can still take a marker off. No moves, no clues.
    // Every delete goes in one round trip; the first that found nothing
    // undoes them all.
    std::vector<Pending<void>> deleted;
    for (const auto& clue : storyteller_->GetLastPlace(*play.story, codes).Shown.Applications) {
      deleted.push_back(team.DeleteApplication(cleaner_->ClearText(clue.Name)));
    }
    Pending<void> last = team.DeleteLastAction();
    for (const auto& d : deleted) HM_RETURN_IF_ERROR(d.Get(ctx));
    return last.Get(ctx);
  });
}

}  // namespace hollowmark::game_service
