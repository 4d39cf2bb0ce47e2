// What organisers follow and change on game day: the board, the move log,
// strikes of moves and messages to teams.
#include <algorithm>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/modules/string_tools/string_tools.h"
#include "internal/platform/utf8/utf8.h"
#include "internal/services/game_service/game_service.h"

namespace hollowmark::game_service {
namespace {

using platform::Context;
using platform::Fail;
using platform::Result;

// The moves of each team, as GetActionsByTeamIDs lists them (by team).
std::unordered_map<int64_t, std::span<const repos::Action>> byTeam(const std::vector<repos::Action>& moves) {
  std::unordered_map<int64_t, std::span<const repos::Action>> out;
  // Each run of equal TeamId becomes one span, so teams 7, 7, 9 give 7 the first two moves and 9
  // the last. The moves must come grouped by team, since emplace would drop a second run of the
  // same team. The spans view the caller's vector, which must outlive the map and stay unchanged.
  for (size_t i = 0; i < moves.size();) {
    size_t j = i;
    while (j < moves.size() && moves[j].TeamId == moves[i].TeamId) ++j;
    out.emplace(moves[i].TeamId, std::span(moves).subspan(i, j - i));
    i = j;
  }
  return out;
}

// Keeps the order and the length, so result i of GetReachedPlaces belongs to move i; the callers
// pair the two by index.
std::vector<std::string> codesOf(std::span<const repos::Action> moves) {
  std::vector<std::string> codes;
  codes.reserve(moves.size());
  for (const auto& m : moves) codes.push_back(m.Code);
  return codes;
}

// Sorts by rank and numbers the ranks; equal teams share the first free one.
void rankBoard(std::vector<TeamStanding>& teams) {
  // More places come first, then the earlier last new place, then fewer misses. Teams without a
  // place all carry the latest possible time, so only their misses tell them apart.
  auto key = [](const TeamStanding& t) {
    return std::tuple(-t.Places, t.LastNewPlaceAt.value_or(platform::Time::max()), t.Misses);
  };
  std::sort(teams.begin(), teams.end(), [&](const TeamStanding& a, const TeamStanding& b) {
    // The ID settles ties, so the order does not vary from call to call. It is left out of the key
    // and so never parts teams that share a rank.
    return std::tuple(key(a), a.ID) < std::tuple(key(b), b.ID);
  });
  for (size_t i = 0; i < teams.size(); ++i) {
    // Comparing with the neighbour is enough once sorted. Keys a, b, b, c get ranks 1, 2, 2, 4.
    teams[i].Rank = i > 0 && key(teams[i]) == key(teams[i - 1]) ? teams[i - 1].Rank : static_cast<int64_t>(i) + 1;
  }
}

}  // namespace

// Compares counts per cleaned name, as one clue name can be shown several times. Rows already
// handed out are never removed; they only lower how many waiting rows the name still needs.
ClueChanges ReconcileClues(const storytelling::Story& story, const std::vector<repos::ApplicationRow>& rows,
                           const cleaner::ICleaner& cleaner) {
  // The names rows are written under (see AddTeamAction), one per showing.
  std::vector<storytelling::Application> shown;
  for (const auto& place : story.Places) {
    for (const auto& clue : place.Applications) shown.push_back({cleaner.ClearText(clue.Name), clue.Image});
  }
  // The keys view the strings of shown and rows, so neither vector may grow or change while these
  // maps are in use.
  std::unordered_map<std::string_view, int64_t> wanted, done;
  for (const auto& clue : shown) ++wanted[clue.Name];
  std::unordered_map<std::string_view, std::vector<int64_t>> waiting;  // newest first, as read
  for (const auto& r : rows) {
    if (r.Status == "need") {
      waiting[r.Name].push_back(r.ID);
    } else {
      ++done[r.Name];
    }
  }
  auto count = [](const auto& map, std::string_view name) -> int64_t {
    auto it = map.find(name);
    return it == map.end() ? 0 : static_cast<int64_t>(it->second);
  };
  ClueChanges out;
  for (const auto& [name, ids] : waiting) {
    // With 2 showings, 1 row done and 3 waiting, keep is 1 and the first two IDs go, leaving the
    // oldest. The clamp covers more rows done than wanted: then every waiting row goes. If keep
    // exceeds the waiting rows, the signed bound turns negative and nothing is removed.
    const int64_t keep = std::max<int64_t>(0, count(wanted, name) - count(done, name));
    for (int64_t i = 0; i < std::ssize(ids) - keep; ++i) out.remove.push_back(ids[static_cast<size_t>(i)]);
  }
  // Showings without a row, given rows to the first of them.
  std::unordered_map<std::string_view, int64_t> missing;
  for (const auto& [name, n] : wanted) {
    auto w = waiting.find(name);
    // Negative when there are more rows than showings; the test for m > 0 below then adds nothing.
    missing[name] = n - count(done, name) - (w == waiting.end() ? 0 : std::ssize(w->second));
  }
  for (const auto& clue : shown) {
    // The lookup cannot fail: missing has a key for each name in wanted, which was counted from
    // this same list.
    if (int64_t& m = missing.find(clue.Name)->second; m > 0) {
      --m;
      out.add.push_back(clue);  // a copy: the maps view these names
    }
  }
  return out;
}

// The reason is trimmed before it is measured, so outer spaces do not count towards the limit. A
// blank reason is accepted and still strikes the move, because strike looks at whether a reason is
// present, not at its text.
Result<void> GameService::VoidTeamAction(Context& ctx, int64_t teamId, int64_t actionId, std::string_view reason) {
  reason = string_tools::TrimSpace(reason);
  if (platform::utf8::Length(reason) > kMaxVoidReasonLength) return Fail(ErrVoidReasonTooLong);
  return strike(ctx, teamId, actionId, reason);
}

Result<void> GameService::RestoreTeamAction(Context& ctx, int64_t teamId, int64_t actionId) {
  // The absent reason is what makes strike restore.
  return strike(ctx, teamId, actionId, std::nullopt);
}

Result<void> GameService::strike(Context& ctx, int64_t teamId, int64_t actionId,
                                 std::optional<std::string_view> reason) {
  // Taken before anything is read, as in AddTeamAction and DeleteLastTeamAction, and held until
  // the method returns.
  HM_ASSIGN_OR_RETURN(auto turn, teamTurns_->Take(ctx, teamId));
  // Without a password getTeamPlay skips its check. It also loads the story here, ahead of the
  // team's lock.
  HM_ASSIGN_OR_RETURN(teamPlay play, getTeamPlay(ctx, teamId, std::nullopt));
  return teamsRepo_->ChangeTeamByID(ctx, teamId, [&](lockedTeam& team) -> Result<void> {
    // Both reads go with the lock.
    platform::Pending<std::vector<repos::Action>> allMoves = team.AllMoves();
    platform::Pending<std::vector<repos::ApplicationRow>> clueRows = team.Applications();
    HM_ASSIGN_OR_RETURN(std::vector<repos::Action> moves, allMoves.Get(ctx));
    // Searched among this team's moves only, so the ID of another team's move is answered as not
    // found.
    auto move = std::find_if(moves.begin(), moves.end(), [&](const repos::Action& m) { return m.ID == actionId; });
    if (move == moves.end()) return Fail(repos::ErrActionsNotFound);
    if (reason && move->VoidedAt) return Fail(ErrActionVoided);
    if (!reason && !move->VoidedAt) return Fail(ErrActionNotVoided);
    HM_ASSIGN_OR_RETURN(std::vector<repos::ApplicationRow> rows, clueRows.Get(ctx));

    // The writes go with the commit: under the lock, the move is as read.
    if (reason) {
      (void)team.VoidAction(actionId, *reason);
    } else {
      (void)team.RestoreAction(actionId);
    }
    std::vector<int64_t> counted;
    std::vector<std::string> codes;
    for (const auto& m : moves) {
      // The list was read before the write, so the changed move is judged by the request and the
      // others by their own mark. With moves 1, 2, 3 and 2 struck, restoring 2 counts 1, 2, 3,
      // while striking 3 counts only 1.
      if (m.ID == actionId ? !reason : !m.VoidedAt) {
        counted.push_back(m.ID);
        codes.push_back(m.Code);
      }
    }
    // What each later move reaches can change with the strike: their misses,
    // which guess limits count, follow the new story as a move's own does.
    std::vector<int64_t> missed;
    const auto reached = storyteller_->GetReachedPlaces(*play.story, codes);
    for (size_t i = 0; i < reached.size(); ++i) {
      if (reached[i] == nullptr) missed.push_back(counted[i]);
    }
    // This is the full set of misses after the change, not a difference, so it is sent even when
    // empty.
    team.SetMisses(missed);
    const ClueChanges changes = ReconcileClues(storyteller_->GetStory(*play.story, codes), rows, *cleaner_);
    if (!changes.remove.empty()) team.DeleteApplications(changes.remove);
    for (const auto& clue : changes.add) team.AddApplication(clue.Name, clue.Image);
    // The walk kept for the team needs no dropping here: AddTeamAction uses it only if it walked
    // exactly the codes it has just read.
    return {};
  });
}

Result<std::vector<TeamStanding>> GameService::GetGameBoard(Context& ctx, int64_t gameId) {
  HM_ASSIGN_OR_RETURN(repos::GamePlay play, gamesRepo_->GetGamePlayByID(ctx, gameId));
  HM_ASSIGN_OR_RETURN(auto story, storyOf(ctx, play.Game.ScenarioId, play.ScenarioVersion));
  HM_ASSIGN_OR_RETURN(std::vector<repos::Team> teams, teamsRepo_->GetTeamsByGameID(ctx, gameId));
  std::vector<int64_t> ids;
  ids.reserve(teams.size());
  for (const auto& t : teams) ids.push_back(t.ID);
  HM_ASSIGN_OR_RETURN(std::vector<repos::Action> moves, actionsRepo_->GetActionsByTeamIDs(ctx, ids));
  HM_ASSIGN_OR_RETURN(auto pending, applicationsRepo_->CountApplicationsByTeamIDsAndState(ctx, ids, "need"));
  // Views into moves, which has to stay as it is until the board is filled.
  const auto movesOf = byTeam(moves);

  std::vector<TeamStanding> board;
  board.reserve(teams.size());
  for (const auto& t : teams) {
    TeamStanding& s = board.emplace_back();
    s.ID = t.ID;
    s.Name = t.Name;
    s.LockedUntil = t.LockedUntil;
    if (auto p = pending.find(t.ID); p != pending.end()) s.PendingApplications = p->second;
    auto m = movesOf.find(t.ID);
    // A team without moves stays on the board with its defaults. Past this point own is not empty,
    // which the calls to back() below rely on.
    if (m == movesOf.end()) continue;
    std::span<const repos::Action> own = m->second;
    const std::vector<const storytelling::Place*> reached = storyteller_->GetReachedPlaces(*story, codesOf(own));
    std::unordered_set<std::string_view> visited;  // place codes, unique within a story
    // A return to a known place is neither a miss nor a new place. Moves reaching A, nothing, A, B
    // give 2 places, 1 miss and the time of the fourth move.
    for (size_t i = 0; i < own.size(); ++i) {
      if (reached[i] == nullptr) {
        ++s.Misses;
      } else if (visited.insert(reached[i]->Code).second) {
        s.LastNewPlaceAt = own[i].CreatedAt;
      }
    }
    s.Moves = static_cast<int64_t>(own.size());
    s.Places = static_cast<int64_t>(visited.size());
    s.LastCode = own.back().Code;
    s.LastPlaceName = reached.back() != nullptr ? reached.back()->Name : std::string(storytelling::kNotFoundName);
    s.LastMoveAt = own.back().CreatedAt;
  }
  // Ranking comes last, as its key reads the places, times and misses filled in above.
  rankBoard(board);
  return board;
}

Result<std::vector<GameAction>> GameService::GetGameActions(Context& ctx, int64_t gameId, int64_t afterId,
                                                            int32_t limit) {
  // Zero or a negative limit means the default page; a larger one is cut to the maximum.
  limit = limit <= 0 ? kActionsPage : std::min(limit, kMaxActionsPage);
  HM_ASSIGN_OR_RETURN(repos::GamePlay play, gamesRepo_->GetGamePlayByID(ctx, gameId));
  HM_ASSIGN_OR_RETURN(std::vector<repos::Action> page, actionsRepo_->GetGameActions(ctx, gameId, afterId, limit));
  // An unknown game has failed by now, but an empty page returns without needing the story at all.
  if (page.empty()) return std::vector<GameAction>{};

  // Where each move that counts leads, from the whole story of each team on the page.
  HM_ASSIGN_OR_RETURN(auto story, storyOf(ctx, play.Game.ScenarioId, play.ScenarioVersion));
  std::vector<int64_t> ids;
  for (const auto& a : page) ids.push_back(a.TeamId);
  // Sorted first because unique drops only neighbours: 9, 7, 9 becomes 7, 9.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  HM_ASSIGN_OR_RETURN(std::vector<repos::Action> moves, actionsRepo_->GetActionsByTeamIDs(ctx, ids));
  std::unordered_map<int64_t, const storytelling::Place*> reachedBy;  // move key to its place, null for a miss
  for (const auto& [team, own] : byTeam(moves)) {
    const auto reached = storyteller_->GetReachedPlaces(*story, codesOf(own));
    for (size_t i = 0; i < own.size(); ++i) reachedBy.emplace(own[i].ID, reached[i]);
  }

  std::vector<GameAction> out;
  out.reserve(page.size());
  for (auto& a : page) {
    GameAction& g = out.emplace_back();
    g.ID = a.ID;
    g.TeamId = a.TeamId;
    g.TeamName = std::move(a.TeamName);
    g.CreatedAt = a.CreatedAt;
    g.VoidedAt = a.VoidedAt;
    g.VoidReason = std::move(a.VoidReason);
    // A struck move is in no story, nor one struck since the page was read.
    if (auto r = reachedBy.find(a.ID); r != reachedBy.end()) {
      g.Missed = r->second == nullptr;
      // A miss shows the code as entered in place of a place code. It is copied, since a.Code is
      // still needed for g.Code.
      g.PlaceCode = g.Missed ? a.Code : r->second->Code;
      g.PlaceName = g.Missed ? std::string(storytelling::kNotFoundName) : r->second->Name;
    }
    // Moved out only after the block above, which may still read it.
    g.Code = std::move(a.Code);
  }
  return out;
}

Result<int64_t> GameService::AddGameMessage(Context& ctx, int64_t gameId, int64_t teamId, std::string_view text) {
  // Trimmed before both checks, so a message of spaces alone is refused as empty.
  text = string_tools::TrimSpace(text);
  if (text.empty()) return Fail(ErrMessageEmpty);
  if (platform::utf8::Length(text) > kMaxMessageLength) return Fail(ErrMessageTooLong);
  return messagesRepo_->AddMessage(ctx, gameId, teamId, text);
}

Result<std::vector<repos::Message>> GameService::GetGameMessages(Context& ctx, int64_t gameId) {
  return messagesRepo_->GetMessagesByGameID(ctx, gameId);
}

Result<std::vector<repos::Message>> GameService::GetTeamMessages(Context& ctx, int64_t teamId,
                                                                 std::string_view password, int64_t afterId) {
  HM_ASSIGN_OR_RETURN(repos::Team team, teamsRepo_->GetTeamByID(ctx, teamId));
  // A wrong password answers as a missing team does.
  if (!passwordsEqual(password, team.Password)) return Fail(repos::ErrTeamNotFound);
  // The game comes from the team's own row, so a caller cannot name another one.
  return messagesRepo_->GetTeamMessages(ctx, team.GameId, teamId, afterId);
}

}  // namespace hollowmark::game_service
