/*
 * Copies data between the modules' own structs and the protobuf messages of the API. The map
 * functions fill a message that the caller owns, working down from a game through its scenario and
 * story to places, doors and keys. The convert functions go the other way and build a new struct
 * from what a client sent, passing names and texts through the formatter on the way in; the way
 * out copies them unchanged. List mappers append to their target without clearing it, so they
 * expect an empty field.
 */
#include "internal/app/mappers.h"

#include <algorithm>

#include "internal/modules/formatter_utils/formatter_utils.h"

namespace hollowmark::app {
namespace {

using formatter_utils::FormatString;
using formatter_utils::FormatText;
template <typename T>
using Repeated = google::protobuf::RepeatedPtrField<T>;

using platform::kMaxTimestampSeconds;
using platform::kMinTimestampSeconds;

void mapKey(const storytelling::Key& key, pb::Key* out) { out->set_name(key.Name); }

// An absent list and an empty one both give an empty repeated field, so the reader of the message
// cannot tell them apart.
void mapKeys(const std::optional<std::vector<storytelling::Key>>& keys, Repeated<pb::Key>* out) {
  if (!keys) return;
  for (const auto& k : *keys) mapKey(k, out->Add());
}

void mapApplication(const storytelling::Application& application, pb::Application* out) {
  out->set_name(application.Name);
  out->set_image(application.Image);
}

void mapApplications(const std::vector<storytelling::Application>& applications, Repeated<pb::Application>* out) {
  for (const auto& a : applications) mapApplication(a, out->Add());
}

// The keys here are the door's own; a place has a separate list of keys, mapped in mapPlace.
void mapDoor(const storytelling::Door& door, pb::Door* out) {
  out->set_code(door.Code);
  out->set_name(door.Name);
  mapKeys(door.Keys, out->mutable_keys());
}

void mapDoors(const std::optional<std::vector<storytelling::Door>>& doors, Repeated<pb::Door>* out) {
  if (!doors) return;
  for (const auto& d : *doors) mapDoor(d, out->Add());
}

// The name is formatted before it is stored, so it can differ from what the client typed. Code
// that compares key names should compare the converted ones.
storytelling::Key convertKey(const pb::Key& key) { return {FormatString(key.name())}; }

// Keeps the order and any duplicates. The result is a list even when the message has no keys, so a
// list that was absent before mapKeys comes back as present and empty.
std::vector<storytelling::Key> convertKeys(const Repeated<pb::Key>& keys) {
  std::vector<storytelling::Key> out;
  out.reserve(static_cast<size_t>(keys.size()));
  for (const auto& k : keys) out.push_back(convertKey(k));
  return out;
}

// Only the name is formatted; the image is a reference that must stay exactly as sent.
storytelling::Application convertApplication(const pb::Application& application) {
  return {FormatString(application.name()), application.image()};
}

std::vector<storytelling::Application> convertApplications(const Repeated<pb::Application>& applications) {
  std::vector<storytelling::Application> out;
  out.reserve(static_cast<size_t>(applications.size()));
  for (const auto& a : applications) out.push_back(convertApplication(a));
  return out;
}

// The code is copied untouched, unlike the name, because formatting could change what it matches.
storytelling::Door convertDoor(const pb::Door& door) {
  return {door.code(), FormatString(door.name()), convertKeys(door.keys())};
}

std::vector<storytelling::Door> convertDoors(const Repeated<pb::Door>& doors) {
  std::vector<storytelling::Door> out;
  out.reserve(static_cast<size_t>(doors.size()));
  for (const auto& d : doors) out.push_back(convertDoor(d));
  return out;
}

}  // namespace

// Sets both parts, so a time already in the message is fully replaced; mapScenario depends on
// that.
void mapTime(platform::Time t, google::protobuf::Timestamp* out) {
  platform::UnixTime u = platform::ToUnix(t);
  out->set_seconds(u.seconds);
  out->set_nanos(u.nanos);
}

// An unset Timestamp reads as zero seconds, which is 1970, so callers with an optional field must
// test for its presence first.
platform::Time convertTime(const google::protobuf::Timestamp& t) {
  // A native client may send any int64; beyond the Timestamp range the
  // conversion to microseconds would overflow.
  if (t.seconds() < kMinTimestampSeconds) return platform::FromUnix(kMinTimestampSeconds, 0);
  // Too late a time becomes the last moment of the range, nanoseconds included, just as too early
  // a time becomes its first moment.
  if (t.seconds() > kMaxTimestampSeconds) return platform::FromUnix(kMaxTimestampSeconds, 999'999'999);
  // Brings the nanoseconds into one second without carrying over: -5 becomes 0, and 2,000,000,000
  // becomes 999,999,999 with the seconds unchanged.
  return platform::FromUnix(t.seconds(), std::clamp(t.nanos(), 0, 999'999'999));
}

// The message holds ids as int32, so an id must not exceed 2147483647 to survive the cast. The
// same holds for the other casts to int32_t below.
void mapUser(const repos::User& user, pb::User* out) {
  out->set_id(static_cast<int32_t>(user.ID));
  out->set_username(user.Username);
  out->set_email(user.Email);
  for (const auto& r : user.Roles) out->add_roles(r);
  out->set_is_active(user.IsActive);
  mapTime(user.CreatedAt, out->mutable_created_at());
}

// Optional parts that are absent are left unset in the message instead of being filled with a
// default, so has_story, has_author and has_published_at tell the client whether there was a
// value.
void mapScenario(const scenarios_service::Scenario& s, pb::Scenario* out) {
  out->set_id(static_cast<int32_t>(s.ID));
  out->set_name(s.Name);
  if (s.Description) out->set_description(*s.Description);
  if (s.Image) out->set_image(*s.Image);
  if (s.Story) mapStory(*s.Story, out->mutable_story());
  out->set_status(s.Status);
  if (s.Author) {
    // The store knows only the author's key and name; the rest stays zero,
    // the creation time included.
    pb::User* author = out->mutable_author();
    // Must come before the line below, since mapUser writes the author's CreatedAt and would undo
    // the zero time.
    mapUser(*s.Author, author);
    mapTime(platform::kZeroTime, author->mutable_created_at());
  }
  mapTime(s.UpdatedAt, out->mutable_updated_at());
  mapTime(s.CreatedAt, out->mutable_created_at());
  // A scenario without a publication time keeps the field unset, which differs from sending the
  // zero time as for the author above.
  if (s.PublishedAt) mapTime(*s.PublishedAt, out->mutable_published_at());
}

void mapScenarios(const std::vector<scenarios_service::Scenario>& scenarios, Repeated<pb::Scenario>* out) {
  for (const auto& s : scenarios) mapScenario(s, out->Add());
}

void mapStory(const storytelling::Story& story, pb::Story* out) { mapPlaces(story.Places, out->mutable_places()); }

// Applications are a plain list, while doors and keys may be absent; the called mappers handle
// that, so no check is needed here.
void mapPlace(const storytelling::Place& p, pb::Place* out) {
  out->set_code(p.Code);
  out->set_name(p.Name);
  out->set_text(p.Text);
  out->set_image(p.Image);
  out->set_hidden(p.Hidden);
  mapApplications(p.Applications, out->mutable_applications());
  mapDoors(p.Doors, out->mutable_doors());
  mapKeys(p.Keys, out->mutable_keys());
}

void mapPlaces(const std::vector<storytelling::Place>& places, Repeated<pb::Place>* out) {
  for (const auto& p : places) mapPlace(p, out->Add());
}

namespace {

// The password is copied along with the rest, so a mapped game carries the passwords of its teams.
// Whoever sends a pb::Game has to decide whether its reader may have them.
void mapTeam(const game_service::Team& team, pb::Team* out) {
  out->set_id(static_cast<int32_t>(team.ID));
  out->set_name(team.Name);
  out->set_status(team.Status);
  out->set_password(team.Password);
  out->set_actions_count(static_cast<int32_t>(team.ActionsCount));
  mapApplications(team.Applications, out->mutable_applications());
}

void mapTeams(const std::vector<game_service::Team>& teams, Repeated<pb::Team>* out) {
  for (const auto& t : teams) mapTeam(t, out->Add());
}

}  // namespace

// The scenario is mapped with its full story when it has one, so the message can be large. The
// start times differ: start_at is set for each game, started_at only once there is a value.
void mapGame(const game_service::Game& g, pb::Game* out) {
  out->set_id(static_cast<int32_t>(g.ID));
  out->set_name(g.Name);
  out->set_description(g.Description);
  mapTime(g.StartAt, out->mutable_start_at());
  out->set_status(g.Status);
  if (g.Scenario) mapScenario(*g.Scenario, out->mutable_scenario());
  mapTeams(g.Teams, out->mutable_teams());
  if (g.StartedAt) mapTime(*g.StartedAt, out->mutable_started_at());
  if (g.EndedAt) mapTime(*g.EndedAt, out->mutable_ended_at());
}

// Rows go out in the order given, and the rank is copied from the standing, neither computed from
// the position nor checked against it.
void mapBoard(const std::vector<game_service::TeamStanding>& teams, Repeated<pb::TeamStanding>* out) {
  // Reserve takes the total capacity wanted, not an increase, and only saves reallocations; the
  // rows are still added one by one.
  out->Reserve(static_cast<int>(teams.size()));
  for (const auto& t : teams) {
    pb::TeamStanding* m = out->Add();
    m->set_id(static_cast<int32_t>(t.ID));
    m->set_name(t.Name);
    m->set_moves(static_cast<int32_t>(t.Moves));
    m->set_misses(static_cast<int32_t>(t.Misses));
    m->set_places(static_cast<int32_t>(t.Places));
    m->set_last_code(t.LastCode);
    m->set_last_place_name(t.LastPlaceName);
    // Without a move there is no time to report; a zero time here would look like a very old move.
    if (t.LastMoveAt) mapTime(*t.LastMoveAt, m->mutable_last_move_at());
    if (t.LastNewPlaceAt) mapTime(*t.LastNewPlaceAt, m->mutable_last_new_place_at());
    m->set_pending_applications(static_cast<int32_t>(t.PendingApplications));
    if (t.LockedUntil) mapTime(*t.LockedUntil, m->mutable_locked_until());
    m->set_rank(static_cast<int32_t>(t.Rank));
  }
}

void mapGameActions(const std::vector<game_service::GameAction>& actions, Repeated<pb::GameAction>* out) {
  out->Reserve(static_cast<int>(actions.size()));
  for (const auto& a : actions) {
    pb::GameAction* m = out->Add();
    m->set_id(a.ID);
    m->set_team_id(static_cast<int32_t>(a.TeamId));
    m->set_team_name(a.TeamName);
    m->set_code(a.Code);
    m->set_place_code(a.PlaceCode);
    m->set_place_name(a.PlaceName);
    m->set_missed(a.Missed);
    mapTime(a.CreatedAt, m->mutable_created_at());
    // The presence of voided_at is what marks an action as voided. The reason is copied either
    // way, so it should not be used as the mark.
    if (a.VoidedAt) mapTime(*a.VoidedAt, m->mutable_voided_at());
    m->set_void_reason(a.VoidReason);
  }
}

// Keeps the order of the input; sorting is up to the query or the caller.
void mapMessages(const std::vector<repos::Message>& messages, Repeated<pb::GameMessage>* out) {
  out->Reserve(static_cast<int>(messages.size()));
  for (const auto& msg : messages) {
    pb::GameMessage* m = out->Add();
    m->set_id(msg.ID);
    m->set_team_id(static_cast<int32_t>(msg.TeamId));
    m->set_text(msg.Text);
    mapTime(msg.CreatedAt, m->mutable_created_at());
  }
}

void mapStaff(const std::vector<repos::StaffMember>& staff, Repeated<pb::GameStaffMember>* out) {
  out->Reserve(static_cast<int>(staff.size()));
  for (const auto& member : staff) {
    pb::GameStaffMember* m = out->Add();
    m->set_user_id(static_cast<int32_t>(member.UserId));
    m->set_username(member.Username);
    m->set_email(member.Email);
    m->set_owner(member.Owner);
  }
}

void mapGames(const std::vector<game_service::Game>& games, Repeated<pb::Game>* out) {
  for (const auto& g : games) mapGame(g, out->Add());
}

// The counterpart of convertGameRules: a rule added to one must be added to the other, or it is
// lost when a client reads the rules and sends them back.
void mapGameRules(const repos::GameRules& rules, pb::GameRules* out) {
  out->set_moves_only_while_running(rules.MovesOnlyWhileRunning);
  if (rules.EndsAt) mapTime(*rules.EndsAt, out->mutable_ends_at());
  out->set_max_misses(rules.MaxMisses);
  out->set_miss_window_seconds(rules.MissWindowSeconds);
  out->set_lockout_seconds(rules.LockoutSeconds);
}

// Copies the numbers as sent, without a range check, so a negative limit passes through to the
// caller.
repos::GameRules convertGameRules(const pb::GameRules& rules) {
  repos::GameRules out;
  out.MovesOnlyWhileRunning = rules.moves_only_while_running();
  // Without this test, rules with no end would get the end time 1970-01-01, the value of an unset
  // Timestamp.
  if (rules.has_ends_at()) out.EndsAt = convertTime(rules.ends_at());
  out.MaxMisses = rules.max_misses();
  out.MissWindowSeconds = rules.miss_window_seconds();
  out.LockoutSeconds = rules.lockout_seconds();
  return out;
}

// The name goes through FormatString and the longer text through FormatText; code, image and the
// hidden flag are taken over as sent. Nested names are formatted by the converters called for
// applications, doors and keys.
storytelling::Place convertPlace(const pb::Place& place) {
  storytelling::Place p;
  p.Code = place.code();
  p.Name = FormatString(place.name());
  p.Text = FormatText(place.text());
  p.Image = place.image();
  p.Hidden = place.hidden();
  p.Applications = convertApplications(place.applications());
  // Doors and Keys are set even when the message has none, so a converted place holds empty lists
  // rather than absent ones.
  p.Doors = convertDoors(place.doors());
  p.Keys = convertKeys(place.keys());
  return p;
}

}  // namespace hollowmark::app
