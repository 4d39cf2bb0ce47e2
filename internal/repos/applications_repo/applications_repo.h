#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "internal/platform/pg/pg.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/repositories.h"

namespace hollowmark::applications_repo {

// The store of the applications table, the clues that teams have reached.
// Borrows the pool, which outlives it; keeps no other state and is safe to
// share between threads. The statements of the move path run inside a team's
// locked change (TeamsRepo::ChangeTeamByID), queued on its transaction by the
// Queue functions below; the class runs the same statements on the pool.
class ApplicationsRepo final : public game_service::applicationsRepository {
 public:
  explicit ApplicationsRepo(platform::pg::Pool& pool) : pool_(&pool) {}

  // A new row with the default status "need"; the new key.
  platform::Result<int64_t> AddApplication(platform::Context& ctx, int64_t teamId, std::string_view name,
                                           std::string_view image);
  // Team key to its rows with that status (Name, Image, TeamId), in one
  // statement, each list in the order the rows arrive; a team without such
  // rows has no entry.
  platform::Result<std::map<int64_t, std::vector<repos::Application>>> GetApplicationsByTeamIDsAndState(
      platform::Context& ctx, const std::vector<int64_t>& teamIds, std::string_view state) override;
  // Team key to its number of rows with that status, in one statement; a
  // team without such rows has no entry.
  platform::Result<std::map<int64_t, int64_t>> CountApplicationsByTeamIDsAndState(
      platform::Context& ctx, const std::vector<int64_t>& teamIds, std::string_view state) override;
  // Every row of that team with that name. ErrApplicationNotFound when none.
  platform::Result<void> UpdateApplicationStatus(platform::Context& ctx, int64_t teamId, std::string_view name,
                                                 std::string_view status) override;
  // Only the newest row of that team with that name, whatever its status.
  // ErrApplicationNotFound when none.
  platform::Result<void> DeleteApplicationByTeamIdAndName(platform::Context& ctx, int64_t teamId,
                                                          std::string_view name);

 private:
  platform::pg::Pool* pool_;
};

ApplicationsRepo NewApplicationsRepo(platform::pg::Pool& pool);

// The statements of ApplicationsRepo queued on a transaction (see
// pg::Tx::Queue): AddApplication and DeleteApplicationByTeamIdAndName, with
// the same errors.
void QueueAddApplication(platform::pg::Tx& tx, int64_t teamId, std::string_view name, std::string_view image);
platform::Pending<void> QueueDeleteApplication(platform::pg::Tx& tx, int64_t teamId, std::string_view name);
// ID, Name and Status of every row of the team, newest first.
platform::Pending<std::vector<repos::ApplicationRow>> QueueApplicationsByTeamID(platform::pg::Tx& tx, int64_t teamId);
// Only rows of that team among `ids`.
void QueueDeleteApplications(platform::pg::Tx& tx, int64_t teamId, const std::vector<int64_t>& ids);

}  // namespace hollowmark::applications_repo
