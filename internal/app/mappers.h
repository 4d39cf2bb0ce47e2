#pragma once

#include <optional>
#include <vector>

#include "google/protobuf/timestamp.pb.h"
#include "internal/modules/storytelling/story.h"
#include "internal/platform/time/time.h"
#include "internal/repos/records.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "main.pb.h"

// Between the domain records and the API messages.
namespace hollowmark::app {

namespace pb = ::ferrule::hollowmark_server;

void mapTime(platform::Time t, google::protobuf::Timestamp* out);
// A timestamp outside years 1 to 9999 (or with nanos outside 0..999,999,999)
// is held at the nearest end of that range.
platform::Time convertTime(const google::protobuf::Timestamp& t);

void mapUser(const repos::User& user, pb::User* out);
void mapScenario(const scenarios_service::Scenario& scenario, pb::Scenario* out);
// Appends each scenario, in order.
void mapScenarios(const std::vector<scenarios_service::Scenario>& scenarios,
                  google::protobuf::RepeatedPtrField<pb::Scenario>* out);
void mapStory(const storytelling::Story& story, pb::Story* out);
// Texts as stored: nothing is formatted or cleaned on the way out.
void mapPlace(const storytelling::Place& place, pb::Place* out);
// Appends each place, in order.
void mapPlaces(const std::vector<storytelling::Place>& places, google::protobuf::RepeatedPtrField<pb::Place>* out);

// Scenario without story, teams and times only as the game holds them.
void mapGame(const game_service::Game& game, pb::Game* out);
// Appends each game, in order.
void mapGames(const std::vector<game_service::Game>& games, google::protobuf::RepeatedPtrField<pb::Game>* out);

// ends_at only when the rules have an end time.
void mapGameRules(const repos::GameRules& rules, pb::GameRules* out);
repos::GameRules convertGameRules(const pb::GameRules& rules);
// Appends each standing, action or message, in order; optional times only when set.
void mapBoard(const std::vector<game_service::TeamStanding>& teams,
              google::protobuf::RepeatedPtrField<pb::TeamStanding>* out);
void mapGameActions(const std::vector<game_service::GameAction>& actions,
                    google::protobuf::RepeatedPtrField<pb::GameAction>* out);
void mapMessages(const std::vector<repos::Message>& messages, google::protobuf::RepeatedPtrField<pb::GameMessage>* out);
void mapStaff(const std::vector<repos::StaffMember>& staff, google::protobuf::RepeatedPtrField<pb::GameStaffMember>* out);

// A place as an author sends it: names and texts formatted, codes and images as sent;
// every list present, empty when the message has none.
storytelling::Place convertPlace(const pb::Place& place);

}  // namespace hollowmark::app
