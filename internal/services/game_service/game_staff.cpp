// Who runs a game: its owner and staff, and who may act on it.
#include <algorithm>

#include "internal/modules/roles/roles.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/services/game_service/game_service.h"

namespace hollowmark::game_service {
namespace {

using platform::Context;
using platform::Fail;
using platform::Result;

// The roles an account has stored, for HasRole.
class storedRoles final : public roles::IHasRole {
 public:
  // Keeps only a pointer, so the vector must outlive this object; AddGameStaff passes a temporary
  // whose user outlives the call.
  explicit storedRoles(const std::vector<std::string>& held) : held_(&held) {}
  bool HasRole(std::string_view role) const override {
    return std::find(held_->begin(), held_->end(), role) != held_->end();
  }

 private:
  const std::vector<std::string>* held_;
};

}  // namespace

// Matches exact lower-case names; any other text, such as "Role", gives nullopt and the caller
// decides what that means.
std::optional<GameAccess> gameAccessNamed(std::string_view name) {
  if (name == "role") return GameAccess::kRole;
  if (name == "staff") return GameAccess::kStaff;
  return std::nullopt;
}

Result<bool> GameService::MayActOn(Context& ctx, const Actor& who, GameDuty duty, GameRef game) {
  if (who.Admin) return true;
  // Under kRole access running a game needs no crew read, so even a game that does not exist gives
  // true here.
  if (duty == GameDuty::kRun && access_ == GameAccess::kRole) return true;
  // game.Key is a team's key when Team is set, otherwise a game's.
  auto crew = game.Team ? staffRepo_->GetTeamCrew(ctx, game.Key, who.UserID)
                        : staffRepo_->GetGameCrew(ctx, game.Key, who.UserID);
  if (!crew) {
    // A missing game or team is a plain refusal; other failures stay errors, so a database fault
    // is not read as "no".
    if (platform::errors::Is(crew.error(), repos::ErrGameNotFound) ||
        platform::errors::Is(crew.error(), repos::ErrTeamNotFound)) {
      return false;
    }
    return std::unexpected(crew.error());
  }
  const bool owner = crew->OwnerId == who.UserID;
  // With owner 3 and user 7 on the staff, kManageStaff gives false here, while kRun goes on and
  // gives true.
  if (duty == GameDuty::kManageStaff) return owner;
  // A game made before owners were kept stays open to every organiser.
  return owner || crew->Staff || !crew->OwnerId;
}

Result<void> GameService::AddGameStaff(Context& ctx, int64_t gameId, std::string_view email) {
  // The lookup matches the e-mail exactly, hence the normalizing first.
  HM_ASSIGN_OR_RETURN(repos::User user, staffRepo_->GetAccountByEmail(ctx, string_tools::NormalizeEmail(email)));
  if (!roles::HasRole(storedRoles(user.Roles), roles::kOrganizer)) return Fail(ErrStaffNotOrganizer);
  return staffRepo_->AddGameStaff(ctx, gameId, user.ID);
}

Result<void> GameService::RemoveGameStaff(Context& ctx, int64_t gameId, int64_t userId) {
  // Read first so that a missing game gives ErrGameNotFound, and the owner gets a distinct error
  // instead of ErrStaffNotFound.
  HM_ASSIGN_OR_RETURN(repos::GameCrew crew, staffRepo_->GetGameCrew(ctx, gameId, userId));
  if (crew.OwnerId == userId) return Fail(ErrOwnerNotRemovable);
  return staffRepo_->RemoveGameStaff(ctx, gameId, userId);
}

Result<std::vector<repos::StaffMember>> GameService::GetGameStaff(Context& ctx, int64_t gameId) {
  return staffRepo_->GetGameStaff(ctx, gameId);
}

}  // namespace hollowmark::game_service
