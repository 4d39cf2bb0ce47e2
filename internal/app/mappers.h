#pragma once

#include <optional>

#include "google/protobuf/timestamp.pb.h"
#include "internal/modules/storytelling/story.h"
#include "internal/platform/time/time.h"
#include "internal/repos/records.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "main.pb.h"

// Between the domain records and the API messages.
namespace hollowmark::app {

namespace pb = ::ferrule::hollowmark_server;

void mapTime(platform::Time t, google::protobuf::Timestamp* out);
platform::Time convertTime(const google::protobuf::Timestamp& t);

void mapUser(const repos::User& user, pb::User* out);
void mapScenario(const scenarios_service::Scenario& scenario, pb::Scenario* out);
void mapStory(const storytelling::Story& story, pb::Story* out);
void mapPlace(const storytelling::Place& place, pb::Place* out);

// A place as an author sends it: names and texts formatted, codes and images as sent;
// every list present, empty when the message has none.
storytelling::Place convertPlace(const pb::Place& place);

}  // namespace hollowmark::app
