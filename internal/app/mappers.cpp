#include "internal/app/mappers.h"

#include "internal/modules/formatter_utils/formatter_utils.h"

namespace hollowmark::app {
namespace {

using formatter_utils::FormatString;
using formatter_utils::FormatText;

void mapKeys(const std::optional<std::vector<storytelling::Key>>& keys,
             google::protobuf::RepeatedPtrField<pb::Key>* out) {
  if (!keys) return;
  for (const auto& k : *keys) out->Add()->set_name(k.Name);
}

std::vector<storytelling::Key> convertKeys(const google::protobuf::RepeatedPtrField<pb::Key>& keys) {
  std::vector<storytelling::Key> out;
  out.reserve(static_cast<size_t>(keys.size()));
  for (const auto& k : keys) out.push_back({FormatString(k.name())});
  return out;
}

}  // namespace

void mapTime(platform::Time t, google::protobuf::Timestamp* out) {
  platform::UnixTime u = platform::ToUnix(t);
  out->set_seconds(u.seconds);
  out->set_nanos(u.nanos);
}

platform::Time convertTime(const google::protobuf::Timestamp& t) {
  return platform::FromUnix(t.seconds(), t.nanos());
}

void mapUser(const repos::User& user, pb::User* out) {
  out->set_id(static_cast<int32_t>(user.ID));
  out->set_username(user.Username);
  out->set_email(user.Email);
  for (const auto& r : user.Roles) out->add_roles(r);
  out->set_is_active(user.IsActive);
  mapTime(user.CreatedAt, out->mutable_created_at());
}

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
    repos::User author = *s.Author;
    author.CreatedAt = platform::kZeroTime;
    mapUser(author, out->mutable_author());
  }
  mapTime(s.UpdatedAt, out->mutable_updated_at());
  mapTime(s.CreatedAt, out->mutable_created_at());
  if (s.PublishedAt) mapTime(*s.PublishedAt, out->mutable_published_at());
}

void mapStory(const storytelling::Story& story, pb::Story* out) {
  for (const auto& p : story.Places) mapPlace(p, out->add_places());
}

void mapPlace(const storytelling::Place& p, pb::Place* out) {
  out->set_code(p.Code);
  out->set_name(p.Name);
  out->set_text(p.Text);
  out->set_image(p.Image);
  out->set_hidden(p.Hidden);
  for (const auto& a : p.Applications) {
    auto* m = out->add_applications();
    m->set_name(a.Name);
    m->set_image(a.Image);
  }
  if (p.Doors) {
    for (const auto& d : *p.Doors) {
      auto* m = out->add_doors();
      m->set_code(d.Code);
      m->set_name(d.Name);
      mapKeys(d.Keys, m->mutable_keys());
    }
  }
  mapKeys(p.Keys, out->mutable_keys());
}

storytelling::Place convertPlace(const pb::Place& place) {
  storytelling::Place p;
  p.Code = place.code();
  p.Name = FormatString(place.name());
  p.Text = FormatText(place.text());
  p.Image = place.image();
  p.Hidden = place.hidden();
  for (const auto& a : place.applications()) p.Applications.push_back({FormatString(a.name()), a.image()});
  p.Doors.emplace();
  for (const auto& d : place.doors()) {
    p.Doors->push_back({d.code(), FormatString(d.name()), convertKeys(d.keys())});
  }
  p.Keys = convertKeys(place.keys());
  return p;
}

}  // namespace hollowmark::app
